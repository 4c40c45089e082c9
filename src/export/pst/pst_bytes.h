#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Little-endian stores into byte strings, the CRC of the store format, and the one error type
// the store writer's layers throw to its public calls (which turn it into an error text).
namespace quill::pst {

struct PstFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The file itself could not be written: the store is lost, unlike a message too large.
struct PstIoFailure : PstFailure {
    using PstFailure::PstFailure;
};

inline void put_u8(std::string& out, std::size_t at, std::uint8_t v) {
    out[at] = static_cast<char>(v);
}
inline void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_u64(std::string& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void append_u8(std::string& out, std::uint8_t v) {
    out.push_back(static_cast<char>(v));
}
inline void append_u16(std::string& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put_u16(out, out.size() - 2, v);
}
inline void append_u32(std::string& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put_u32(out, out.size() - 4, v);
}
inline void append_u64(std::string& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    put_u64(out, out.size() - 8, v);
}

// CRC-32 with the reflected polynomial 0xEDB88320, started at zero and not inverted, as the
// header, page and block trailers carry it.
std::uint32_t pst_crc(std::string_view bytes, std::uint32_t crc = 0);

// The 16-bit signature of a page or block: the low and high words of (ib ^ bid) folded together.
constexpr std::uint16_t pst_signature(std::uint64_t ib, std::uint64_t bid) {
    const std::uint64_t x = ib ^ bid;
    return static_cast<std::uint16_t>((x >> 16) ^ x);
}

} // namespace quill::pst
