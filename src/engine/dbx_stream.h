#pragma once

#include "engine/huge_pages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quill {

enum class DbxOpenStatus {
    Opened,
    Failed,     // the file could not be opened; errno says why
    NotRegular, // a FIFO, device, socket or folder: never read as a store
};

// Read-only byte stream over a file, with an explicit position.
//
// A regular file is mapped read-only as a whole when it is opened, so every read is a
// bounds-checked look into the page cache: no system call, no copy, and a byte the listings
// touch is read once wherever the reader's pointers lead. A file that cannot be mapped (a
// device, a pipe, an empty file, or one the system refuses to map) is read instead through
// positioned reads (pread) and a small window cache, with the same results byte for byte.
//
// The pages of a mapped file that the stream has touched count as the program's resident
// memory until they are let go. A fault maps the page cache's whole folio around the page, up to
// 2 MiB with 4 KiB pages, and folios lie aligned to their size in the file; so the stream keeps
// the 2 MiB regions of the file it has touched, each with the time of its last touch, and when
// more than TOUCH_REGIONS of them would hold pages it lets the pages of the one touched longest
// ago go (they stay in the page cache and come back on the next touch). The resident part of a
// mapping stays under RELEASE_BYTES plus the largest single view, whatever the size of the file
// and however far apart its reads lie.
//
// Byte semantics of the store format: a byte read at or past the end of the file counts as
// 0xFF, so a value read wholly past the end is all ones. The end is the file's size when it was
// opened.
//
// A mapped file that another program cuts short while it is mapped does not end the process:
// a touch of a page that no longer has file behind it finds a page of 0xFF bytes instead (the
// bytes past the end, as above), and the stream's end moves to the file's new size at its next
// block read or view, so that block reads and views are short there as at any other end. Bytes
// of a view taken before the cut that lie past the new end read as 0xFF.
class DbxStream {
  public:
    // How open() reaches the bytes: mapped where the file allows it, or always through reads.
    enum class Access { map, read };

    DbxStream() = default;
    ~DbxStream();
    DbxStream(const DbxStream&) = delete;
    DbxStream& operator=(const DbxStream&) = delete;

    // Opens `path` for reading; only a regular file is opened, and opening never blocks.
    DbxOpenStatus open_store(const std::filesystem::path& path, Access access = Access::map);
    // The same as a yes or no: false when open_store() did not open the file.
    bool open(const std::filesystem::path& path, Access access = Access::map);
    void close();
    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Size as the file system reports it, or -1 when it gives none (not a regular file).
    std::int64_t query_size() const;

    // The whole file when it is mapped (up to where it was found cut short); empty otherwise.
    std::span<const std::uint8_t> mapped() const { return {m_map, m_end}; }

    void seek(std::uint64_t offset) { m_position = offset; }
    void skip(std::uint64_t count) { m_position += count; }
    std::uint64_t tell() const { return m_position; }

