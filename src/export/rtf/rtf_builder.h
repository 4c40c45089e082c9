#pragma once

#include <string>
#include <string_view>

namespace quill::rtf {

// Builds the text of an RTF document. Text goes in as UTF-8 and comes out 7-bit: \ { } escaped,
// characters past ASCII as \uN followed by one fallback byte (the Windows-1252 byte where
// there is one, else '?'), control characters dropped. Control words end with a space, so the
// text after them never runs into them.
class RtfBuilder {
  public:
    // A control word or a group brace, written as given ("\\par", "{\\b ", "}").
    void control(std::string_view rtf) { m_out += rtf; }
    // Text; tabs become \tab and line ends are dropped (callers break lines themselves).
    void text(std::string_view utf8);

    const std::string& str() const { return m_out; }
    std::string take() { return std::move(m_out); }

  private:
    std::string m_out;
};

// The Windows-1252 byte of a character, or 0 when it has none.
unsigned char windows_1252_byte(char32_t c);

} // namespace quill::rtf
