#pragma once

#include "engine/huge_pages.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quill {

// A set of 32-bit values in one flat table (open addressing, linear probing): the walks that
// remember every offset they have passed insert hundreds of thousands of values, and a node per
// value would cost more than the walk itself.
class U32Set {
  public:
    U32Set() = default;
    // Room for `expected` values made at once, so that a set whose size is known is not grown
    // (and its table copied and cleared) again and again; without the memory it grows as it goes.
    explicit U32Set(std::size_t expected) {
        std::size_t slots = 64;
        while (slots < 2 * expected + 2 && slots < (std::size_t{1} << 33))
            slots *= 2;
        try {
            m_slots.assign(slots, 0);
        } catch (const std::bad_alloc&) {
            m_slots.clear();
        }
    }

    // True when `value` was not in the set (it is now).
    bool insert(std::uint32_t value) {
        if (value == 0) {
            const bool fresh = !m_has_zero;
            m_has_zero = true;
            return fresh;
        }
        if (2 * (m_count + 1) > m_slots.size())
            grow();
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = hash(value) & mask;; at = (at + 1) & mask) {
            if (m_slots[at] == value)
                return false;
            if (m_slots[at] == 0) {
                m_slots[at] = value;
                ++m_count;
                return true;
            }
        }
    }

  private:
    static std::size_t hash(std::uint32_t value) {
        return static_cast<std::size_t>((std::uint64_t{value} * 0x9E3779B97F4A7C15ULL) >> 32);
    }

    void grow() {
        HugeTable<std::uint32_t> old = std::move(m_slots);
        m_slots.assign(old.empty() ? 64 : 2 * old.size(), 0);
        const std::size_t mask = m_slots.size() - 1;
        for (std::uint32_t value : old) {
            if (value == 0)
                continue;
            std::size_t at = hash(value) & mask;
            while (m_slots[at] != 0)
                at = (at + 1) & mask;
            m_slots[at] = value;
        }
    }

    HugeTable<std::uint32_t> m_slots; // 0: free
    std::size_t m_count = 0;          // values in m_slots
    bool m_has_zero = false;
};

} // namespace quill
