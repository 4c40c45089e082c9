#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace quill {

// Under AddressSanitizer every table comes from the heap, where the sanitizer guards its edges.
#if defined(__SANITIZE_ADDRESS__)
#define QUILL_TABLES_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_TABLES_ON_HEAP 1
#endif
#endif

namespace detail {
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{1} << 21;
// Tables from this size on get memory of their own, in whole huge pages.
#if defined(QUILL_TABLES_ON_HEAP)
inline constexpr std::size_t HUGE_TABLE_BYTES = SIZE_MAX;
#else
inline constexpr std::size_t HUGE_TABLE_BYTES = std::size_t{1} << 19;
#endif

inline std::size_t whole_huge_pages(std::size_t bytes) {
    return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}
} // namespace detail

// Allocator of large tables: memory of their own, mapped in whole 2 MiB pieces that begin on a
// 2 MiB boundary, with huge pages asked for. From the general heap, a table of a few MiB mostly
// gets small pages, and each of them costs a page fault when the table is first filled; where the
// system takes the hint the whole table costs one fault per 2 MiB. Small tables come from the
// heap as usual.
template <typename T> struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U> HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > (SIZE_MAX - 2 * detail::HUGE_PAGE_BYTES) / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < detail::HUGE_TABLE_BYTES)
            return std::allocator<T>{}.allocate(count);
        const std::size_t length = detail::whole_huge_pages(bytes);
        // One huge page more than needed, so that a 2 MiB boundary lies within the first one;
        // what lies before it and after the table is given back at once.
        const std::size_t mapped = length + detail::HUGE_PAGE_BYTES;
        void* map =
            ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            throw std::bad_alloc();
        const auto begin = reinterpret_cast<std::uintptr_t>(map);
        const std::uintptr_t aligned =
            (begin + detail::HUGE_PAGE_BYTES - 1) & ~(detail::HUGE_PAGE_BYTES - 1);
        if (aligned != begin)
            ::munmap(map, aligned - begin);
        if (begin + mapped != aligned + length)
            ::munmap(reinterpret_cast<void*>(aligned + length), begin + mapped - aligned - length);
#ifdef MADV_HUGEPAGE
        const int saved = errno;
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
        errno = saved;
#endif
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* table, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < detail::HUGE_TABLE_BYTES) {
            std::allocator<T>{}.deallocate(table, count);
            return;
        }
        ::munmap(table, detail::whole_huge_pages(bytes));
    }

    template <typename U> bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

// A table that may grow large: see HugePageAllocator.
template <typename T> using HugeTable = std::vector<T, HugePageAllocator<T>>;

} // namespace quill
