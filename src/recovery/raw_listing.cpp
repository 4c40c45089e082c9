#include "engine/dbx_layout.h"
#include "engine/huge_pages.h"
#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/raw_text.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace quill {

namespace {

constexpr std::uint64_t RAW_STEP_INTERVAL = 10000;

// BlockHead: the text of a block that no "From: " starts, yet begins as a message does.
enum class RawPattern { From, To, Subject, Date, MimeVersion, Attachment, BlockHead };

struct HeaderPattern {
    RawPattern pattern;
    std::string_view text;
    std::size_t colon; // position of the ':' in the text
};

// Every pattern holds exactly one ':' and no field name holds one, so each match is found from
// its colon and matches come out in file order.
constexpr HeaderPattern PATTERNS[] = {
    {RawPattern::From, "From: ", 4},
    {RawPattern::To, "To: ", 2},
    {RawPattern::Subject, "Subject: ", 7},
    {RawPattern::Date, "Date: ", 4},
    {RawPattern::MimeVersion, "MIME-Version: ", 12},
    {RawPattern::Attachment, "Content-Disposition: attachment", 19},
};

struct RawMatch {
    std::size_t start = 0; // position in the window
    RawPattern pattern = RawPattern::From;
};

// The longest field name a block head's first line is taken with (RFC 5322 lines are at most
// 78 characters).
constexpr std::size_t HEAD_LINE_REACH = 80;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view MBOX_FROM = "From ";

// The part of the listing's window that the search is in, read from the file a piece at a time
// into one small buffer: the search then finds the bytes in the processor's caches, where bytes
// read into a buffer as large as the window (or looked at through a mapping of the file) would
// come from memory again. The piece is read with a margin on either side, for the patterns and
// block headers around a colon. A part the file no longer holds when it is read (a file cut
// short meanwhile) reads as zero bytes, which no pattern holds.
class WindowBuffer {
  public:
    static constexpr std::size_t PIECE_BYTES = 1u << 20;
    static constexpr std::size_t MARGIN_BYTES = 4096;

    explicit WindowBuffer(const DbxStream& file) : m_file(file) {}

    // Starts the window at `base`, `size` bytes long (what the file holds there).
    void start(std::uint64_t base, std::size_t size) {
        m_base = base;
        m_size = size;
        m_low = m_high = 0;
    }
    std::size_t size() const { return m_size; }
    std::uint64_t base() const { return m_base; }

    // Holds window positions [from, to) and the margins around them (within the window).
    void hold(std::size_t from, std::size_t to) {
        const std::size_t low = from > MARGIN_BYTES ? from - MARGIN_BYTES : 0;
        const std::size_t high = std::min(m_size, to + MARGIN_BYTES);
        if (low >= m_low && high <= m_high)
            return;
        if (m_bytes.size() < high - low)
            m_bytes.resize(high - low);
        const std::span<std::uint8_t> piece(m_bytes.data(), high - low);
        const std::size_t got = m_file.read_at(m_base + low, piece);
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.end(), 0);
        m_low = low;
        m_high = high;
    }
    bool holds(std::size_t at, std::size_t length) const {
        return at >= m_low && at <= m_high && length <= m_high - at;
    }
    // The byte at window position `at`, which the buffer holds.
    const std::uint8_t* at(std::size_t position) const {
        return m_bytes.data() + (position - m_low);
    }

  private:
    const DbxStream& m_file;
    HugeTable<std::uint8_t> m_bytes; // a piece and its margins: over a megabyte
    std::uint64_t m_base = 0;
    std::size_t m_size = 0;
    std::size_t m_low = 0; // window positions the buffer holds: [m_low, m_high)
    std::size_t m_high = 0;
};

// Walks the matches of one window in increasing position.
class MatchCursor {
  public:
    // `window.base()`: the file offset of the window's first byte.
    explicit MatchCursor(WindowBuffer& window)
        : m_buffer(window), m_size(window.size()), m_base(window.base()) {}

