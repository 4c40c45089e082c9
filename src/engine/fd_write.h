#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quill {

// Writes all of `bytes` to the file descriptor, going on after short writes and interrupted
// calls. False on a write error, with errno telling which (EIO for a write that wrote nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view bytes);
// Writes all of `bytes` at `offset` without moving the file position, likewise.
bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

} // namespace quill
