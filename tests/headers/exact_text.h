#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace quill::test {

// A heap copy of a text with nothing after it but, when asked, its terminating zero, so that
// AddressSanitizer reports any read past the end the parser is allowed to see.
class ExactText {
  public:
    ExactText(std::string_view text, bool zero_terminated)
        : m_size(text.size()), m_bytes(new char[text.size() + (zero_terminated ? 1 : 0)]) {
        if (!text.empty())
            std::memcpy(m_bytes.get(), text.data(), text.size());
        if (zero_terminated)
            m_bytes[text.size()] = '\0';
    }
    const char* begin() const { return m_bytes.get(); }
    const char* end() const { return m_bytes.get() + m_size; }
    std::size_t size() const { return m_size; }

  private:
    std::size_t m_size;
    std::unique_ptr<char[]> m_bytes;
};

} // namespace quill::test