    // Reads at the current position and advances it; bytes past the end read as 0xFF. The
    // words of a mapped file that lie wholly in it are read here, in line: the index walk and
    // the readers of info objects read little else.
    std::uint8_t read_u8() {
        const std::uint64_t at = m_position;
        if (m_map && at < m_end) {
            ++m_position;
            touch(at, 1);
            return m_map[at];
        }
        return read_u8_slow();
    }
    std::uint16_t read_u16_le() {
        const std::uint64_t at = m_position;
        if (const std::uint8_t* p = in_place(at, 2)) {
            m_position += 2;
            return static_cast<std::uint16_t>(p[0] | p[1] << 8);
        }
        return read_u16_slow();
    }
    std::uint32_t read_u32_le() {
        const std::uint64_t at = m_position;
        if (const std::uint8_t* p = in_place(at, 4)) {
            m_position += 4;
            return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[3]} << 24;
        }
        return read_u32_slow();
    }
    std::uint64_t read_u64_le();

    // Block read at the current position: copies what the file holds (short at the end),
    // advances by the number of bytes copied and returns it. Used where a missing byte must
    // not count as 0xFF (count bytes) and for text.
    std::size_t read_block(std::span<std::uint8_t> out);

    // Positioned bulk read that bypasses the window cache; returns the bytes copied (short only
    // at the end of the file or on an I/O error). Does not move the position.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

    // The bytes of [offset, offset + count) that the file holds (short at the end, empty past
    // it, short on an I/O error), without moving the position. A mapped file gives them in
    // place; otherwise they are read into a buffer of the stream that the next read of any kind
    // may reuse (a small view lies in the window of the small reads).
    std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t count);

    // Counts the bytes [offset, offset + length) of an earlier view as read now, so that a long
    // walk through one large view lets the pages it has passed go as it goes (mapped files only).
    void note_read(std::uint64_t offset, std::size_t length) const {
        if (m_map)
            touch(offset, length);
    }

    // Maps the pages of [offset, offset + length) of a mapped file at once, for a walk through
    // a view of them that follows: a hint that changes no result. Meant for spans well under
    // RELEASE_BYTES (a larger span's first pages go again before the walk reaches them).
    void populate(std::uint64_t offset, std::size_t length) const;

    static constexpr std::size_t RELEASE_BYTES = 16u << 20;

  private:
    bool fill_window(std::uint64_t offset);
    // Makes the window hold the bytes of [offset, offset + count) that the file holds: the spare
    // window when it holds them all, otherwise a read (see window_span). The window it replaces
    // becomes the spare.
    void refill_window(std::uint64_t offset, std::size_t count);
    void fill_window_at(std::uint64_t start);
    // Moves the end to the file's size when the file was found cut short since the last check.
    void check_cut() const;
    std::uint8_t read_u8_unmapped(std::uint64_t at);
    // The reads above for the window of an unmapped file and for the end of the file.
    std::uint8_t read_u8_slow();
    std::uint16_t read_u16_slow();
    std::uint32_t read_u32_slow();

    // The `length` bytes at `at` where they can be looked at without a call: in the mapping
    // (counted as touched) or in the window of a read file; null otherwise.
    const std::uint8_t* in_place(std::uint64_t at, std::size_t length) const {
        if (m_map) {
            if (at >= m_end || m_end - at < length)
                return nullptr;
            touch(at, length);
            return m_map + at;
        }
        if (at < m_window_offset || at - m_window_offset >= m_window_length ||
            m_window_length - (at - m_window_offset) < length)
            return nullptr;
        return m_window.data() + (at - m_window_offset);
    }

    // Counts an access to [at, at + length) of the mapping. Most accesses lie in the region of
    // the one before and cost a comparison.
    void touch(std::uint64_t at, std::size_t length) const {
        const std::uint64_t first = at >> TOUCH_REGION_SHIFT;
        const std::uint64_t last = (at + (length == 0 ? 0 : length - 1)) >> TOUCH_REGION_SHIFT;
        if (first == m_last_region && last == first)
            return;
        touch_regions(first, last);
    }
    // Makes the regions first..last the most recently touched, letting the pages of the least
    // recently touched regions go to make room.
    void touch_regions(std::uint64_t first, std::uint64_t last) const;
    void release_region(std::uint64_t region) const;

    static constexpr std::size_t WINDOW_BYTES = 256 * 1024;
    static constexpr std::size_t PAGE_BYTES = 4096;
    static constexpr std::size_t COPY_PIECE_BYTES = 4u << 20;
    static constexpr int TOUCH_REGION_SHIFT = 21;
    static constexpr std::size_t TOUCH_REGIONS = RELEASE_BYTES >> TOUCH_REGION_SHIFT;
    struct TouchedRegion {
        std::uint64_t region = 0;
        std::uint64_t stamp = 0; // when it was last touched, on the stream's own clock
    };

    int m_fd = -1;
    std::uint64_t m_position = 0;
    const std::uint8_t* m_map = nullptr;
    std::size_t m_map_size = 0;    // the mapping's length
    mutable std::size_t m_end = 0; // bytes of the mapping the file holds
    int m_guard = -1;              // the mapping's slot in the guard against cuts
    mutable std::uint64_t m_last_region = UINT64_MAX;
    mutable std::array<TouchedRegion, TOUCH_REGIONS> m_regions{};
    mutable std::size_t m_region_count = 0;
    mutable std::uint64_t m_clock = 0;
    std::vector<std::uint8_t> m_window;
    std::uint64_t m_window_offset = 0;
    std::size_t m_window_length = 0;
    std::size_t m_window_span = 0; // the bytes the window's last read asked for
    // The window before the current one. A walk down a tree goes back and forth between a node
    // and its children, a few pages apart: with one window each step would read again the page
    // the step before let go.
    struct SpareWindow {
        std::vector<std::uint8_t> bytes;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        std::size_t span = 0;
    };
    SpareWindow m_spare;
    HugeTable<std::uint8_t> m_view;
};

} // namespace quill
