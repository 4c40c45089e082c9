// Recovery scan: finds message blocks and fragments of deleted mail by their self-naming headers,
// ignoring the index, and links them into chains by their next-block offsets.
//
// The scan is defined word by word: every 4-byte position from 16 is a candidate whose five words
// are read from the stream, a byte past the end of the file counting as 0xFF. This
// implementation reads the file in large chunks instead and decodes the words from memory, with
// the same results and the same notifications.

#include "engine/dbx_file.h"
#include "engine/dbx_layout.h"
#include "engine/huge_pages.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace quill {
namespace {

constexpr const char* SCAN_STEP_TEXT =
    "Please wait while program is scanning for lost emails......";

constexpr std::uint64_t SCAN_FIRST_CANDIDATE = 16;
constexpr std::uint64_t SCAN_WORD_STRIDE = 4;
constexpr std::uint64_t SCAN_CANDIDATE_BYTES = 20; // five 32-bit words: m, a, b, c, n
// An accepted header and its 512 data bytes are skipped; the next candidate follows them.
constexpr std::uint64_t SCAN_FRAGMENT_BYTES = DBX_FRAGMENT_BYTES;
// Extra progress positions: after the words of a (re)started candidate are read, and after an
// accepted fragment.
constexpr std::uint64_t SCAN_RESTART_STEP = 1;
constexpr std::uint64_t SCAN_ACCEPT_STEP = 509;
// Blocks usually follow one another: after an accepted one, the header that many blocks on is
// fetched ahead, so that the scan does not wait for each header in turn.
constexpr std::uint64_t SCAN_PREFETCH_FRAGMENTS = 16;

// The header words a, b of the two groups: a stored block has a = 512 and b (its text count)
// 1..512; a fragment of deleted mail has a = 508 and b = 528.
constexpr std::uint32_t SCAN_BLOCK_DATA_BYTES = DBX_BLOCK_TEXT_BYTES;
constexpr std::uint32_t SCAN_DELETED_DATA_BYTES = DBX_FRAGMENT_TEXT_BYTES;
constexpr std::uint32_t SCAN_DELETED_TOTAL_BYTES = DBX_FRAGMENT_BYTES;

// Chunk size of the bulk reads; a chunk holds whole candidates only, so consecutive chunks
// overlap by up to 16 bytes.
constexpr std::size_t SCAN_CHUNK_BYTES = 1u << 20;

// Largest end the size probe looks for: offsets in a store are 32-bit, so nothing further can be
// named by a header.
constexpr std::uint64_t SCAN_PROBE_LIMIT = std::uint64_t{1} << 32;

constexpr int SCAN_GROUP_NONE = -1;

std::uint32_t load_u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// A window of the file for candidate decoding. Bytes the file does not hold (past its end, or
// not delivered because of an I/O error) read as 0xFF, exactly as the stream's word reads do.
// A chunk the file holds whole is the stream's view of it (the mapped file itself, where it is
// mapped); only a chunk that runs past the end is copied, to pad it.
class ScanWindow {
  public:
    explicit ScanWindow(DbxStream& stream) : m_stream(stream) {}

    // The 20 bytes of the candidate at `x`, reading a new chunk from `x` when needed.
    const std::uint8_t* candidate(std::uint64_t x) {
        if (!m_data || x < m_base || x + SCAN_CANDIDATE_BYTES > m_base + SCAN_CHUNK_BYTES)
            fill(x);
        return m_data + (x - m_base);
    }

    // The end of the candidates whose words the current chunk holds whole, and their bytes;
    // valid after candidate().
    std::uint64_t candidates_end() const {
        return m_base + SCAN_CHUNK_BYTES - SCAN_CANDIDATE_BYTES + 1;
    }
    const std::uint8_t* at(std::uint64_t x) const { return m_data + (x - m_base); }

    // The bytes [x, x + count) in place when the current chunk holds them all and the file holds
    // them (no padding among them); empty otherwise.
    std::span<const std::uint8_t> held(std::uint64_t x, std::size_t count) const {
        if (!m_data || x < m_base || x - m_base > m_held || count > m_held - (x - m_base))
            return {};
        return {m_data + (x - m_base), count};
    }

