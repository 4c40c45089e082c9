#pragma once

#include <filesystem>
#include <string>

// RTF files read back through unrtf, an independent reader, as UTF-8 text.
namespace quill::test {

// unrtf's text rendering of `file` in `dir`; unrtf writes it in Windows-1252.
std::string unrtf_text(const std::filesystem::path& dir, const std::string& file);

// The text of unrtf's HTML rendering of `file` in `dir`, through libxml2's HTML parser
// (character references and entities resolved). unrtf writes a character outside the BMP as
// two numeric references to its surrogates; they are joined first.
std::string unrtf_html_text(const std::filesystem::path& dir, const std::string& file);

// Whether every character of the UTF-8 `text` is in Latin-1, all that unrtf's text rendering
// can show.
bool latin1_only(const std::string& text);

} // namespace quill::test
