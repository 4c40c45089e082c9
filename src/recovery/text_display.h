#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

// An 8-bit text shown byte by byte: every byte becomes the character of the same code. A null
// text shows as "(null)".
std::string display_text(const std::optional<std::string>& text);

// The 8-bit text widened byte by byte, as UTF-8.
std::string latin1_to_utf8(std::string_view text);

// UTF-8 text made safe for a terminal line or a tab-separated field: tabs and line breaks become
// blanks, every other control character (C0, DEL and C1) and every byte that is not UTF-8
// becomes U+FFFD, so that text from a message never drives the terminal nor breaks a line apart.
std::string terminal_text(std::string_view text);
// The same appended to `out`.
void append_terminal_text(std::string& out, std::string_view text);

// Seconds since 1970-01-01 UTC in the C library's ctime layout, local time, without the line
// end ("Wed Nov 16 12:32:31 2005"). Times the C library cannot format (before 1970, after the
// year 3000) give "(null)".
std::string ctime_text(std::int64_t seconds);

// A FILETIME (100-ns intervals since 1601-01-01 UTC) shown as ctime_text; a time before 1970
// wraps around in unsigned arithmetic and shows as "(null)".
std::string filetime_text(std::uint64_t filetime);

} // namespace quill