    // Asks the processor to fetch the candidate at `x` into its caches, when the current chunk
    // holds it: a hint that changes no result.
    void prefetch(std::uint64_t x) const {
        if (m_data && x >= m_base && x + SCAN_CANDIDATE_BYTES <= m_base + SCAN_CHUNK_BYTES) {
            __builtin_prefetch(m_data + (x - m_base));
            __builtin_prefetch(m_data + (x - m_base) + SCAN_CANDIDATE_BYTES - 1);
        }
    }

  private:
    void fill(std::uint64_t x) {
        m_base = x;
        std::span<const std::uint8_t> held;
        if (x < m_known_end)
            held = m_stream.view(x, SCAN_CHUNK_BYTES);
        m_held = held.size();
        if (held.size() == SCAN_CHUNK_BYTES) {
            m_data = held.data();
            // The chunk's headers are read a few blocks apart: its pages are mapped in one go.
            m_stream.populate(x, SCAN_CHUNK_BYTES);
            return;
        }
        // A short view marks the end: later chunks past it need no read.
        m_known_end = std::min(m_known_end, x + held.size());
        m_padded.resize(SCAN_CHUNK_BYTES);
        std::copy(held.begin(), held.end(), m_padded.begin());
        std::fill(m_padded.begin() + static_cast<std::ptrdiff_t>(held.size()), m_padded.end(),
                  std::uint8_t{0xFF});
        m_data = m_padded.data();
    }

    DbxStream& m_stream;
    const std::uint8_t* m_data = nullptr;
    HugeTable<std::uint8_t> m_padded; // a whole chunk: from huge pages, a fault or so
    std::uint64_t m_base = 0;
    std::size_t m_held = 0; // bytes of the chunk the file holds
    std::uint64_t m_known_end = UINT64_MAX;
};

// Finds the end of a file whose size the file system does not give, from reads: the smallest
// offset at which a one-byte read returns nothing (an exponential search, then a binary one).
std::uint64_t probe_end(const DbxStream& stream) {
    std::uint8_t byte = 0;
    auto readable = [&](std::uint64_t offset) {
        return stream.read_at(offset, std::span<std::uint8_t>(&byte, 1)) == 1;
    };
    if (!readable(0))
        return 0;
    std::uint64_t low = 0;  // readable
    std::uint64_t high = 1; // first guess of an unreadable offset
    while (high < SCAN_PROBE_LIMIT && readable(high)) {
        low = high;
        high *= 2;
    }
    if (high >= SCAN_PROBE_LIMIT) {
        if (readable(SCAN_PROBE_LIMIT - 1))
            return SCAN_PROBE_LIMIT;
        high = SCAN_PROBE_LIMIT - 1;
    }
    while (high - low > 1) {
        std::uint64_t mid = low + (high - low) / 2;
        (readable(mid) ? low : high) = mid;
    }
    return high;
}

// Offsets of fragments whose successor has not been found yet and lies further on in the file,
// so that a later fragment can find its predecessor without searching the table. Since
// candidates are examined in increasing order, an entry whose next offset is below the current
// candidate can never be matched any more and is dropped. Each entry carries the tag of its
// fragment's chain for the chain observer.
class PendingLinks {
  public:
    struct Entry {
        std::uint32_t next_offset;
        std::int32_t index;
        std::uint32_t tag;
        auto operator<=>(const Entry&) const = default;
    };

    void add(std::uint32_t next_offset, std::int32_t index, std::uint32_t tag) {
        m_heap.push_back({next_offset, index, tag});
        std::push_heap(m_heap.begin(), m_heap.end(), std::greater<>{});
    }

    // The newest fragment whose next offset is `offset` (all such fragments are removed; the
    // others keep their free link for good), or an entry of index -1. Every other entry removed
    // goes to `dropped`.
    template <typename Dropped> Entry take_newest(std::uint64_t offset, Dropped&& dropped) {
        Entry newest{0, -1, 0};
        while (!m_heap.empty() && m_heap.front().next_offset <= offset) {
            const Entry front = m_heap.front();
            std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<>{});
            m_heap.pop_back();
            if (front.next_offset == offset && front.index > newest.index) {
                if (newest.index >= 0)
                    dropped(newest);
                newest = front;
            } else {
                dropped(front);
            }
        }
        return newest;
    }

