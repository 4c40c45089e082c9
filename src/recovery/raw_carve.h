#pragma once

#include "engine/dbx_damage.h"
#include "engine/dbx_stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quill {

// The bytes a Raw listing or carve reads: the store file, or the listing's window over it.
class RawByteSource {
  public:
    virtual ~RawByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies the bytes at [offset, offset + out.size()) that lie in the file and returns how
    // many; fewer only at the end of the file or after a read error (then failed() is true).
    virtual std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual bool failed() const = 0;
    // The bytes at [offset, offset + length) where the source holds them all in memory, or null
    // (then read() gives them): the block walks look at many small headers.
    virtual const std::uint8_t* peek(std::uint64_t offset, std::size_t length) {
        (void)offset;
        (void)length;
        return nullptr;
    }
};

// A file read through one cache of RAW_CACHE_BYTES; larger reads, and every read of a mapped
// file, go straight to the file.
class CachedFileSource final : public RawByteSource {
  public:
    static constexpr std::size_t RAW_CACHE_BYTES = 64 * 1024;

    CachedFileSource(const DbxStream& file, std::uint64_t size);
    std::uint64_t size() const override { return m_size; }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool failed() const override { return m_failed; }

  private:
    std::size_t read_file(std::uint64_t offset, std::span<std::uint8_t> out);

    const DbxStream& m_file;
    std::uint64_t m_size;
    std::vector<std::uint8_t> m_cache;
    std::uint64_t m_cache_at = 0;
    std::size_t m_cache_length = 0;
    bool m_failed = false;
};

// One block of message text recognised by its header: an ordinary block (16-byte header: a
// marker, 0x200, the text count, zero, the next block) or a fragment of deleted mail (20-byte
// header: a marker, 508, 528, the next fragment, a file offset). The marker is the block's own
// offset, or that offset plus one constant in compaction residue; next pointers carry the same
// constant.
struct RawBlock {
    std::uint64_t at = 0;         // where the header lies
    std::uint64_t text_begin = 0; // after the header
    std::uint64_t text_end = 0;   // end of the block's text; the rest up to data_end is unused
    std::uint64_t data_end = 0;   // end of the block (0x210 bytes after its header)
    std::uint32_t marker = 0;
    std::uint32_t next = 0; // 0 in the last block of a run
    bool fragment = false;

    std::int64_t shift() const {
        return static_cast<std::int64_t>(marker) - static_cast<std::int64_t>(at);
    }
};

// The block whose header lies at `at`, if its form is that of a block header. A header whose
// text count is damaged (0 or above 512) is taken only when its marker is `expected_marker`
// (the marker a linked block's next pointer promises); its text then runs to the end of its
// data, less the zero fill of a last block.
std::optional<RawBlock> raw_block_at(RawByteSource& source, std::uint64_t at,
                                     std::optional<std::uint32_t> expected_marker = std::nullopt);

// The block whose 0x210 bytes hold `position` (headers lie at multiples of 4), nearest first. A
// header whose marker is its own offset is taken also where its text count is damaged.
std::optional<RawBlock> raw_block_containing(RawByteSource& source, std::uint64_t position);

// The block `block`'s next pointer names (directly, or with the residue's constant shift).
std::optional<RawBlock> raw_next_block(RawByteSource& source, const RawBlock& block);

// True when `before`'s next pointer names `after`.
bool raw_links(const RawBlock& before, const RawBlock& after);

// File ranges [begin, end), kept sorted and merged; for the blocks a run has visited and the
// text a message covers.
class RawRangeSet {
  public:
    void add(std::uint64_t begin, std::uint64_t end);
    bool contains(std::uint64_t position) const;
    bool empty() const { return m_ranges.empty() && m_tail_begin == m_tail_end; }
    std::size_t range_count() const;

  private:
    void merge(std::uint64_t begin, std::uint64_t end);

    std::map<std::uint64_t, std::uint64_t> m_ranges; // begin -> end
    // The range added last, kept out of the map while the ranges added go on from within it (a
    // run through its blocks mostly does): growing it takes no search. It may touch or overlap
    // ranges of the map; the set is the union of both.
    std::uint64_t m_tail_begin = 0;
    std::uint64_t m_tail_end = 0;
};

// Where a Raw message begins, found from the position of one of its header lines.
struct RawMessageStart {
    std::uint64_t start = 0;
    bool structured = false; // the hit lies in the text of a recognised block
};

// Walks back from `hit` over the header lines before it (field lines and their folded
// continuations) to the message's first line. In a recognised block the walk crosses into the
// block before only when that block links to this one; otherwise the message starts at this
// block's text start. Without structure it stops at a blank line, a zero byte, a line that is
// not header text or at `floor` (where the previous message's region ends). The walk reads at
// most RAW_HEADER_LIMIT bytes.
RawMessageStart raw_message_start(RawByteSource& source, std::uint64_t hit, std::uint64_t floor);

// The text ranges of the run of blocks that begins at `start` (empty when `start` lies in no
// block's text), for telling whether a later hit belongs to this message. Where the run ends
// before its message does (its last block names a next block that is not there, or one it has
// visited), `cut` (when given) receives that damage.
RawRangeSet raw_run_text(RawByteSource& source, std::uint64_t start,
                         std::optional<dbx_damage>* cut = nullptr);

inline constexpr std::size_t RAW_HEADER_LIMIT = 64 * 1024;
// The largest piece the carve hands to its sink.
inline constexpr std::size_t RAW_CARVE_PIECE_BYTES = 4096;

// Receives the carved text piece by piece, in order; returns false to stop the carve.
using RawCarveSink = std::function<bool(std::span<const std::uint8_t>)>;

// Cuts the message that begins at `start` out of the file: in a recognised block it takes the
// text of each block of the run in chain order (headers, unused tails and the zero fill of
// deleted fragments left out, every other byte kept) up to the end of the run; elsewhere it
// takes the bytes up to `stop_at` as they are, less zero bytes (a start in a block's unused tail
// ends with that tail). The carve stops where it reaches `stop_at` (the next row's start) and
// after `max_bytes` bytes. Pieces are at most RAW_CARVE_PIECE_BYTES, so memory stays small for
// a message of any length. False on a read error.
bool raw_carve(RawByteSource& source, std::uint64_t start, std::uint64_t stop_at,
               std::uint64_t max_bytes, const RawCarveSink& sink);

} // namespace quill
