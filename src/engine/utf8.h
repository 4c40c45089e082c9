#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 one code point at a time: the one encoder and decoder every layer uses.
namespace quill {

// Decodes one code point of UTF-8 at text[pos] and advances pos past it. A byte that does not
// start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included)
// gives U+FFFD and is skipped on its own, so every input ends and no byte is dropped silently.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one code point (U+FFFD for a value that is not a scalar value).
void append_utf8(std::string& out, char32_t c);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a character.
constexpr std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) // 10xxxxxx
        --end;
    return text.substr(0, end);
}

} // namespace quill
