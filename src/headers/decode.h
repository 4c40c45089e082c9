#pragma once

#include <cstddef>
#include <string>

namespace quill {

// Result codes of decode_header_value.
enum : int {
    DECODE_OK = 0,
    DECODE_NO_MEMORY = 2, // an allocation failed; the output place is left alone
    DECODE_BAD_WORD = 3,  // output set: decoded text so far, then the rest of the input unchanged
    DECODE_NO_INPUT = 4,
    DECODE_NO_OUTPUT = 5,
};

// Replaces each RFC 2047 encoded word ("=?charset?B|Q?text?=") of the zero-terminated, unfolded
// header value `input` by the bytes it encodes; white space between two adjacent encoded words
// is dropped. The charset is read and ignored: the bytes are kept as decoded. Stores the result
// in `*output` on DECODE_OK and DECODE_BAD_WORD only.
int decode_header_value(const char* input, std::string* output);

// The same decoding, with each encoded word converted from its declared charset to UTF-8 and
// the 8-bit text outside the words read as undeclared text (UTF-8 when it is valid UTF-8, else
// Windows-1252). The result is UTF-8.
int decode_header_value_utf8(const char* input, std::string* output);

// Decodes base64 `text` into `buffer`, which holds `buffer_size` bytes; characters outside the
// alphabet are skipped and an incomplete last group is dropped. Returns the input characters
// consumed less the values gathered in an incomplete last group; `decoded_length` is the number
// of valid bytes at the start of `buffer`.
std::size_t decode_base64(const char* text, std::size_t text_length, char* buffer,
                          std::size_t buffer_size, std::size_t& decoded_length);

// Decodes Q text ("_" for space, "=XX" for a byte) into `buffer`, writing at most `limit`
// bytes. Returns the input characters consumed; `decoded_length` is the bytes written.
std::size_t decode_q(char* buffer, std::size_t& decoded_length, const char* text,
                     std::size_t text_length, std::size_t limit);

} // namespace quill