    // The next match at or after the cursor, or false at the end of the window.
    bool next(RawMatch& match) {
        while (m_colon_from < m_size) {
            // The window is searched a piece at a time, the piece read just before.
            if (m_colon_from >= m_searched_to) {
                m_searched_to = std::min(m_size, m_colon_from - m_colon_from % SEARCH_PIECE_BYTES +
                                                     SEARCH_PIECE_BYTES);
                m_buffer.hold(m_colon_from, m_searched_to);
            }
            const std::uint8_t* from = m_buffer.at(m_colon_from);
            const void* hit = std::memchr(from, ':', m_searched_to - m_colon_from);
            if (!hit) {
                m_colon_from = m_searched_to;
                continue;
            }
            std::size_t colon = m_colon_from + static_cast<std::size_t>(
                                                   static_cast<const std::uint8_t*>(hit) - from);
            std::size_t start = 0;
            // A block head comes before the patterns of its first line, which the same colon
            // is looked at again for.
            if (block_head(colon, start)) {
                m_colon_from = colon;
                match = {start, RawPattern::BlockHead};
                return true;
            }
            m_colon_from = colon + 1;
            for (const HeaderPattern& spec : PATTERNS) {
                if (colon < spec.colon)
                    continue;
                std::size_t start = colon - spec.colon;
                if (start + spec.text.size() > m_size)
                    continue;
                if (std::memcmp(m_buffer.at(start), spec.text.data(), spec.text.size()) == 0) {
                    match = {start, spec.pattern};
                    return true;
                }
            }
            if (from_across_blocks(colon, start)) {
                match = {start, RawPattern::From};
                return true;
            }
        }
        m_colon_from = m_size;
        return false;
    }

  private:
    // The start of the text of a block that names its own offset (a stored block or a fragment
    // of deleted mail) at `at`, when there is one.
    bool is_text_start(std::size_t at) const {
        for (const std::size_t header :
             {std::size_t{DBX_BLOCK_DATA}, std::size_t{DBX_FRAGMENT_DATA}}) {
            if (at < header || !is_block_header(at - header, header))
                continue;
            const std::uint8_t* p = m_buffer.at(at - header);
            const std::uint64_t marker = static_cast<std::uint64_t>(p[0]) | (p[1] << 8) |
                                         (p[2] << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
            if (marker == m_base + at - header)
                return true;
        }
        return false;
    }

    // A block whose text begins with the line that holds the colon at `colon`, when that line
    // begins as a message does: with a header field ("Received: ..."), an mbox "From " line or
    // a byte-order mark before either. `start` is the first byte of the block's text. Each such
    // block is reported once, at the first colon of its first line.
    bool block_head(std::size_t colon, std::size_t& start) {
        std::size_t lowest = colon > HEAD_LINE_REACH ? colon - HEAD_LINE_REACH : 0;
        // A text that starts before a line feed holds that line feed before the colon, which
        // no field name and no mbox line does: the walk back ends after the last one.
        if (const void* feed = memrchr(m_buffer.at(lowest), '\n', colon - lowest))
            lowest = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) -
                                              m_buffer.at(lowest)) +
                     lowest + 1;
        for (std::size_t at = colon - colon % 4; at >= lowest && at > 0; at -= 4) {
            if (*m_buffer.at(at) == '\n' || *m_buffer.at(at) == '\r')
                break;
            if (at <= m_last_head || !is_text_start(at))
                continue;
            std::string_view line(reinterpret_cast<const char*>(m_buffer.at(at)), colon - at);
            if (line.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK)
                line.remove_prefix(BYTE_ORDER_MARK.size());
            bool field = !line.empty();
            std::size_t name_end = 0;
            while (name_end < line.size() && line[name_end] > 0x20 && line[name_end] < 0x7F)
                ++name_end;
            for (std::size_t i = name_end; i < line.size(); ++i)
                field = field && (line[i] == ' ' || line[i] == '\t');
            field = field && name_end > 0;
            const bool mbox = line.substr(0, MBOX_FROM.size()) == MBOX_FROM &&
                              line.find('\n') == std::string_view::npos;
            // "From: " starts its own message by the pattern above.
            if ((!field && !mbox) || line.substr(0, 5) == "From:")
                return false;
            m_last_head = at;
            start = at;
            return true;
        }
        return false;
    }

    // A block header (16 bytes) or deleted-mail fragment header (20 bytes) at `at`; headers lie
    // at multiples of 4, and the window starts at one.
    bool is_block_header(std::size_t at, std::size_t header_bytes) const {
        if (at % 4 != 0 || at + DBX_FRAGMENT_DATA > m_size)
            return false;
        auto word = [&](std::size_t offset) {
            const std::uint8_t* p = m_buffer.at(at + offset);
            return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16) |
                   (static_cast<std::uint32_t>(p[3]) << 24);
        };
        if (header_bytes == DBX_BLOCK_DATA)
            return word(DBX_BLOCK_DATA_SIZE) == DBX_BLOCK_TEXT_BYTES &&
                   (word(DBX_BLOCK_TEXT_COUNT) >> 16) == 0;
        return word(DBX_BLOCK_DATA_SIZE) == DBX_FRAGMENT_TEXT_BYTES &&
               word(DBX_BLOCK_TEXT_COUNT) == DBX_FRAGMENT_BYTES;
    }

    // A "From: " that the header of the next block of a run cuts in two: its first bytes end one
    // block's text, the rest begin the next block's. The colon at `colon` is its own; `start`
    // is where its "F" lies.
    bool from_across_blocks(std::size_t colon, std::size_t& start) const {
        static constexpr std::string_view FROM = "From: ";
        for (const std::size_t header :
             {std::size_t{DBX_BLOCK_DATA}, std::size_t{DBX_FRAGMENT_DATA}}) {
            // The colon after the header, with the last `k` letters of "From" before it.
            for (std::size_t k = 0; k < 4; ++k) {
                if (colon < header + 4 || colon + 1 >= m_size || *m_buffer.at(colon + 1) != ' ')
                    break;
                const std::size_t at = colon - k - header;
                if (at % 4 != 0 || at < 4 - k)
                    continue;
                if (std::memcmp(m_buffer.at(colon - k), FROM.data() + 4 - k, k) == 0 &&
                    std::memcmp(m_buffer.at(at - (4 - k)), FROM.data(), 4 - k) == 0 &&
                    is_block_header(at, header)) {
                    start = at - (4 - k);
                    return true;
                }
            }
            // "From:" before the header, its blank after it.
            const std::size_t at = colon + 1;
            if (colon >= 4 && at + header < m_size && *m_buffer.at(at + header) == ' ' &&
                std::memcmp(m_buffer.at(colon - 4), FROM.data(), 4) == 0 &&
                is_block_header(at, header)) {
                start = colon - 4;
                return true;
            }
        }
        return false;
    }

    static constexpr std::size_t SEARCH_PIECE_BYTES = WindowBuffer::PIECE_BYTES;

    WindowBuffer& m_buffer;
    std::size_t m_size;
    std::uint64_t m_base;
    std::size_t m_colon_from = 0;
    std::size_t m_last_head = 0; // the last block head reported (0: none; no text starts at 0)
    std::size_t m_searched_to = 0;
};

