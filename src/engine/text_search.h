#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace quill {

// Finds a text by jumping between the occurrences of one of its bytes, a punctuation mark when
// it has one: a colon or a hyphen is rare in mail text and absent from base64, so most of a
// message is passed over at the speed of memchr.
class AnchoredFinder {
  public:
    explicit AnchoredFinder(std::string_view needle)
        : m_needle(needle), m_anchor(needle.empty() ? 0 : needle.size() - 1) {
        for (std::size_t i = 0; i < needle.size(); ++i) {
            const auto c = static_cast<unsigned char>(needle[i]);
            if (c == ':') {
                m_anchor = i;
                break;
            }
            const bool alphanumeric =
                (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
            if (m_anchor == needle.size() - 1 && c > 0x20 && c < 0x7F && !alphanumeric)
                m_anchor = i;
        }
    }

    bool found_in(std::string_view text) const {
        if (m_needle.empty())
            return true;
        const char wanted = m_needle[m_anchor];
        std::size_t from = m_anchor;
        while (from < text.size()) {
            const void* hit = std::memchr(text.data() + from, wanted, text.size() - from);
            if (!hit)
                return false;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            const std::size_t begin = at - m_anchor;
            if (begin + m_needle.size() <= text.size() &&
                text.compare(begin, m_needle.size(), m_needle) == 0)
                return true;
            from = at + 1;
        }
        return false;
    }

  private:
    std::string_view m_needle;
    std::size_t m_anchor;
};

// Looks for a text in the zero-terminated part of a text given piece by piece, across the
// pieces' edges. The last bytes seen are kept in a small buffer of the search, so that a search
// through many pieces allocates nothing (a needle of up to 64 bytes) or once. The needle's bytes
// must outlive the search; a search may be copied, moved and started again.
class ZeroTerminatedSearch {
  public:
    explicit ZeroTerminatedSearch(std::string_view needle)
        : m_needle(needle), m_finder(needle), m_keep(needle.empty() ? 0 : needle.size() - 1) {
        if (2 * m_keep > m_inline.size())
            m_heap.resize(2 * m_keep);
    }

    // Forgets every piece: the search begins again with the same needle.
    void restart() {
        m_carry = 0;
        m_found = false;
    }

    // False once the answer is known: the needle was found, or a zero byte ended the text.
    bool feed(std::span<const std::uint8_t> piece) {
        char* edge = m_heap.empty() ? m_inline.data() : m_heap.data();
        const char* bytes = reinterpret_cast<const char*>(piece.data());
        const void* zero = piece.empty() ? nullptr : std::memchr(bytes, 0, piece.size());
        const std::size_t limit =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : piece.size();
        const std::string_view text(bytes, limit);
        // The kept bytes, then the beginning of this piece: a needle that begins in the earlier
        // pieces ends within its length of this one.
        const std::size_t take = std::min(text.size(), m_keep);
        if (take != 0)
            std::memcpy(edge + m_carry, text.data(), take);
        if (m_carry != 0 && m_finder.found_in(std::string_view(edge, m_carry + take)))
            m_found = true;
        if (!m_found && m_finder.found_in(text))
            m_found = true;
        if (m_found || zero || m_needle.empty())
            return false;
        if (text.size() >= m_keep) {
            std::memcpy(edge, text.data() + text.size() - m_keep, m_keep);
            m_carry = m_keep;
        } else {
            // A piece shorter than the needle: the last bytes of the kept ones and of it.
            const std::size_t total = m_carry + take;
            const std::size_t drop = total > m_keep ? total - m_keep : 0;
            std::memmove(edge, edge + drop, total - drop);
            m_carry = total - drop;
        }
        return true;
    }
    bool found() const { return m_found; }

  private:
    std::string_view m_needle;
    AnchoredFinder m_finder;
    std::size_t m_keep;      // bytes kept between pieces: one fewer than the needle's length
    std::size_t m_carry = 0; // bytes kept now, at the start of the edge buffer
    // The edge buffer: room for the kept bytes and as many of the next piece; inline for a short
    // needle, in m_heap otherwise.
    std::array<char, 128> m_inline{};
    std::string m_heap;
    bool m_found = false;
};

} // namespace quill
