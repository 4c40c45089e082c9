#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILL_FIND_EITHER_AVX2 1
#endif

namespace quill {

namespace detail {

inline std::size_t find_either_bytewise(const char* p, std::size_t i, std::size_t n, char a,
                                        char b) {
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b)
            return i;
    return n;
}

#if defined(QUILL_FIND_EITHER_AVX2)
// 16 bytes at a time. The bytes after the last whole 16 are looked at in one more step, over the
// 16 bytes that end the text, the hits before them masked off.
inline std::size_t find_either_sse2(const char* p, std::size_t n, char a, char b) {
    const __m128i wanted_a = _mm_set1_epi8(a);
    const __m128i wanted_b = _mm_set1_epi8(b);
    auto hits_at = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, wanted_a), _mm_cmpeq_epi8(v, wanted_b))));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        if (const unsigned hits = hits_at(i); hits != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    if (i == n)
        return n;
    if (n < 16)
        return find_either_bytewise(p, i, n, a, b);
    const std::size_t last = n - 16; // i - last is 1..15
    const unsigned hits = hits_at(last) & (~0u << (i - last));
    return hits != 0 ? last + static_cast<std::size_t>(__builtin_ctz(hits)) : n;
}

// 32 bytes at a time, on processors that have AVX2 (asked once per call: a load and a test), the
// bytes after the last whole 32 as find_either_sse2 does.
__attribute__((target("avx2"))) inline std::size_t find_either_avx2(const char* p, std::size_t n,
                                                                    char a, char b) {
    const __m256i wanted_a = _mm256_set1_epi8(a);
    const __m256i wanted_b = _mm256_set1_epi8(b);
    auto hits_at = [&](std::size_t at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        return static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, wanted_a), _mm256_cmpeq_epi8(v, wanted_b))));
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (const unsigned hits = hits_at(i); hits != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    if (i == n)
        return n;
    if (n < 32)
        return find_either_sse2(p, n, a, b);
    const std::size_t last = n - 32; // i - last is 1..31
    const unsigned hits = hits_at(last) & (~0u << (i - last));
    return hits != 0 ? last + static_cast<std::size_t>(__builtin_ctz(hits)) : n;
}
#endif

} // namespace detail

// The place of the first byte of `bytes` that is `a` or `b`, or bytes.size() when there is none:
// one pass where two memchr calls would take two.
inline std::size_t find_either(std::string_view bytes, char a, char b) {
#if defined(QUILL_FIND_EITHER_AVX2)
    if (__builtin_cpu_supports("avx2"))
        return detail::find_either_avx2(bytes.data(), bytes.size(), a, b);
    return detail::find_either_sse2(bytes.data(), bytes.size(), a, b);
#else
    return detail::find_either_bytewise(bytes.data(), 0, bytes.size(), a, b);
#endif
}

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

    // The byte the search jumps between, and where it lies in the needle.
    char anchor_byte() const { return m_needle.empty() ? '\0' : m_needle[m_anchor]; }
    std::size_t anchor() const { return m_anchor; }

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
        m_edge_anchor = false;
    }

    // False once the answer is known: the needle was found, or a zero byte ended the text.
    bool feed(std::span<const std::uint8_t> piece) {
        if (m_needle.empty()) {
            m_found = true;
            return false;
        }
        char* edge = m_heap.empty() ? m_inline.data() : m_heap.data();
        const char* bytes = reinterpret_cast<const char*>(piece.data());
        // One pass finds the zero byte that ends the text and, before it, the needle wholly
        // inside the piece: each anchor byte met on the way is checked in place. A match holds no
        // zero byte, so it lies before the zero the pass would meet later.
        const std::string_view all(bytes, piece.size());
        const char wanted = m_finder.anchor_byte();
        const std::size_t anchor = m_finder.anchor();
        bool zero = false;
        std::size_t limit = all.size();
        // A needle across the edge between the kept bytes and this piece has its anchor byte
        // either in this piece, before the anchor's place in the needle, or in the kept bytes,
        // where the pass over the piece before saw it too close to its end for a whole match.
        // Without either the edge is not looked at, which spares a search per piece.
        bool edge_anchor = m_edge_anchor;
        m_edge_anchor = false;
        for (std::size_t from = 0; from < all.size();) {
            const std::size_t at = from + find_either(all.substr(from), '\0', wanted);
            if (at == all.size())
                break;
            if (all[at] == '\0') {
                zero = true;
                limit = at;
                break;
            }
            if (at < anchor) {
                edge_anchor = true;
            } else if (at - anchor + m_needle.size() > all.size()) {
                m_edge_anchor = true;
            } else if (all.compare(at - anchor, m_needle.size(), m_needle) == 0) {
                m_found = true;
                return false;
            }
            from = at + 1;
        }
        const std::string_view text(bytes, limit);
        // The kept bytes, then the beginning of this piece: a needle that begins in the earlier
        // pieces ends within its length of this one.
        const std::size_t take = std::min(text.size(), m_keep);
        if (m_carry != 0 && edge_anchor) {
            if (take != 0)
                std::memcpy(edge + m_carry, text.data(), take);
            if (m_finder.found_in(std::string_view(edge, m_carry + take)))
                m_found = true;
        }
        if (m_found || zero)
            return false;
        if (text.size() >= m_keep) {
            std::memcpy(edge, text.data() + text.size() - m_keep, m_keep);
            m_carry = m_keep;
        } else {
            // A piece shorter than the needle: the last bytes of the kept ones and of it. An
            // anchor byte among them may still begin a needle that the next piece ends.
            if (take != 0)
                std::memcpy(edge + m_carry, text.data(), take);
            m_edge_anchor = m_edge_anchor || edge_anchor;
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
    // The kept bytes hold an anchor byte that may begin a needle the next piece ends.
    bool m_edge_anchor = false;
};

} // namespace quill
