#include "headers/charset.h"

#include "engine/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gmime/gmime.h>
#include <iconv.h>
#include <mutex>

namespace quill {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_ascii(std::string_view bytes) {
    // Eight bytes a step: a byte of 0x80 and above has its top bit set.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i)
        high |= static_cast<unsigned char>(bytes[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

enum class InvalidByte { Replace, Widen };

// Converts with the MIME library's converter from `charset` to UTF-8. False when the library
// cannot convert from that set. A byte the set does not define is replaced or widened to the
// character of the same code, and the conversion goes on after it.
bool convert(std::string_view bytes, const char* charset, InvalidByte invalid, std::string& out) {
    ensure_mime_library();
    // The MIME library knows the names mail uses for each set ("latin1", "ks_c_5601-1987",
    // "x-mac-roman", ...) and the converter's name for it. Its own opener falls back to another
    // set for a name the converter lacks; such a set is unknown here, not misread.
    iconv_t cd = iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.clear();
    out.reserve(bytes.size() * 2);
    char buffer[1024];
    // iconv's input is not const in its C signature; it never writes through it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Every round either converts input, flushes output or steps over one byte, so it ends.
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t result = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (result != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ (a byte the set does not define) or EINVAL (a sequence cut short at the end).
        if (invalid == InvalidByte::Widen)
            append_utf8(out, static_cast<unsigned char>(*in));
        else
            out += REPLACEMENT_CHARACTER;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial shift state
    }
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    iconv_close(cd);
    return true;
}

// Characters of Windows-1252's bytes 0x80 to 0x9F; 0 where the code page defines none.
constexpr char32_t WINDOWS_1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char windows1252_byte(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return static_cast<char>(code);
    for (unsigned i = 0; i < 32; ++i) {
        const char32_t defined = WINDOWS_1252_HIGH[i];
        if (defined == code || (defined == 0 && code == 0x80 + i))
            return static_cast<char>(0x80 + i);
    }
    return '?';
}

} // namespace

std::string windows1252_from_utf8(std::string_view utf8) {
    if (is_ascii(utf8))
        return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        const gunichar code = g_utf8_get_char_validated(
            utf8.data() + i, static_cast<gssize>(std::min<std::size_t>(utf8.size() - i, 6)));
        if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) {
            out += '?';
            ++i;
            continue;
        }
        out += windows1252_byte(code);
        i += static_cast<std::size_t>(g_utf8_skip[lead]);
    }
    return out;
}

void ensure_mime_library() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool is_valid_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) != FALSE;
}

std::string utf8_from_windows1252(std::string_view bytes) {
    if (is_ascii(bytes))
        return std::string(bytes);
    std::string out;
    if (convert(bytes, "windows-1252", InvalidByte::Widen, out))
        return out;
    // Without a converter for the code page, its Latin-1 part is still right.
    out.clear();
    for (unsigned char c : bytes)
        append_utf8(out, c);
    return out;
}

void append_utf8_from_undeclared(std::string& out, std::string_view bytes) {
    if (is_ascii(bytes) || is_valid_utf8(bytes))
        out.append(bytes);
    else
        out += utf8_from_windows1252(bytes);
}

std::string utf8_from_undeclared(std::string_view bytes) {
    std::string out;
    append_utf8_from_undeclared(out, bytes);
    return out;
}

std::string utf8_from_charset(std::string_view bytes, std::string_view charset) {
    const std::size_t language = charset.find('*');
    if (language != std::string_view::npos)
        charset = charset.substr(0, language);
    if (charset.empty())
        return utf8_from_undeclared(bytes);
    const std::string name(charset);
    std::string out;
    if (convert(bytes, name.c_str(), InvalidByte::Replace, out))
        return out;
    return utf8_from_undeclared(bytes);
}

} // namespace quill
