#include "export/pst/pst_bytes.h"

#include "engine/byte_order.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quill::pst {

namespace {

// Eight tables for reading the data eight bytes a step ("slicing by 8"): table k gives the
// remainder of a byte followed by k zero bytes. Table 0 is the classic byte-at-a-time table of
// the reflected polynomial 0xEDB88320.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][i] = c;
    }
    for (std::size_t t = 1; t < 8; ++t)
        for (std::size_t i = 0; i < 256; ++i)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}

constexpr CrcTables CRC_TABLES = make_crc_tables();

// Eight bytes a step through the tables.
std::uint32_t crc_by_tables(const unsigned char* p, std::size_t n, std::uint32_t crc) {
    const auto& t = CRC_TABLES;
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t one = load_u32_le(p) ^ crc;
        const std::uint32_t two = load_u32_le(p + 4);
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^
              t[4][one >> 24] ^ t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^
              t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; n > 0; ++p, --n)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)

#define QUILL_FOLDING __attribute__((target("pclmul,sse4.1")))

QUILL_FOLDING inline __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `x` times the two powers of x in `k`, added to `next`: 16 bytes carried 64 or 16 bytes on.
QUILL_FOLDING inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// Carry-less multiplication folds 64 bytes a step, four 16-byte lanes at once, then the lanes
// into one and that to the 32-bit remainder by Barrett reduction; the constants are powers of x
// modulo the polynomial in the reflected domain. `n` is a multiple of 16, at least 64. The PST
// and MSG writers take the CRC of every block they write, and the tables took a tenth of a PST
// export's time.
QUILL_FOLDING std::uint32_t crc_by_folding(const unsigned char* p, std::size_t n,
                                           std::uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16)
        x1 = fold(x1, k3k4, load(p));

    // 128 bits to 64, then to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    const __m128i shifted = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), shifted);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef QUILL_FOLDING

bool can_fold() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif

} // namespace

std::uint32_t pst_crc(std::string_view bytes, std::uint32_t crc) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    constexpr std::size_t FOLD_FROM = 64;
    if (n >= FOLD_FROM && can_fold()) {
        const std::size_t folded = n & ~std::size_t{15};
        crc = crc_by_folding(p, folded, crc);
        p += folded;
        n -= folded;
    }
#endif
    return crc_by_tables(p, n, crc);
}

} // namespace quill::pst
