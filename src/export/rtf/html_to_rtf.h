#pragma once

#include "export/rtf/rtf_builder.h"

#include <cstdint>
#include <string_view>

namespace quill::rtf {

// Appends an HTML body as RTF paragraphs: the text with paragraphs and line breaks, bold,
// italics, underlines, headings, bulleted and numbered lists, table cells apart, and links as
// hyperlink fields; scripts, styles and the head left out. `codepage` is the body's Windows
// code page (PR_INTERNET_CPID; 0 when unknown, then the document's own declaration or UTF-8
// holds). The bytes go through a real HTML parser that recovers from any damage.
void append_html_body(RtfBuilder& out, std::string_view html, std::int32_t codepage);

// The character set name of a Windows code page for the parser ("windows-1252", "UTF-8"), or
// nullptr when there is none to give.
const char* charset_of_codepage(std::int32_t codepage);

} // namespace quill::rtf
