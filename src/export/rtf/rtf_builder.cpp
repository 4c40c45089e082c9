#include "export/rtf/rtf_builder.h"

#include "export/mapi/utf16.h"

namespace quill::rtf {

unsigned char windows_1252_byte(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    // The characters Windows-1252 puts at 0x80..0x9F.
    static const char16_t high[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (int i = 0; i < 32; ++i) {
        if (high[i] != 0 && high[i] == c)
            return static_cast<unsigned char>(0x80 + i);
    }
    return 0;
}

namespace {

// \uN takes a signed 16-bit number; the fallback byte for readers without Unicode follows as
// a hex escape, also for '?': some readers skip one character too many after a literal one.
void unicode_escape(std::string& out, char32_t unit, unsigned char fallback) {
    const int n = unit > 0x7FFF ? static_cast<int>(unit) - 0x10000 : static_cast<int>(unit);
    static const char hex[] = "0123456789abcdef";
    out += "\\u" + std::to_string(n) + "\\'";
    out.push_back(hex[fallback >> 4]);
    out.push_back(hex[fallback & 0xF]);
}

} // namespace

void RtfBuilder::text(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        // Printable ASCII that needs no escape goes over in one piece.
        std::size_t run = pos;
        while (run < utf8.size()) {
            const auto b = static_cast<unsigned char>(utf8[run]);
            if (b < 0x20 || b >= 0x7F || b == '\\' || b == '{' || b == '}')
                break;
            ++run;
        }
        m_out.append(utf8.data() + pos, run - pos);
        pos = run;
        if (pos == utf8.size())
            break;
        const char32_t c = mapi::next_code_point(utf8, pos);
        if (c == '\\' || c == '{' || c == '}') {
            m_out.push_back('\\');
            m_out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            m_out += "\\tab ";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xFEFF) {
            // Control characters (line ends included) never reach the file.
        } else if (c < 0x80) {
            m_out.push_back(static_cast<char>(c));
        } else if (c == 0xA0) {
            m_out += "\\~";
        } else if (c >= 0x10000) {
            unicode_escape(m_out, 0xD800 + ((c - 0x10000) >> 10), '?');
            unicode_escape(m_out, 0xDC00 + ((c - 0x10000) & 0x3FF), '?');
        } else {
            const unsigned char fallback = windows_1252_byte(c);
            unicode_escape(m_out, c, fallback ? fallback : '?');
        }
    }
}

} // namespace quill::rtf
