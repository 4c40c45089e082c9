#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quill {

// Read-only byte stream over a file, with an explicit position. Reads are positioned (pread)
// and go through a small window cache, so the many small header reads of the index walk and
// the text readers cost few system calls. Nothing reads the whole file.
//
// Byte semantics of the store format: a byte read at or past the end of the file counts as
// 0xFF, so a value read wholly past the end is all ones.
class DbxStream {
public:
    DbxStream() = default;
    ~DbxStream();
    DbxStream(const DbxStream&) = delete;
    DbxStream& operator=(const DbxStream&) = delete;

    // Opens `path` for reading. Returns false (errno set) when it cannot be opened.
    bool open(const std::filesystem::path& path);
    void close();
    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Size as the file system reports it, or -1 when it gives none (not a regular file).
    std::int64_t query_size() const;

    void seek(std::uint64_t offset) { m_position = offset; }
    void skip(std::uint64_t count) { m_position += count; }
    std::uint64_t tell() const { return m_position; }

    // Reads at the current position and advances it; bytes past the end read as 0xFF.
    std::uint8_t read_u8();
    std::uint16_t read_u16_le();
    std::uint32_t read_u32_le();
    std::uint64_t read_u64_le();

    // Block read at the current position: copies what the file holds (short at the end),
    // advances by the number of bytes copied and returns it. Used where a missing byte must
    // not count as 0xFF (count bytes) and for text.
    std::size_t read_block(std::span<std::uint8_t> out);

    // Positioned bulk read that bypasses the window cache; returns the bytes copied (short only
    // at the end of the file or on an I/O error). Does not move the position.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    bool fill_window(std::uint64_t offset);

    static constexpr std::size_t WINDOW_BYTES = 64 * 1024;

    int m_fd = -1;
    std::uint64_t m_position = 0;
    std::vector<std::uint8_t> m_window;
    std::uint64_t m_window_offset = 0;
    std::size_t m_window_length = 0;
};

} // namespace quill
