/*
 * Renames within one open folder without ever replacing an existing name, falling back to a hard
 * link or a checked plain rename where the atomic no-replace rename is unavailable.
 */
#include "engine/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

bool rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean the call or flag is unsupported; any other is a real failure.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st {};
    if (::fstatat(dir_fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0)
            return false;
        ::unlinkat(dir_fd, from.c_str(), 0);
        return true;
    }
    // A stat failing for any reason but ENOENT also counts as taken.
    if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
}

} // namespace quill
