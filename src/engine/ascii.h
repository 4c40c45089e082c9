// ASCII-only case folding and digits, for the protocol texts of mail headers, store file names
// and registry files: locale-independent, and never touching bytes above 0x7F.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lowered(std::string text) {
    for (char& c : text)
        c = ascii_lower(c);
    return text;
}

inline std::string ascii_uppered(std::string text) {
    for (char& c : text)
        c = ascii_upper(c);
    return text;
}

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// Whether `text` holds `prefix` at `at`, letters compared without case.
constexpr bool starts_with_ignoring_case(std::string_view text, std::size_t at,
                                         std::string_view prefix) {
    return at <= text.size() && text.size() - at >= prefix.size() &&
           equals_ignoring_case(text.substr(at, prefix.size()), prefix);
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace quill