    // Removes every entry, handing each to `dropped`.
    template <typename Dropped> void drain(Dropped&& dropped) {
        for (const Entry& entry : m_heap)
            dropped(entry);
        m_heap.clear();
    }

  private:
    std::vector<Entry> m_heap; // min-heap on next_offset
};

// Everything the scan keeps for one group besides the handle's table.
struct GroupLinker {
    dbx_scan_group* group = nullptr;
    int number = 0;
    DbxChainObserver* observer = nullptr;
    PendingLinks pending;
    // One bit a fragment, in table order: some fragment's next_index names it. The table leaves
    // it out (a fifth of its size), for the scan alone asks.
    std::vector<std::uint64_t> linked_to;

    bool has_predecessor(std::size_t index) const {
        return (linked_to[index / 64] >> (index % 64) & 1) != 0;
    }
    void set_predecessor(std::size_t index) {
        linked_to[index / 64] |= std::uint64_t{1} << (index % 64);
    }

    // `text`: the fragment's text for the observer.
    void accept(std::uint32_t offset, std::uint32_t next_offset, std::uint32_t length,
                std::span<const std::uint8_t> text) {
        auto& fragments = group->fragments;
        const auto index = static_cast<std::int32_t>(fragments.size());
        // The fragment's bit first: a table that could not grow leaves no fragment without one.
        if (fragments.size() >= linked_to.size() * 64)
            linked_to.push_back(0);
        fragments.push_back({offset, next_offset, length, -1});
        ++group->fragment_count;
        ++group->chain_count;
        dbx_fragment& added = fragments.back();

        // Successor found earlier. Offsets in the table are unique and increasing (file order),
        // so the only record whose offset is `next_offset` is found by a binary search.
        bool joined = false;
        if (next_offset != 0 && next_offset < offset) {
            auto earlier = std::span(fragments).first(fragments.size() - 1);
            auto it = std::lower_bound(
                earlier.begin(), earlier.end(), next_offset,
                [](const dbx_fragment& f, std::uint32_t value) { return f.offset < value; });
            const auto found = static_cast<std::size_t>(it - earlier.begin());
            if (it != earlier.end() && it->offset == next_offset && !has_predecessor(found)) {
                added.next_index = static_cast<std::int32_t>(found);
                set_predecessor(found);
                --group->chain_count;
                joined = true;
            }
        }

        // Predecessor found earlier: the newest record pointing here whose successor is free.
        // Every record pointing forward to a not yet examined offset is in `pending`, and its
        // successor link can only be made here, so `pending` holds exactly the free ones.
        const PendingLinks::Entry previous =
            pending.take_newest(offset, [this](const PendingLinks::Entry& dropped) {
                if (observer)
                    observer->chain_ended(dropped.tag, false);
            });
        std::uint32_t tag = previous.tag;
        if (previous.index >= 0) {
            fragments[static_cast<std::size_t>(previous.index)].next_index = index;
            set_predecessor(static_cast<std::size_t>(index));
            --group->chain_count;
        } else if (observer) {
            tag = observer->chain_begun(number, index);
        }
        if (observer)
            observer->chain_text(tag, text);

        if (next_offset > offset)
            pending.add(next_offset, index, tag);
        else if (observer)
            observer->chain_ended(tag, joined);
    }

    // Ends the chains still waiting for a successor.
    void finish() {
        pending.drain([this](const PendingLinks::Entry& entry) {
            if (observer)
                observer->chain_ended(entry.tag, false);
        });
    }

    void list_chains() {
        group->chains.clear();
        // Made at its size: a table grown by doubling maps fresh memory at every step.
        group->chains.reserve(group->chain_count);
        for (std::size_t i = 0; i < group->fragments.size(); ++i) {
            if (!has_predecessor(i))
                group->chains.push_back(static_cast<std::int32_t>(i));
        }
        assert(group->chains.size() == group->chain_count);
        group->chain_count = static_cast<std::uint32_t>(group->chains.size());
    }
};

// Where the text of the fragment at `offset` lies, as the chain readers take it: a stored
// block's text count of bytes from 0x10, its whole data when the count is unreadable; a
// fragment of deleted mail's 508 data bytes after its offset field.
struct ScanPiece {
    std::uint64_t offset;
    std::size_t length;
};

