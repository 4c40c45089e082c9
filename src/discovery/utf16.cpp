/*
 * Converts UTF-16 code units to UTF-8 through a builder holding at most one pending high
 * surrogate. Any unit or raw byte other than its low partner, and finish too, first turns that
 * pending surrogate into U+FFFD.
 */
#include "discovery/utf16.h"

#include "engine/utf8.h"

namespace quill {

namespace {
constexpr std::uint32_t REPLACEMENT = 0xFFFD;
}

void Utf8Builder::code_point(std::uint32_t value) {
    append_utf8(m_text, value);
}

void Utf8Builder::flush_high() {
    if (m_high != 0)
        code_point(REPLACEMENT);
    m_high = 0;
}

void Utf8Builder::unit(std::uint16_t value) {
    if (value >= 0xDC00 && value <= 0xDFFF) {
        if (m_high != 0) {
            // For example, D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code_point(0x10000 + ((static_cast<std::uint32_t>(m_high) - 0xD800) << 10) +
                       (value - 0xDC00u));
            m_high = 0;
        } else {
            code_point(REPLACEMENT);
        }
        return;
    }
    flush_high();
    if (value >= 0xD800 && value <= 0xDBFF)
        m_high = value;
    else
        code_point(value);
}

void Utf8Builder::byte(char value) {
    flush_high();
    m_text.push_back(value);
}

std::string Utf8Builder::finish() {
    flush_high();
    return std::move(m_text);
}

std::string utf16le_to_utf8(const std::string& bytes) {
    Utf8Builder out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto value = static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
        // A zero unit ends the text, so bytes after a terminator are ignored.
        if (value == 0)
            break;
        out.unit(value);
    }
    return out.finish();
}

} // namespace quill
