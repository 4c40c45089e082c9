/*
 * Creates a file that must not exist yet and writes all the bytes into it. If writing or closing
 * fails, the file is removed and errno becomes an Error.
 */
#include "export/new_file.h"

#include "engine/fd_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

// EEXIST maps to Exists, and the permission and read-only errors map to ReadOnly.
Error file_error(int err) {
    const ErrorCode code = err == EEXIST                                   ? ErrorCode::Exists
                           : err == EACCES || err == EPERM || err == EROFS ? ErrorCode::ReadOnly
                                                                           : ErrorCode::Io;
    return Error{code, std::nullopt, std::strerror(err)};
}

} // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_new_file_at(AT_FDCWD, path.string(), bytes);
}

Status write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
    int fd = -1;
    // The call is retried when a signal interrupts it.
    do {
        fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return file_error(errno);
    bool ok = write_all(fd, bytes);
    // errno is saved before close can change it. A close failure only counts when the write
    // succeeded, so the first failure is the one reported.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The file is ours (made above), so a half-written one goes.
        ::unlinkat(dir_fd, name.c_str(), 0);
        return file_error(saved);
    }
    return ok_status();
}

} // namespace quill
