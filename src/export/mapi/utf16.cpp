#include "export/mapi/utf16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::mapi {

std::string utf8_to_utf16le(std::string_view text) {
    // At most two bytes of output per byte of input (a 4-byte sequence gives a surrogate pair,
    // four bytes), written in place and cut to size at the end.
    std::string out(text.size() * 2, '\0');
    std::size_t at = 0;
    const auto unit = [&out, &at](char32_t u) {
        out[at++] = static_cast<char>(u & 0xFF);
        out[at++] = static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::size_t pos = 0; pos < text.size();) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time: each byte with a zero byte after it.
        if (text.size() - pos >= 16) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
            if (_mm_movemask_epi8(bytes) == 0) {
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at),
                                 _mm_unpacklo_epi8(bytes, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at + 16),
                                 _mm_unpackhi_epi8(bytes, zero));
                at += 32;
                pos += 16;
                continue;
            }
        }
#endif
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out[at++] = static_cast<char>(b);
            out[at++] = '\0';
            ++pos;
            continue;
        }
        const char32_t c = next_code_point(text, pos);
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    out.resize(at);
    return out;
}

} // namespace quill::mapi
