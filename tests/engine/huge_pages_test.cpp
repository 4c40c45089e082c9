#include "engine/huge_pages.h"
#include "engine/offset_sort.h"
#include "engine/u32_set.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace quill {
namespace {

// Tables on both sides of the size from which they get memory of their own, grown one element
// at a time through it and cut back below it: every element keeps its value, and the large
// tables begin on a 2 MiB boundary.
TEST(HugeTable, HoldsEveryElementOnBothSidesOfItsOwnMemory) {
    // Under the sanitizer every table is on the heap: the sizes are those of a normal build.
    constexpr std::size_t OWN_BYTES = std::size_t{1} << 19;
    const std::size_t own = OWN_BYTES / sizeof(std::uint64_t);
    for (const std::size_t count : {std::size_t{1}, own - 1, own, own + 1, 3 * own + 7}) {
        HugeTable<std::uint64_t> table;
        for (std::size_t i = 0; i < count; ++i)
            table.push_back(i * 0x9E3779B97F4A7C15ULL);
        if (table.capacity() * sizeof(std::uint64_t) >= detail::HUGE_TABLE_BYTES) {
            const auto begin = reinterpret_cast<std::uintptr_t>(table.data());
            EXPECT_EQ(begin % detail::HUGE_PAGE_BYTES, 0u) << count;
        }
        HugeTable<std::uint64_t> copy = table;
        table.resize(count / 2);
        table.shrink_to_fit();
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(copy[i], i * 0x9E3779B97F4A7C15ULL) << count << " " << i;
            if (i < table.size()) {
                ASSERT_EQ(table[i], copy[i]) << count << " " << i;
            }
        }
    }
}

// A set made at its size takes what it was made for without growing, and still grows past it.
TEST(U32Set, MadeAtItsSizeHoldsEveryValueOnce) {
    for (const std::size_t expected : {std::size_t{0}, std::size_t{5}, std::size_t{200000}}) {
        U32Set set(expected);
        const std::size_t values = 2 * expected + 100;
        for (std::size_t i = 0; i < values; ++i)
            ASSERT_TRUE(set.insert(static_cast<std::uint32_t>(i * 2654435761u))) << i;
        for (std::size_t i = 0; i < values; ++i)
            ASSERT_FALSE(set.insert(static_cast<std::uint32_t>(i * 2654435761u))) << i;
    }
}

// Keys of file offsets and places in every shape a store gives them (few and many; offsets all
// different, repeated, sharing their low or high digits, in order and backwards) come out as
// std::sort puts them.
TEST(SortByOffset, GivesTheOrderOfComparingWhateverTheOffsets) {
    std::mt19937 random(44);
    using Offsets = std::function<std::uint32_t(std::uint32_t)>;
    const std::pair<std::string, Offsets> shapes[] = {
        {"random", [&](std::uint32_t) { return static_cast<std::uint32_t>(random()); }},
        {"a few repeated",
         [&](std::uint32_t) { return static_cast<std::uint32_t>(random() % 7) * 0x210; }},
        {"in order", [](std::uint32_t i) { return i * 0x210 + 0x24BC; }},
        {"backwards", [](std::uint32_t i) { return 0x7FFFFFFFu - i * 4; }},
        {"high digits only",
         [&](std::uint32_t) { return static_cast<std::uint32_t>(random() % 512) << 23; }},
        {"one offset", [](std::uint32_t) { return 0x1234u; }},
    };
    for (const auto& [name, offset] : shapes) {
        for (const std::size_t count : {0, 1, 2, 1023, 1024, 1025, 70000}) {
            HugeTable<std::uint64_t> keys(count);
            for (std::uint32_t i = 0; i < count; ++i)
                keys[i] = std::uint64_t{offset(i)} << 32 | i;
            std::vector<std::uint64_t> expected(keys.begin(), keys.end());
            std::sort(expected.begin(), expected.end());
            sort_by_offset(keys);
            EXPECT_TRUE(std::equal(keys.begin(), keys.end(), expected.begin(), expected.end()))
                << name << ", " << count << " keys";
        }
    }
}

} // namespace
} // namespace quill
