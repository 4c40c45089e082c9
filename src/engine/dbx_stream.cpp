#include "engine/dbx_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// pread takes a signed offset; anything beyond it lies past the end of every file.
constexpr std::uint64_t MAX_FILE_OFFSET =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The guard against files cut short while mapped. A touch of a mapped page that lies past the
// end of its file raises SIGBUS, which would end the process. The handler looks the faulting
// address up among the mappings of open streams and, for one of theirs, puts a private page of
// 0xFF bytes (the bytes past the end) in place of the missing one and notes the cut for the
// stream; the access then completes. Any other SIGBUS goes to the handler that was there
// before, or ends the process as it always would.
//
// The table is the one piece of process-wide state of the reader: a signal handler can only find
// the stream through it. Its slots are claimed and released with atomics, so the handler reads
// it safely whatever the threads are doing; a stream that finds no free slot reads its file
// instead of mapping it.
struct GuardSlot {
    std::atomic<int> claimed{0};
    std::atomic<std::uintptr_t> begin{0}; // 0 while the slot holds no mapping
    std::atomic<std::size_t> length{0};
    std::atomic<int> cut{0};
};

constexpr std::size_t GUARD_SLOTS = 256;
GuardSlot g_guard[GUARD_SLOTS];
struct sigaction g_previous_bus {};
std::uintptr_t g_page_bytes = 4096;
bool g_guard_installed = false;

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    // Only a fault the kernel raised names an address; a SIGBUS sent by a program does not.
    if (info && info->si_code > 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (GuardSlot& slot : g_guard) {
            const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
            if (begin == 0 || address < begin ||
                address - begin >= slot.length.load(std::memory_order_acquire))
                continue;
            const std::uintptr_t page = address & ~(g_page_bytes - 1);
            void* fill = ::mmap(reinterpret_cast<void*>(page), g_page_bytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (fill == MAP_FAILED)
                break;
            std::memset(fill, 0xFF, g_page_bytes);
            ::mprotect(fill, g_page_bytes, PROT_READ);
            slot.cut.store(1, std::memory_order_release);
            errno = saved;
            return;
        }
    }
    errno = saved;
    if ((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction) {
        g_previous_bus.sa_sigaction(signal, info, context);
        return;
    }
    if (!(g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_handler != SIG_DFL &&
        g_previous_bus.sa_handler != SIG_IGN) {
        g_previous_bus.sa_handler(signal);
        return;
    }
    // No handler before this one: with the default action back, the access that faulted runs
    // again on return and ends the process as it would have without the guard.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

void install_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0)
            g_page_bytes = static_cast<std::uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = &on_bus_error;
        // SA_NODEFER: a fault inside the handler (its own page fill) is not held back.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        g_guard_installed = ::sigaction(SIGBUS, &action, &g_previous_bus) == 0;
    });
}

// A slot for the mapping [map, map + length), or -1 when none is free.
int claim_guard(const void* map, std::size_t length) {
    install_guard();
    if (!g_guard_installed)
        return -1;
    for (std::size_t i = 0; i < GUARD_SLOTS; ++i) {
        GuardSlot& slot = g_guard[i];
        if (slot.claimed.exchange(1, std::memory_order_acq_rel) != 0)
            continue;
        slot.cut.store(0, std::memory_order_relaxed);
        slot.length.store(length, std::memory_order_release);
        slot.begin.store(reinterpret_cast<std::uintptr_t>(map), std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void release_guard(int index) {
    if (index < 0)
        return;
    GuardSlot& slot = g_guard[static_cast<std::size_t>(index)];
    slot.begin.store(0, std::memory_order_release);
    slot.length.store(0, std::memory_order_release);
    slot.claimed.store(0, std::memory_order_release);
}

// The size of the window of a read file for a read of `count` bytes at `offset` (see
// DbxStream::view): from the page of the read, and growing, up to `largest`, as the reads go on
// from one window into the next, as a walk through a chain or a pass through the file does. A
// read a little past the window's end, less than half its length, goes on from it too: the
// chains a pass reads in file order lie between the blocks of deleted messages and other
// chains, and reading over such a gap costs less than starting small again. A read that lands
// elsewhere (the next record of an index that leads all over the file) starts small again, so
// that it costs a page rather than the largest window. `window_size` is the size of the window
// read last.
std::size_t window_span(std::uint64_t window_offset, std::size_t window_length,
                        std::size_t window_size, std::uint64_t offset, std::size_t count,
                        std::size_t page, std::size_t largest) {
    const std::uint64_t start = offset - offset % page;
    const std::uint64_t end = window_offset + window_length;
    const std::size_t grown = std::max(window_size, page);
    const bool follows =
        window_length != 0 && start >= window_offset && (start <= end || start - end <= grown / 2);
    std::size_t span = follows ? std::min(2 * grown, largest) : page;
    const std::uint64_t needed = offset - start + count;
    if (needed > span)
        span = static_cast<std::size_t>(std::min<std::uint64_t>(needed, largest));
    return (span + page - 1) / page * page;
}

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
    m_window_span = 0;
    m_spare = {};

    int saved = errno;
    if (access == Access::map && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= std::numeric_limits<std::size_t>::max()) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // Without a guard a cut file would end the process: such a file is read instead.
            m_guard = claim_guard(map, size);
            if (m_guard >= 0) {
                m_map = static_cast<const std::uint8_t*>(map);
                m_map_size = size;
                m_end = size;
            } else {
                ::munmap(map, size);
            }
        }
    }
    errno = saved; // a file that cannot be mapped is read; that is no error
    return DbxOpenStatus::Opened;
}

