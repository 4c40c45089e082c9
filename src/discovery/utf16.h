#pragma once

#include <cstdint>
#include <string>

namespace quill {

// Builds UTF-8 from a mix of UTF-16 code units and raw bytes. Surrogate pairs are joined; a
// lone surrogate becomes U+FFFD.
class Utf8Builder {
  public:
    void unit(std::uint16_t value);
    void byte(char value); // a byte of the input taken as it is
    std::string finish();

  private:
    void code_point(std::uint32_t value);
    void flush_high();
    std::string m_text;
    std::uint16_t m_high = 0; // a high surrogate waiting for its partner
};

// UTF-16LE bytes up to the first zero unit (or the end; an odd last byte is dropped).
std::string utf16le_to_utf8(const std::string& bytes);

} // namespace quill
