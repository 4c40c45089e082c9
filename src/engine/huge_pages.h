#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <vector>

namespace quill {

// Asks the system to back the whole 2 MiB pieces of [data, data + bytes) with huge pages, so that
// a large table filled front to back costs one page fault per 2 MiB rather than one per 4 KiB. A
// hint that changes no result: where the system does not take it, the pages stay small.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const std::uintptr_t end = (begin + bytes) & ~(HUGE_PAGE_BYTES - 1);
    if (end <= first)
        return;
    const int saved = errno;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    errno = saved;
#else
    (void)data;
    (void)bytes;
#endif
}

// Reserves room for `count` elements of `table` and asks for huge pages for it before the table
// is filled. May throw std::bad_alloc as reserve() does.
template <typename T> void reserve_huge(std::vector<T>& table, std::size_t count) {
    table.reserve(count);
    advise_huge_pages(table.data(), table.capacity() * sizeof(T));
}

} // namespace quill