void DbxStream::close() {
    int saved = errno;
    if (m_map) {
        release_guard(m_guard);
        ::munmap(const_cast<std::uint8_t*>(m_map), m_map_size);
    }
    m_guard = -1;
    if (m_fd >= 0)
        ::close(m_fd);
    errno = saved;
    m_map = nullptr;
    m_map_size = 0;
    m_end = 0;
    m_last_region = UINT64_MAX;
    m_region_count = 0;
    m_clock = 0;
    m_fd = -1;
    m_position = 0;
    m_window.clear();
    m_window.shrink_to_fit();
    m_window_offset = 0;
    m_window_length = 0;
    m_window_span = 0;
    m_spare = {};
    m_view.clear();
    m_view.shrink_to_fit();
}

void DbxStream::touch_regions(std::uint64_t first, std::uint64_t last) const {
    for (std::uint64_t region = first; region <= last; ++region) {
        ++m_clock;
        TouchedRegion* oldest = nullptr;
        bool known = false;
        for (std::size_t i = 0; i < m_region_count; ++i) {
            if (m_regions[i].region == region) {
                m_regions[i].stamp = m_clock;
                known = true;
                break;
            }
            if (!oldest || m_regions[i].stamp < oldest->stamp)
                oldest = &m_regions[i];
        }
        if (known)
            continue;
        if (m_region_count < m_regions.size()) {
            m_regions[m_region_count++] = {region, m_clock};
            continue;
        }
        release_region(oldest->region);
        *oldest = {region, m_clock};
    }
    m_last_region = last;
}

void DbxStream::release_region(std::uint64_t region) const {
    // The mapping is read-only and private: dropping its pages loses nothing, a later touch
    // maps them again from the page cache. Not so the pages past the end of a file cut short
    // while mapped: the guard put 0xFF bytes there in memory of their own, and dropping them
    // would leave zeros in their place. Only the pages the file still holds are let go.
    check_cut();
    const std::uint64_t file_pages_end = std::min<std::uint64_t>(
        (std::uint64_t{m_end} + g_page_bytes - 1) / g_page_bytes * g_page_bytes, m_map_size);
    const std::uint64_t begin = region << TOUCH_REGION_SHIFT;
    if (begin >= file_pages_end)
        return;
    const std::uint64_t end =
        std::min<std::uint64_t>(begin + (std::uint64_t{1} << TOUCH_REGION_SHIFT), file_pages_end);
    int saved = errno;
    ::madvise(const_cast<std::uint8_t*>(m_map) + begin, static_cast<std::size_t>(end - begin),
              MADV_DONTNEED);
    errno = saved;
}

void DbxStream::populate(std::uint64_t offset, std::size_t length) const {
#ifdef MADV_POPULATE_READ
    if (!m_map || offset >= m_end)
        return;
    // One call maps the pages rather than one fault per few pages as they are touched. A hint:
    // where it fails (an older kernel, a file cut short) the touches fault the pages in as
    // before.
    const std::uint64_t first = offset - offset % g_page_bytes;
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, m_end);
    int saved = errno;
    ::madvise(const_cast<std::uint8_t*>(m_map) + first, static_cast<std::size_t>(end - first),
              MADV_POPULATE_READ);
    errno = saved;
#else
    (void)offset;
    (void)length;
#endif
}

void DbxStream::check_cut() const {
    if (m_guard < 0 ||
        g_guard[static_cast<std::size_t>(m_guard)].cut.load(std::memory_order_acquire) == 0)
        return;
    g_guard[static_cast<std::size_t>(m_guard)].cut.store(0, std::memory_order_relaxed);
    // The file ends where it ends now (never further than the mapping); a size the file system
    // does not give ends it at once.
    const std::int64_t size = query_size();
    m_end = size < 0 ? 0
                     : static_cast<std::size_t>(
                           std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m_end));
}

