#include "engine/fd_write.h"

#include <cerrno>
#include <unistd.h>

namespace quill {

namespace {

// Calls `write_some(data, length, done)` (a write of up to `length` bytes from `data`, `done`
// bytes in) until all of `bytes` is written, again after an interrupted call. A call that writes
// nothing is an error (EIO) rather than a loop without end.
template <typename WriteSome> bool write_fully(std::string_view bytes, WriteSome write_some) {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write_some(bytes.data() + done, bytes.size() - done, done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

} // namespace

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_all(fd,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool write_all(int fd, std::string_view bytes) {
    return write_fully(bytes, [fd](const char* data, std::size_t length, std::uint64_t) {
        return ::write(fd, data, length);
    });
}

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
    return write_fully(bytes,
                       [fd, offset](const char* data, std::size_t length, std::uint64_t done) {
                           return ::pwrite(fd, data, length, static_cast<off_t>(offset + done));
                       });
}

} // namespace quill
