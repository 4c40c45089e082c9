#pragma once

#include <string>
#include <string_view>

namespace quill::test {

// Checks what every RTF text the writer makes must be: it opens with {\rtf1, holds only 7-bit
// bytes and no control characters besides line feeds, and its groups balance (escaped braces
// not counted). False with the first fault in `error`.
bool check_rtf_structure(std::string_view rtf, std::string& error);

} // namespace quill::test
