#include "recovery/raw_carve.h"

#include "engine/byte_order.h"
#include "engine/dbx_layout.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace quill {

namespace {

constexpr std::uint64_t BLOCK_BYTES = DBX_BLOCK_BYTES;
constexpr std::uint32_t BLOCK_DATA_SIZE = DBX_BLOCK_TEXT_BYTES;
constexpr std::uint32_t FRAGMENT_DATA_SIZE = DBX_FRAGMENT_TEXT_BYTES;
constexpr std::uint32_t FRAGMENT_TOTAL_SIZE = DBX_FRAGMENT_BYTES;
constexpr std::uint64_t BLOCK_HEADER_BYTES = DBX_BLOCK_DATA;
constexpr std::uint64_t FRAGMENT_HEADER_BYTES = DBX_FRAGMENT_DATA;
constexpr std::size_t MAX_BLOCK_TEXT = DBX_BLOCK_TEXT_BYTES;

// End of [begin, end) less its trailing zero bytes.
std::uint64_t end_before_zero_fill(RawByteSource& source, std::uint64_t begin, std::uint64_t end) {
    std::array<std::uint8_t, MAX_BLOCK_TEXT> data; // only the `got` bytes read are looked at
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, data.size()));
    const std::size_t got = source.read(begin, std::span(data.data(), length));
    std::size_t kept = got;
    // The fill is mostly long: eight bytes a step while whole words of zeros end the data.
    while (kept >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + kept - 8, 8);
        if (word != 0)
            break;
        kept -= 8;
    }
    while (kept > 0 && data[kept - 1] == 0)
        --kept;
    return begin + kept;
}

// A marker no header holds: no block is expected at a place.
constexpr std::uint64_t NO_EXPECTED_MARKER = UINT64_MAX;

// Tests the header bytes `h` (20 bytes, read at `at`) for a block header's form and fills
// `block` from them; false when they are not a header. A damaged text count is accepted where
// the marker is `expected_marker`. The walks go through a block at a time: a block is filled in
// place rather than returned, for a block copied through the stack on its way out stalled the
// processor on every step.
bool fill_block(RawByteSource& source, const std::uint8_t* h, std::uint64_t at,
                std::uint64_t expected_marker, RawBlock& block) {
    const std::uint32_t marker = load_u32_le(h + DBX_BLOCK_SELF);
    const std::uint32_t size = load_u32_le(h + DBX_BLOCK_DATA_SIZE);
    const std::uint32_t count_word = load_u32_le(h + DBX_BLOCK_TEXT_COUNT);
    const std::uint32_t next = load_u32_le(h + DBX_BLOCK_NEXT);
    if (marker % 4 != 0 || next % 4 != 0)
        return false;
    block.at = at;
    block.marker = marker;
    block.next = next;
    block.data_end = std::min(at + BLOCK_BYTES, source.size());
    if (size == BLOCK_DATA_SIZE && (count_word >> 16) == 0) {
        block.fragment = false;
        block.text_begin = at + BLOCK_HEADER_BYTES;
        const std::uint32_t count = count_word & 0xFFFF;
        if (count >= 1 && count <= MAX_BLOCK_TEXT) {
            block.text_end = std::min(block.text_begin + count, block.data_end);
        } else if (marker == expected_marker) {
            block.text_end = next != 0
                                 ? block.data_end
                                 : end_before_zero_fill(source, block.text_begin, block.data_end);
        } else {
            return false;
        }
    } else if (size == FRAGMENT_DATA_SIZE && count_word == FRAGMENT_TOTAL_SIZE) {
        block.fragment = true;
        block.text_begin = at + FRAGMENT_HEADER_BYTES;
        block.text_end = next != 0 ? block.data_end
                                   : end_before_zero_fill(source, block.text_begin, block.data_end);
    } else {
        return false;
    }
    if (block.text_begin > block.data_end)
        return false;
    block.text_end = std::max(block.text_end, block.text_begin);
    return true;
}

// The block whose header lies at `at` into `block`, as raw_block_at; `expected_marker` is
// NO_EXPECTED_MARKER for none.
bool fill_block_at(RawByteSource& source, std::uint64_t at, std::uint64_t expected_marker,
                   RawBlock& block) {
    std::array<std::uint8_t, FRAGMENT_HEADER_BYTES> header;
    const std::uint8_t* bytes = source.peek(at, header.size());
    if (!bytes) {
        if (source.read(at, header) != header.size())
            return false;
        bytes = header.data();
    }
    return fill_block(source, bytes, at, expected_marker, block);
}

