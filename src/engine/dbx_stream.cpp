#include "engine/dbx_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// pread takes a signed offset; anything beyond it lies past the end of every file.
constexpr std::uint64_t MAX_FILE_OFFSET =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

} // namespace

DbxStream::~DbxStream() {
    close();
}

bool DbxStream::open(const std::filesystem::path& path, Access access) {
    return open_store(path, access) == DbxOpenStatus::Opened;
}

DbxOpenStatus DbxStream::open_store(const std::filesystem::path& path, Access access) {
    close();
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever; the type check then turns
    // away everything but a regular file (FIFOs, devices, sockets, folders).
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return DbxOpenStatus::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return DbxOpenStatus::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return DbxOpenStatus::NotRegular;
    }
    m_fd = fd;
    m_position = 0;
    m_window_offset = 0;
    m_window_length = 0;

    int saved = errno;
    if (access == Access::map && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= std::numeric_limits<std::size_t>::max()) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            m_map = static_cast<const std::uint8_t*>(map);
            m_map_size = size;
        }
    }
    errno = saved; // a file that cannot be mapped is read; that is no error
    return DbxOpenStatus::Opened;
}

void DbxStream::close() {
    int saved = errno;
    if (m_map)
        ::munmap(const_cast<std::uint8_t*>(m_map), m_map_size);
    if (m_fd >= 0)
        ::close(m_fd);
    errno = saved;
    m_map = nullptr;
    m_map_size = 0;
    m_last_region = UINT64_MAX;
    m_touched = 0;
    m_fd = -1;
    m_position = 0;
    m_window.clear();
    m_window.shrink_to_fit();
    m_window_offset = 0;
    m_window_length = 0;
    m_view.clear();
    m_view.shrink_to_fit();
}

void DbxStream::release_pages() const {
    // The mapping is read-only and private: dropping its pages loses nothing, a later touch
    // maps them again from the page cache.
    ::madvise(const_cast<std::uint8_t*>(m_map), m_map_size, MADV_DONTNEED);
    m_touched = 0;
    m_last_region = UINT64_MAX;
}

std::int64_t DbxStream::query_size() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t DbxStream::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (m_map) {
        if (offset >= m_map_size)
            return 0;
        std::size_t take = std::min<std::uint64_t>(out.size(), m_map_size - offset);
        // A long copy goes piece by piece, so that the pages it has passed can be let go.
        for (std::size_t done = 0; done < take;) {
            const std::size_t piece = std::min(take - done, COPY_PIECE_BYTES);
            touch(offset + done, piece);
            std::memcpy(out.data() + done, m_map + offset + done, piece);
            done += piece;
        }
        return take;
    }
    std::size_t done = 0;
    while (m_fd >= 0 && done < out.size() && offset <= MAX_FILE_OFFSET - done) {
        ssize_t got =
            ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::span<const std::uint8_t> DbxStream::view(std::uint64_t offset, std::size_t count) {
    if (m_map) {
        if (offset >= m_map_size)
            return {};
        touch(offset, std::min<std::uint64_t>(count, m_map_size - offset));
        return {m_map + offset,
                static_cast<std::size_t>(std::min<std::uint64_t>(count, m_map_size - offset))};
    }
    if (m_view.size() < count)
        m_view.resize(count);
    std::size_t got = read_at(offset, std::span<std::uint8_t>(m_view.data(), count));
    return {m_view.data(), got};
}

bool DbxStream::fill_window(std::uint64_t offset) {
    if (m_window.size() != WINDOW_BYTES)
        m_window.resize(WINDOW_BYTES);
    // Align the window so that neighbouring small reads on either side of a boundary share it.
    std::uint64_t start = offset - offset % WINDOW_BYTES;
    m_window_offset = start;
    m_window_length = read_at(start, m_window);
    return offset - start < m_window_length;
}

std::uint8_t DbxStream::read_u8_unmapped(std::uint64_t at) {
    if (at >= m_window_offset && at - m_window_offset < m_window_length)
        return m_window[at - m_window_offset];
    if (!fill_window(at))
        return 0xFF; // past the end of the file
    return m_window[at - m_window_offset];
}

std::uint8_t DbxStream::read_u8() {
    std::uint64_t at = m_position++;
    if (m_map) {
        if (at >= m_map_size)
            return 0xFF;
        touch(at, 1);
        return m_map[at];
    }
    return read_u8_unmapped(at);
}

std::uint16_t DbxStream::read_u16_le() {
    std::uint16_t b0 = read_u8();
    std::uint16_t b1 = read_u8();
    return static_cast<std::uint16_t>(b0 | (b1 << 8));
}

std::uint32_t DbxStream::read_u32_le() {
    std::uint64_t at = m_position;
    if (m_map && at < m_map_size && m_map_size - at >= 4) {
        m_position += 4;
        touch(at, 4);
        const std::uint8_t* p = m_map + at;
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(read_u8()) << (8 * i);
    return value;
}

std::uint64_t DbxStream::read_u64_le() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(read_u8()) << (8 * i);
    return value;
}

std::size_t DbxStream::read_block(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    if (m_map) {
        done = read_at(m_position, out);
    } else if (out.size() < WINDOW_BYTES / 4) {
        // Small reads go through the window; large ones would only churn it.
        while (done < out.size()) {
            std::uint64_t at = m_position + done;
            bool inside = at >= m_window_offset && at - m_window_offset < m_window_length;
            if (!inside && !fill_window(at))
                break;
            std::size_t from = static_cast<std::size_t>(at - m_window_offset);
            std::size_t take = std::min(out.size() - done, m_window_length - from);
            std::memcpy(out.data() + done, m_window.data() + from, take);
            done += take;
        }
    } else {
        done = read_at(m_position, out);
    }
    m_position += done;
    return done;
}

} // namespace quill
