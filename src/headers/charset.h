#pragma once

#include <string>
#include <string_view>

namespace quill {

// Sets up the MIME library once per process (its charset tables and parser defaults); every
// user of the library calls this first.
void ensure_mime_library();

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Bytes of a text in the Windows-1252 code page (the mail client's code page), as UTF-8. The five
// byte values the code page leaves undefined become the characters of the same code.
std::string utf8_from_windows1252(std::string_view bytes);

// UTF-8 text in the Windows-1252 code page, "?" for each character the code page cannot hold
// (and for each byte that is not UTF-8). The five byte values the code page leaves undefined
// come back from the characters of the same code, so that utf8_from_windows1252 is undone.
std::string windows1252_from_utf8(std::string_view utf8);

// 8-bit text of unknown character set: kept when it is valid UTF-8, else read as Windows-1252.
std::string utf8_from_undeclared(std::string_view bytes);
// Appends utf8_from_undeclared(bytes) to `out`.
void append_utf8_from_undeclared(std::string& out, std::string_view bytes);

// Bytes in the named character set (a MIME charset name such as "iso-8859-1", "koi8-r",
// "windows-1251", "utf-8"; an RFC 2231 language suffix "*de" is ignored), as UTF-8, converted
// by the MIME library. A character set the library does not know is read as undeclared text;
// a byte sequence that is not valid in the set becomes U+FFFD.
std::string utf8_from_charset(std::string_view bytes, std::string_view charset);

} // namespace quill