// The block `block`'s next pointer names into `next` (another object), as raw_next_block.
bool fill_next_block(RawByteSource& source, const RawBlock& block, RawBlock& next) {
    if (block.next == 0)
        return false;
    const std::int64_t at = static_cast<std::int64_t>(block.next) - block.shift();
    if (at < 0 || static_cast<std::uint64_t>(at) == block.at)
        return false;
    return fill_block_at(source, static_cast<std::uint64_t>(at), block.next, next) &&
           raw_links(block, next);
}

// A run's blocks, walked one after another in two places taken in turn: the next block is
// filled beside the current one, never copied over it.
class BlockWalk {
  public:
    explicit BlockWalk(const RawBlock& first) : m_blocks{first, RawBlock{}} {}
    const RawBlock& current() const { return m_blocks[m_current]; }
    const RawBlock& next() const { return m_blocks[m_current ^ 1]; }
    // Fills next() with the block the current one links to; false when there is none.
    bool find_next(RawByteSource& source) {
        return fill_next_block(source, m_blocks[m_current], m_blocks[m_current ^ 1]);
    }
    void advance() { m_current ^= 1; }

  private:
    RawBlock m_blocks[2];
    unsigned m_current = 0;
};

bool is_blank_line(std::string_view line) {
    return line == "\n" || line == "\r\n";
}

// A header line of a message: a field name (printable characters but ':' and space) and its
// colon, or a folded continuation (blank first, then something not blank). Values may hold
// 8-bit bytes, but no control bytes other than tab and the line break.
bool is_header_line(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return false;
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    if (line[0] == ' ' || line[0] == '\t')
        return line.find_first_not_of(" \t") != std::string_view::npos;
    std::size_t i = 0;
    while (i < line.size() && line[i] > 0x20 && line[i] < 0x7F && line[i] != ':')
        ++i;
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
}

// Text gathered backwards from a hit: `text` in file order, made of pieces each of which maps
// to one contiguous file range.
class BackwardText {
  public:
    struct Piece {
        std::size_t text_begin; // position in `text`
        std::uint64_t file_begin;
    };

    void prepend(const std::uint8_t* bytes, std::size_t length, std::uint64_t file_begin) {
        if (length > 0)
            text.insert(0, reinterpret_cast<const char*>(bytes), length);
        for (Piece& p : pieces)
            p.text_begin += length;
        pieces.insert(pieces.begin(), Piece{0, file_begin});
    }

    // The file offset of text position `at`; a position between two pieces belongs to the later.
    std::uint64_t file_offset(std::size_t at) const {
        for (std::size_t i = pieces.size(); i-- > 0;) {
            if (pieces[i].text_begin <= at)
                return pieces[i].file_begin + (at - pieces[i].text_begin);
        }
        return pieces.empty() ? 0 : pieces.front().file_begin;
    }

    std::string text;
    std::vector<Piece> pieces;
};

// Position after the last '\n' in text[0, before), or npos when there is none.
std::size_t after_last_newline(const std::string& text, std::size_t before) {
    if (before == 0)
        return std::string::npos;
    const std::size_t at = text.rfind('\n', before - 1);
    return at == std::string::npos ? std::string::npos : at + 1;
}

} // namespace

CachedFileSource::CachedFileSource(const DbxStream& file, std::uint64_t size)
    : m_file(file), m_size(size) {}

std::size_t CachedFileSource::read_file(std::uint64_t offset, std::span<std::uint8_t> out) {
    errno = 0;
    const std::size_t got = m_file.read_at(offset, out);
    if (got < out.size() && offset + got < m_size)
        m_failed = true;
    return got;
}

