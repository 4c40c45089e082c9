#include "engine/huge_pages.h"
#include "engine/u32_set.h"

#include <cstdint>
#include <gtest/gtest.h>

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

} // namespace
} // namespace quill
