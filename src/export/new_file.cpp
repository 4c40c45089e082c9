#include "export/new_file.h"

#include "engine/fd_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

bool write_new_file(const std::filesystem::path& path, std::string_view bytes, std::string& error) {
    bool existed = false;
    return write_new_file(path, bytes, error, existed);
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                    bool& existed) {
    return write_new_file_at(AT_FDCWD, path.string(), bytes, error, existed);
}

bool write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                       std::string& error, bool& existed) {
    existed = false;
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        existed = errno == EEXIST;
        error = std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, bytes);
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The file is ours (made above), so a half-written one goes.
        ::unlinkat(dir_fd, name.c_str(), 0);
        error = std::strerror(saved);
    }
    return ok;
}

} // namespace quill