std::size_t CachedFileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (out.empty() || offset >= m_size)
        return 0;
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_size - offset)));
    // A mapped file is its own cache: the bytes are copied straight out of it.
    if (out.size() > RAW_CACHE_BYTES / 2 || !m_file.mapped().empty())
        return read_file(offset, out);
    const bool inside = offset >= m_cache_at && offset + out.size() <= m_cache_at + m_cache_length;
    if (!inside) {
        if (m_cache.size() != RAW_CACHE_BYTES)
            m_cache.resize(RAW_CACHE_BYTES);
        // Walks go forwards mostly and backwards while a header is traced: keep what lies in the
        // direction of travel.
        std::uint64_t from = offset;
        if (offset < m_cache_at && offset + out.size() + RAW_CACHE_BYTES > m_cache_at)
            from =
                offset + out.size() > RAW_CACHE_BYTES ? offset + out.size() - RAW_CACHE_BYTES : 0;
        from -= from % 4096;
        m_cache_at = from;
        m_cache_length = read_file(from, m_cache);
        if (offset + out.size() > m_cache_at + m_cache_length) {
            const std::size_t have =
                offset >= m_cache_at + m_cache_length
                    ? 0
                    : static_cast<std::size_t>(m_cache_at + m_cache_length - offset);
            std::memcpy(out.data(), m_cache.data() + (offset - m_cache_at), have);
            return have;
        }
    }
    std::memcpy(out.data(), m_cache.data() + (offset - m_cache_at), out.size());
    return out.size();
}

std::optional<RawBlock> raw_block_at(RawByteSource& source, std::uint64_t at,
                                     std::optional<std::uint32_t> expected_marker) {
    std::optional<RawBlock> block{std::in_place};
    if (!fill_block_at(source, at, expected_marker ? *expected_marker : NO_EXPECTED_MARKER, *block))
        block.reset();
    return block;
}

std::optional<RawBlock> raw_block_containing(RawByteSource& source, std::uint64_t position) {
    // Candidates are the multiples of 4 in (position - 0x210, position]; their headers lie in
    // [lowest, highest + 20).
    const std::uint64_t highest = position - position % 4;
    const std::uint64_t reach = BLOCK_BYTES - 1;
    const std::uint64_t lowest = position >= reach ? (position - reach + 3) / 4 * 4 : 0;
    std::array<std::uint8_t, BLOCK_BYTES + FRAGMENT_HEADER_BYTES> buffer;
    const auto span_length = static_cast<std::size_t>(highest - lowest + FRAGMENT_HEADER_BYTES);
    const std::uint8_t* bytes = source.peek(lowest, span_length);
    std::size_t got = span_length;
    if (!bytes) {
        got = source.read(lowest, std::span(buffer.data(), span_length));
        bytes = buffer.data();
    }
    for (std::uint64_t at = highest;; at -= 4) {
        const auto index = static_cast<std::size_t>(at - lowest);
        if (index + FRAGMENT_HEADER_BYTES <= got) {
            const std::uint32_t size = load_u32_le(bytes + index + DBX_BLOCK_DATA_SIZE);
            if (size == BLOCK_DATA_SIZE || size == FRAGMENT_DATA_SIZE) {
                // A block that names its own offset is one even where its text count is lost.
                RawBlock block;
                if (fill_block(source, bytes + index, at, at, block) && position < block.data_end)
                    return block;
            }
        }
        if (at < lowest + 4)
            break;
    }
    return std::nullopt;
}

bool raw_links(const RawBlock& before, const RawBlock& after) {
    return before.next != 0 && before.next == after.marker && before.shift() == after.shift() &&
           before.fragment == after.fragment;
}

std::optional<RawBlock> raw_next_block(RawByteSource& source, const RawBlock& block) {
    std::optional<RawBlock> next{std::in_place};
    if (!fill_next_block(source, block, *next))
        next.reset();
    return next;
}

void RawRangeSet::add(std::uint64_t begin, std::uint64_t end) {
    if (end <= begin)
        return;
    if (m_tail_begin != m_tail_end && begin >= m_tail_begin && begin <= m_tail_end) {
        m_tail_end = std::max(m_tail_end, end);
        return;
    }
    merge(m_tail_begin, m_tail_end);
    m_tail_begin = begin;
    m_tail_end = end;
}