void note_offset(std::uint64_t& field, std::uint64_t position) {
    if (field == 0)
        field = position;
}

// The listing's window over the file; bytes outside it come from the file through a cache.
class WindowSource final : public RawByteSource {
  public:
    WindowSource(const DbxStream& file, std::uint64_t size) : m_file(file, size) {}

    // The window's bytes that `window` holds are copied from it; the others come from the file.
    void set_window(const WindowBuffer& window) { m_window = &window; }
    std::uint64_t size() const override { return m_file.size(); }
    bool failed() const override { return m_file.failed(); }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (out.empty())
            return 0;
        if (const std::uint8_t* held = peek(offset, out.size())) {
            std::memcpy(out.data(), held, out.size());
            return out.size();
        }
        return m_file.read(offset, out);
    }
    const std::uint8_t* peek(std::uint64_t offset, std::size_t length) override {
        const std::uint64_t base = m_window ? m_window->base() : 0;
        if (m_window && offset >= base && offset - base <= m_window->size() &&
            m_window->holds(static_cast<std::size_t>(offset - base), length))
            return m_window->at(static_cast<std::size_t>(offset - base));
        return nullptr;
    }

  private:
    CachedFileSource m_file;
    const WindowBuffer* m_window = nullptr;
};

// The hit being collected, with the text its message's run of blocks covers. The run is traced
// when the next "From: " asks for it: by then the scan has read the message's bytes, so the
// walk from block to block finds them in the processor's caches instead of waiting for the
// memory at every block.
struct OpenHit {
    raw_hit hit;
    bool structured = false; // the message starts in a recognised block
    std::optional<RawRangeSet> run;
    std::optional<dbx_damage> cut; // where the run ends before the message, once traced

    const RawRangeSet& run_of(RawByteSource& source) {
        if (!run)
            run = raw_run_text(source, hit.start_offset, &cut);
        return *run;
    }
    bool run_contains(RawByteSource& source, std::uint64_t position) {
        return structured && run_of(source).contains(position);
    }
    void complete(MessageListSink& list, RawByteSource& source, std::uint64_t stop_at) {
        if (structured)
            run_of(source);
        complete_raw_hit(list, source, hit, stop_at, cut);
    }
};

// A "From: " at `at`: it belongs to the open message when it lies in its run of blocks (quoted
// or forwarded mail in the body, or a second From line of the header) or when the header it
// stands in begins where the open message begins; otherwise the open hit is complete and a new
// one opens.
void on_from_line(ListingContext& context, RawByteSource& source, std::optional<OpenHit>& open,
                  std::uint64_t at) {
    std::uint64_t floor = 0;
    if (open) {
        if (open->run_contains(source, at))
            return;
        floor = open->hit.from_offset + 6;
    }
    const RawMessageStart start = raw_message_start(source, at, floor);
    if (open) {
        if (start.start <= open->hit.start_offset)
            return;
        open->complete(context.list, source, start.start);
    }
    open.emplace();
    open->hit.start_offset = start.start;
    open->hit.from_offset = at;
    open->structured = start.structured;
}

