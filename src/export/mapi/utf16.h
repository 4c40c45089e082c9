#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::mapi {

// Decodes one code point of UTF-8 at text[pos] and advances pos past it. A byte that does not
// start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included)
// gives U+FFFD and is skipped on its own, so every input ends and no byte is dropped silently.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// UTF-8 text as UTF-16 little-endian bytes without a terminator; ill-formed input as U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

// Appends the UTF-8 form of one code point (U+FFFD for a value that is not a scalar value).
void append_utf8(std::string& out, char32_t c);

} // namespace quill::mapi
