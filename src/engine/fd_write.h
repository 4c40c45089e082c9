#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quill {

// Writes all of `bytes` to the file descriptor, going on after short writes and interrupted
// calls. False on a write error.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view bytes);

} // namespace quill