// The text of a block at `at` begins as a message does, without a "From: " line of its own
// there: unless it continues the open message's run of blocks, it starts a message.
void on_block_head(ListingContext& context, RawByteSource& source, std::optional<OpenHit>& open,
                   std::uint64_t at) {
    if (open && (at <= open->hit.start_offset || open->run_contains(source, at)))
        return;
    if (open)
        open->complete(context.list, source, at);
    open.emplace();
    open->hit.start_offset = at;
    open->hit.from_offset = at;
    open->hit.from_line = false;
    open->structured = true;
}

} // namespace

void raw_listing(ListingContext& context, const std::filesystem::path& path) {
    ProgressOrNull progress(context.progress);
    // Both streams are read rather than mapped: the search goes through every byte once, and
    // bytes copied a piece at a time into a buffer the processor holds are searched several
    // times faster than the same bytes looked at through a mapping of the whole file.
    DbxStream window_source;
    DbxStream text_source;
    if (!window_source.open(path, DbxStream::Access::read) ||
        !text_source.open(path, DbxStream::Access::read))
        return;
    std::int64_t reported_size = window_source.query_size();
    const std::uint64_t length = reported_size < 0 ? 0 : static_cast<std::uint64_t>(reported_size);
    WindowSource source(text_source, length);
    WindowBuffer window(window_source);

    progress->start(static_cast<std::uint32_t>(length));
    context.list.set_views_enabled(false);

    std::optional<OpenHit> open_hit;
    bool cancelled = false;
    for (std::uint64_t w = 1;; ++w) {
        const std::uint64_t base = (w - 1) * RAW_WINDOW_BYTES;
        // Positions past the file's data count as zero bytes, which no pattern holds, so only
        // the bytes the file holds are searched.
        const std::size_t got = base >= length ? 0
                                               : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     RAW_WINDOW_BYTES, length - base));
        window.start(base, got);
        source.set_window(window);

        MatchCursor cursor(window);
        RawMatch match;
        bool have_match = cursor.next(match);
        // Positions are walked from one progress point to the next; the flag is read at each
        // progress point and before each match, so a cancel ends the scan before any further
        // row or notification.
        std::size_t u = 0;
        while (u < RAW_WINDOW_BYTES) {
            const std::uint64_t position = base + u;
            if (!context.running.load(std::memory_order_relaxed)) {
                cancelled = true;
                break;
            }
            if (position % RAW_STEP_INTERVAL == 0)
                progress->step(RAW_LISTING_STEP_TEXT, position);
            const std::uint64_t next_point = (position / RAW_STEP_INTERVAL + 1) * RAW_STEP_INTERVAL;
            const std::size_t segment_end = static_cast<std::size_t>(
                std::min<std::uint64_t>(RAW_WINDOW_BYTES, next_point - base));
            while (have_match && match.start < segment_end) {
                if (!context.running.load(std::memory_order_relaxed)) {
                    cancelled = true;
                    break;
                }
                const std::uint64_t at = base + match.start;
                if (match.pattern == RawPattern::From) {
                    on_from_line(context, source, open_hit, at);
                } else if (match.pattern == RawPattern::BlockHead) {
                    on_block_head(context, source, open_hit, at);
                } else if (open_hit) {
                    raw_hit& hit = open_hit->hit;
                    switch (match.pattern) {
                    case RawPattern::To:
                        note_offset(hit.to_offset, at);
                        break;
                    case RawPattern::Subject:
                        note_offset(hit.subject_offset, at);
                        break;
                    case RawPattern::Date:
                        note_offset(hit.date_offset, at);
                        break;
                    case RawPattern::MimeVersion:
                        note_offset(hit.mime_version_offset, at);
                        break;
                    case RawPattern::Attachment:
                        note_offset(hit.attachment_offset, at);
                        break;
                    case RawPattern::From:
                    case RawPattern::BlockHead:
                        break;
                    }
                }
                have_match = cursor.next(match);
            }
            if (cancelled)
                break;
            u = segment_end;
        }
        if (cancelled || w * RAW_WINDOW_BYTES > length)
            break;
    }
    // The last hit has no following "From: " to complete it; complete it at the end of the
    // scan so the last message of a store is not lost.
    if (!cancelled && open_hit)
        open_hit->complete(context.list, source, length);

    progress->end();
    context.running.store(false);
    context.list.set_views_enabled(true);
}

} // namespace quill