void RawRangeSet::merge(std::uint64_t begin, std::uint64_t end) {
    if (end <= begin)
        return;
    auto it = m_ranges.upper_bound(begin);
    if (it != m_ranges.begin()) {
        auto before = std::prev(it);
        if (before->second >= begin) {
            // A run through adjacent blocks extends its range in place.
            if (it == m_ranges.end() || it->first > end) {
                before->second = std::max(end, before->second);
                return;
            }
            begin = before->first;
            end = std::max(end, before->second);
            it = m_ranges.erase(before);
        }
    }
    while (it != m_ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(begin, end);
}

bool RawRangeSet::contains(std::uint64_t position) const {
    if (position >= m_tail_begin && position < m_tail_end)
        return true;
    auto it = m_ranges.upper_bound(position);
    if (it == m_ranges.begin())
        return false;
    return position < std::prev(it)->second;
}

std::size_t RawRangeSet::range_count() const {
    if (m_tail_begin == m_tail_end)
        return m_ranges.size();
    // The map's ranges that the tail touches or overlaps are one with it.
    auto it = m_ranges.upper_bound(m_tail_begin);
    if (it != m_ranges.begin() && std::prev(it)->second >= m_tail_begin)
        --it;
    std::size_t joined = 0;
    for (; it != m_ranges.end() && it->first <= m_tail_end; ++it)
        ++joined;
    return m_ranges.size() - joined + 1;
}

RawMessageStart raw_message_start(RawByteSource& source, std::uint64_t hit, std::uint64_t floor) {
    BackwardText back;
    std::vector<std::uint8_t> bytes;
    RawMessageStart result;
    std::optional<RawBlock> block = raw_block_containing(source, hit);
    // Prepends the text before the current piece; false at the start of the run or of the region.
    std::function<bool()> more;
    std::optional<RawBlock> current;
    if (block && hit >= block->text_begin && hit < block->text_end) {
        result.structured = true;
        current = block;
        bytes.resize(static_cast<std::size_t>(hit - block->text_begin));
        bytes.resize(source.read(block->text_begin, bytes));
        back.prepend(bytes.data(), bytes.size(), block->text_begin);
        more = [&]() {
            if (back.text.size() >= RAW_HEADER_LIMIT || current->at < BLOCK_BYTES)
                return false;
            const std::uint64_t before_at = current->at - BLOCK_BYTES;
            const auto expected =
                static_cast<std::uint32_t>(static_cast<std::int64_t>(before_at) + current->shift());
            auto before = raw_block_at(source, before_at, expected);
            if (!before || !raw_links(*before, *current))
                return false;
            bytes.resize(static_cast<std::size_t>(before->text_end - before->text_begin));
            bytes.resize(source.read(before->text_begin, bytes));
            back.prepend(bytes.data(), bytes.size(), before->text_begin);
            current = before;
            return true;
        };
    } else {
        std::uint64_t low = floor;
        if (block && hit >= block->text_end)
            low = std::max(low, block->text_end); // leftovers in an unused tail stay in the tail
        if (hit > RAW_HEADER_LIMIT)
            low = std::max(low, hit - RAW_HEADER_LIMIT);
        low = std::min(low, hit);
        bytes.resize(static_cast<std::size_t>(hit - low));
        const std::size_t got = source.read(low, bytes);
        bytes.resize(got);
        // A zero byte is not header text: the region starts after the last one.
        std::size_t from = bytes.size();
        while (from > 0 && bytes[from - 1] != 0)
            --from;
        back.prepend(bytes.data() + from, bytes.size() - from, low + from);
        more = [] { return false; };
    }

    // The start of the hit's own line; "Resent-From: " and the like hold the hit inside it.
    std::size_t line_start = after_last_newline(back.text, back.text.size());
    while (line_start == std::string::npos) {
        if (!more()) {
            line_start = 0;
            break;
        }
        line_start = after_last_newline(back.text, back.text.size());
    }
    // Bytes before the hit on its line belong to its field name ("Resent-From: ") only when
    // they could be one; otherwise the header begins at the hit itself.
    const std::size_t hit_at = back.text.size();
    for (std::size_t i = line_start; i < hit_at; ++i) {
        const auto c = static_cast<unsigned char>(back.text[i]);
        if (c <= 0x20 || c >= 0x7F || c == ':') {
            result.start = hit;
            return result;
        }
    }
    // Walk back one line at a time while the line before is header text.
    std::size_t start = line_start;
    for (;;) {
        if (start == 0) {
            const std::size_t before = back.text.size();
            if (!more())
                break;
            start += back.text.size() - before;
        }
        std::size_t previous = after_last_newline(back.text, start - 1);
        bool at_run_start = false;
        while (previous == std::string::npos) {
            const std::size_t before = back.text.size();
            if (!more()) {
                previous = 0;
                at_run_start = true;
                break;
            }
            start += back.text.size() - before;
            previous = after_last_newline(back.text, start - 1);
        }
        const std::string_view line(back.text.data() + previous, start - previous);
        if (is_blank_line(line))
            break;
        // At the first block of a run the message starts with the block's text, whatever it is.
        const bool take = is_header_line(line) || (at_run_start && result.structured);
        if (!take)
            break;
        start = previous;
    }
    // A folded continuation cannot open a header: the message starts at the first field line.
    while (start < line_start && (back.text[start] == ' ' || back.text[start] == '\t')) {
        const std::size_t next_line = back.text.find('\n', start);
        start = next_line == std::string::npos ? line_start : std::min(next_line + 1, line_start);
    }
    result.start = back.pieces.empty() ? hit : back.file_offset(start);
    return result;
}

RawRangeSet raw_run_text(RawByteSource& source, std::uint64_t start,
                         std::optional<dbx_damage>* cut) {
    RawRangeSet text;
    if (cut)
        cut->reset();
    const std::optional<RawBlock> first = raw_block_containing(source, start);
    if (!first || start < first->text_begin || start >= first->text_end)
        return text;
    RawRangeSet visited;
    std::uint64_t from = start;
    // Every block is visited once at most, so the walk ends on every file.
    for (BlockWalk walk(*first);; walk.advance()) {
        const RawBlock& block = walk.current();
        visited.add(block.at, block.at + BLOCK_BYTES);
        text.add(from, block.text_end);
        if (!walk.find_next(source)) {
            // A next pointer that names no block of the run: the message goes on somewhere the
            // run does not reach.
            if (block.next != 0 && cut)
                *cut =
                    dbx_damage{dbx_damage_kind::chain_cut, block.at + DBX_BLOCK_NEXT, block.next};
            break;
        }
        const RawBlock& next = walk.next();
        if (visited.contains(next.at)) {
            if (cut)
                *cut = dbx_damage{dbx_damage_kind::chain_loop, block.at + DBX_BLOCK_NEXT, next.at};
            break;
        }
        // A run through adjacent blocks is one range: the header between two texts joins them.
        if (next.at == block.text_end && block.text_end == block.data_end)
            text.add(block.text_end, next.text_begin);
        from = next.text_begin;
    }
    return text;
}

bool raw_carve(RawByteSource& source, std::uint64_t start, std::uint64_t stop_at,
               std::uint64_t max_bytes, const RawCarveSink& sink) {
    std::array<std::uint8_t, RAW_CARVE_PIECE_BYTES> piece; // only the bytes read are handed on
    std::uint64_t written = 0;
    bool stopped = false;
    // Hands [from, to) to the sink, less zero bytes when `drop_zeros`. False when the carve is
    // over (the sink said stop, the byte budget is spent, or a read failed).
    auto emit = [&](std::uint64_t from, std::uint64_t to, bool drop_zeros) {
        while (from < to && !stopped) {
            auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - from, piece.size()));
            length = static_cast<std::size_t>(std::min<std::uint64_t>(length, max_bytes - written));
            const std::size_t got = source.read(from, std::span(piece.data(), length));
            std::size_t kept = got;
            if (drop_zeros) {
                kept = static_cast<std::size_t>(
                    std::remove(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                                std::uint8_t{0}) -
                    piece.begin());
            }
            if (kept > 0 && !sink(std::span<const std::uint8_t>(piece.data(), kept)))
                stopped = true;
            written += got;
            from += got;
            if (got < length || written >= max_bytes)
                stopped = true;
        }
        return !stopped;
    };

    if (stop_at <= start || max_bytes == 0)
        return !source.failed();
    const std::optional<RawBlock> block = raw_block_containing(source, start);
    if (block && start >= block->text_begin && start < block->text_end) {
        RawRangeSet visited;
        std::uint64_t from = start;
        for (BlockWalk walk(*block);; walk.advance()) {
            const RawBlock& current = walk.current();
            visited.add(current.at, current.at + BLOCK_BYTES);
            std::uint64_t to = current.text_end;
            const bool reaches_next_row = stop_at >= from && stop_at < to;
            if (reaches_next_row)
                to = stop_at;
            if (!emit(from, to, false) || reaches_next_row)
                break;
            if (!walk.find_next(source) || visited.contains(walk.next().at))
                break;
            from = walk.next().text_begin;
        }
    } else if (block && start >= block->text_end) {
        emit(start, std::min(block->data_end, stop_at), true);
    } else {
        emit(start, std::min(stop_at, source.size()), true);
    }
    return !source.failed();
}

} // namespace quill