std::int64_t DbxStream::query_size() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t DbxStream::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (m_map) {
        check_cut();
        if (offset >= m_end)
            return 0;
        std::size_t take = std::min<std::uint64_t>(out.size(), m_end - offset);
        // A long copy goes piece by piece, so that the pages it has passed can be let go.
        for (std::size_t done = 0; done < take;) {
            const std::size_t piece = std::min(take - done, COPY_PIECE_BYTES);
            touch(offset + done, piece);
            std::memcpy(out.data() + done, m_map + offset + done, piece);
            done += piece;
        }
        // A cut during the copy: only the bytes before the new end were the file's.
        check_cut();
        return offset >= m_end ? 0 : std::min<std::uint64_t>(take, m_end - offset);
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
        check_cut();
        if (offset >= m_end)
            return {};
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, m_end - offset));
        touch(offset, length);
        return {m_map + offset, length};
    }
    if (count <= WINDOW_BYTES / 4) {
        // A small view is served from the window, as the small reads are: the readers of a
        // store that is read rather than mapped look at one block's text at a time.
        const bool inside = offset >= m_window_offset &&
                            offset - m_window_offset <= m_window_length &&
                            count <= m_window_length - (offset - m_window_offset);
        if (!inside)
            refill_window(offset, count);
        if (offset < m_window_offset || offset - m_window_offset >= m_window_length)
            return {};
        const auto from = static_cast<std::size_t>(offset - m_window_offset);
        return {m_window.data() + from, std::min(count, m_window_length - from)};
    }
    if (m_view.size() < count)
        m_view.resize(count);
    std::size_t got = read_at(offset, std::span<std::uint8_t>(m_view.data(), count));
    return {m_view.data(), got};
}

bool DbxStream::fill_window(std::uint64_t offset) {
    refill_window(offset, 1);
    return offset >= m_window_offset && offset - m_window_offset < m_window_length;
}

void DbxStream::refill_window(std::uint64_t offset, std::size_t count) {
    const bool spare_holds = m_spare.length != 0 && offset >= m_spare.offset &&
                             offset - m_spare.offset < m_spare.length &&
                             count <= m_spare.length - (offset - m_spare.offset);
    const std::size_t span = spare_holds
                                 ? 0
                                 : window_span(m_window_offset, m_window_length, m_window_span,
                                               offset, count, PAGE_BYTES, WINDOW_BYTES);
    // The window read before becomes the spare, whether the spare holds the bytes or not.
    std::swap(m_window, m_spare.bytes);
    std::swap(m_window_offset, m_spare.offset);
    std::swap(m_window_length, m_spare.length);
    std::swap(m_window_span, m_spare.span);
    if (spare_holds)
        return;
    // The buffer only grows, so that its bytes are cleared once rather than at every read; past
    // one page it takes room for the largest window at once, so that growing does not map fresh
    // memory (a page fault for every page) at each doubling.
    if (m_window.size() < span) {
        if (span > PAGE_BYTES)
            m_window.reserve(WINDOW_BYTES);
        m_window.resize(span);
    }
    m_window_span = span;
    fill_window_at(offset - offset % PAGE_BYTES);
    // A short read: the file ends there now, though it may have been longer when the spare was
    // read. Bytes the spare holds past that end are no longer the file's.
    if (m_window_length < m_window_span &&
        m_spare.offset + m_spare.length > m_window_offset + m_window_length)
        m_spare.length = 0;
}

void DbxStream::fill_window_at(std::uint64_t start) {
    m_window_offset = start;
    m_window_length = read_at(start, std::span<std::uint8_t>(m_window.data(), m_window_span));
}

std::uint8_t DbxStream::read_u8_unmapped(std::uint64_t at) {
    if (at >= m_window_offset && at - m_window_offset < m_window_length)
        return m_window[at - m_window_offset];
    if (!fill_window(at))
        return 0xFF; // past the end of the file
    return m_window[at - m_window_offset];
}

std::uint8_t DbxStream::read_u8_slow() {
    std::uint64_t at = m_position++;
    if (m_map)
        return 0xFF; // past the end of the mapped file
    return read_u8_unmapped(at);
}

// The words that do not lie wholly in the mapping or the window: byte by byte, each byte from
// the window (filled as needed) or past the end.
std::uint16_t DbxStream::read_u16_slow() {
    std::uint16_t b0 = read_u8();
    std::uint16_t b1 = read_u8();
    return static_cast<std::uint16_t>(b0 | (b1 << 8));
}

std::uint32_t DbxStream::read_u32_slow() {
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
