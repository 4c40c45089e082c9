#pragma once

#include "engine/huge_pages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quill {

// Sorts keys made as (file offset << 32 | place), the places 0, 1, 2, ... in the order the keys
// stand in: the order std::sort gives them, the offsets ascending and equal ones in the order of
// their places. The offsets are sorted by radix, three passes of 11 bits each stable, so that
// the places stay in order without being compared: a store's hundreds of thousands of records
// are put in file order several times faster than by comparing. Few keys are sorted by
// comparing.
inline void sort_by_offset(HugeTable<std::uint64_t>& keys) {
    constexpr std::size_t FEW = 1024;
    constexpr unsigned DIGIT_BITS = 11;
    constexpr std::size_t DIGITS = std::size_t{1} << DIGIT_BITS;
    if (keys.size() < FEW) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    HugeTable<std::uint64_t> other(keys.size());
    for (unsigned shift = 32; shift < 64; shift += DIGIT_BITS) {
        std::array<std::size_t, DIGITS> starts{};
        for (const std::uint64_t key : keys)
            ++starts[(key >> shift) & (DIGITS - 1)];
        // A digit that every key shares leaves the order as it is.
        if (starts[(keys.front() >> shift) & (DIGITS - 1)] == keys.size())
            continue;
        std::size_t at = 0;
        for (std::size_t& start : starts)
            at += std::exchange(start, at);
        for (const std::uint64_t key : keys)
            other[starts[(key >> shift) & (DIGITS - 1)]++] = key;
        keys.swap(other);
    }
}

} // namespace quill