ScanPiece fragment_piece(int group, std::uint64_t offset, std::uint32_t length) {
    if (group == 1)
        return {offset + DBX_FRAGMENT_DATA, DBX_FRAGMENT_TEXT_BYTES};
    if (length == 0 || length > DBX_BLOCK_TEXT_BYTES)
        return {offset + DBX_BLOCK_DATA, DBX_BLOCK_TEXT_BYTES};
    return {offset + DBX_BLOCK_DATA, length};
}

// Applies the acceptance tests to the five words of the candidate at `x`. `size_limit` is the
// file size the offsets must stay below.
int classify(const std::uint8_t* words, std::uint64_t x, std::uint64_t size_limit,
             std::uint32_t& next_offset, std::uint32_t& length) {
    const std::uint32_t m = load_u32_le(words);
    if (m != x)
        return SCAN_GROUP_NONE;
    const std::uint32_t a = load_u32_le(words + 4);
    const std::uint32_t b = load_u32_le(words + 8);
    const std::uint32_t c = load_u32_le(words + 12);
    const bool c_ok = c < size_limit && c % 4 == 0 && c != x;
    if (!c_ok)
        return SCAN_GROUP_NONE;
    next_offset = c;
    length = b;
    // b is signed in the header; 1..512 as a signed value is 1..512 unsigned. A block whose
    // count is unreadable (0, above 512, or more than 16 bits) is taken all the same: its own
    // offset and its next pointer still place it in its chain, and the text reader takes its
    // whole data (up to the zero fill in a last block) in place of the count.
    if (a == SCAN_BLOCK_DATA_BYTES)
        return 0;
    if (a == SCAN_DELETED_DATA_BYTES && b == SCAN_DELETED_TOTAL_BYTES) {
        const std::uint32_t n = load_u32_le(words + 16);
        if (n < size_limit && n % 4 == 0)
            return 1;
    }
    return SCAN_GROUP_NONE;
}

// The console percentage line.
class ScanConsole {
  public:
    ScanConsole(std::FILE* out, std::uint32_t scan_size) : m_out(out), m_scan_size(scan_size) {}

    void begin(const std::string& path) {
        if (!m_out)
            return;
        std::fprintf(m_out, "------ Scanning %s:   0.0%%", path.c_str());
        std::fflush(m_out);
    }

    void percent(std::uint64_t position) {
        if (!m_out)
            return;
        std::fprintf(m_out, "\b\b\b\b\b\b%5.1f%%",
                     static_cast<double>(position) * 100.0 / static_cast<double>(m_scan_size));
        std::fflush(m_out);
    }

    void finish() {
        if (m_out)
            std::fputs("\b\b\b\b\b\b100.0%\n", m_out);
    }

  private:
    std::FILE* m_out;
    std::uint32_t m_scan_size;
};

} // namespace

std::uint32_t dbx_scan_extent(std::uint64_t size_bytes) {
    // Cutting the size to its low 32 bits would scan only the remainder of a file of 4 GiB or
    // more (nothing at all at exactly 4 GiB); every header the scan can accept lies below 4 GiB.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size_bytes, UINT32_MAX));
}

