#include "export/pst/pst_bytes.h"

#include <array>

namespace quill::pst {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_crc_table();

} // namespace

std::uint32_t pst_crc(std::string_view bytes, std::uint32_t crc) {
    for (char ch : bytes)
        crc = CRC_TABLE[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace quill::pst
