// Little-endian encoding of the words and strings that the store writers lay down, and the one
// decoding of a word from a buffer they read back. Callers check the bounds of `at` beforehand;
// std::span's operator[] is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quill {

inline void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The little-endian word at `p`, whose four bytes the caller has checked are there.
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return load_u32_le(bytes.data() + at);
}

// Store objects are laid out on 4-byte boundaries.
inline std::uint32_t round_up_4(std::uint32_t value) {
    return (value + 3u) & ~3u;
}

// The low `width` bytes of `value`, least significant first.
inline std::vector<std::uint8_t> le_bytes(std::uint64_t value, std::size_t width) {
    std::vector<std::uint8_t> out(width);
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// A text as the store keeps it: its bytes and a terminating zero.
inline std::vector<std::uint8_t> cstring_bytes(const std::string& text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

} // namespace quill