void dbx_scan(dbx_file* handle, ProgressSink* progress) {
    if (!handle)
        return;
    for (auto& group : handle->scan)
        group = dbx_scan_group{};

    // A file without a size is measured by reading; its measured end then serves both as the
    // extent of the scan and as the limit of the offset tests, so the scan ends at the real end
    // and offsets inside the file pass.
    std::uint64_t size_limit = 0;
    if (handle->size >= 0)
        size_limit = static_cast<std::uint64_t>(handle->size);
    else
        size_limit = probe_end(handle->file);
    const std::uint32_t scan_size = dbx_scan_extent(size_limit);

    ScanConsole console(handle->out.console, scan_size);
    console.begin(handle->path);
    if (progress)
        progress->start(scan_size);

    const std::uint64_t console_step = scan_size / 1000;
    std::uint64_t next_console = console_step; // last reported position 0 + step

    GroupLinker linkers[2];
    for (int g = 0; g < 2; ++g) {
        linkers[g].group = &handle->scan[g];
        linkers[g].number = g;
        linkers[g].observer = handle->chain_observer;
    }
    // A fragment's text that the current chunk does not hold whole is read on its own.
    std::array<std::uint8_t, SCAN_FRAGMENT_BYTES> piece_buffer{};
    // Every accepted fragment takes SCAN_FRAGMENT_BYTES of the file, so no table grows past
    // the extent over that. Room for as many is reserved at once: address space, whose pages
    // become memory only as the table fills, so a table is never copied to grow and holds no
    // more memory than its fragments. Without the room, the table grows as it goes.
    const std::size_t most_fragments = scan_size / SCAN_FRAGMENT_BYTES + 1;
    // The room is backed by huge pages, so that filling it costs a page fault per 2 MiB.
    for (GroupLinker& linker : linkers) {
        try {
            linker.group->fragments.reserve(most_fragments);
            linker.linked_to.reserve(most_fragments / 64 + 1);
        } catch (const std::bad_alloc&) {
        }
    }
    if (handle->chain_observer)
        handle->chain_observer->scan_begun(most_fragments);

    ScanWindow window(handle->file);
    std::uint64_t x = SCAN_FIRST_CANDIDATE;
    bool restart = true; // the first candidate, or the one after a jump
    for (;;) {
        // q, the progress position, lies 16 below a restarted candidate (where its words were
        // read from) and at the candidate otherwise.
        const std::uint64_t q = restart ? x - SCAN_FIRST_CANDIDATE : x;
        if (q >= scan_size)
            break;
        // Looked at once per run of candidates or accepted fragment, so a cancel takes effect
        // within one read window and costs the hot loop nothing.
        if (handle->running && !handle->running->load(std::memory_order_relaxed))
            break;
        if (progress)
            progress->step(SCAN_STEP_TEXT, q + 1);
        if (q >= next_console) {
            console.percent(q);
            next_console = q + console_step;
        }
        if (restart && progress)
            progress->step(SCAN_STEP_TEXT, x + SCAN_RESTART_STEP);

        std::uint32_t next_offset = 0;
        std::uint32_t length = 0;
        const int group = classify(window.candidate(x), x, size_limit, next_offset, length);
        if (group == SCAN_GROUP_NONE) {
            x += SCAN_WORD_STRIDE;
            restart = false;
            // Most candidates fail on the marker alone: run through those of the current chunk
            // with only the per-candidate notifications, and hand the first whose marker names
            // its own offset back to the full test above.
            const std::uint64_t run_end =
                std::min(window.candidates_end(), std::uint64_t{scan_size});
            const std::uint64_t run_start = x;
            while (x < run_end && load_u32_le(window.at(x)) != x)
                x += SCAN_WORD_STRIDE;
            const std::uint64_t run_count = (x - run_start) / SCAN_WORD_STRIDE;
            if (progress && run_count != 0)
                progress->step_run(SCAN_STEP_TEXT, run_start + 1, run_count, SCAN_WORD_STRIDE);
            // The console line as the candidates of the run would have written it one by one.
            for (std::uint64_t c = run_start; c < x;) {
                const std::uint64_t target = std::max(c, next_console);
                const std::uint64_t at =
                    c + (target - c + SCAN_WORD_STRIDE - 1) / SCAN_WORD_STRIDE * SCAN_WORD_STRIDE;
                if (at >= x)
                    break;
                console.percent(at);
                next_console = at + console_step;
                c = at + SCAN_WORD_STRIDE;
            }
            continue;
        }
        std::span<const std::uint8_t> text;
        if (handle->chain_observer) {
            const ScanPiece piece = fragment_piece(group, x, length);
            text = window.held(piece.offset, piece.length);
            if (text.empty()) {
                const std::size_t got = handle->file.read_at(
                    piece.offset, std::span<std::uint8_t>(piece_buffer.data(), piece.length));
                text = std::span<const std::uint8_t>(piece_buffer.data(), got);
            }
        }
        linkers[group].accept(static_cast<std::uint32_t>(x), next_offset, length, text);
        if (progress)
            progress->step(SCAN_STEP_TEXT, x + SCAN_ACCEPT_STEP);
        x += SCAN_FRAGMENT_BYTES;
        restart = true;
        window.prefetch(x + SCAN_PREFETCH_FRAGMENTS * SCAN_FRAGMENT_BYTES);
    }

    console.finish();
    linkers[0].finish();
    linkers[1].finish();
    linkers[0].list_chains();
    linkers[1].list_chains();
    if (progress)
        progress->end();
}

} // namespace quill
