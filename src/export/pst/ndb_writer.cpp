/*
 * Writes the node and block database of a store file in one forward pass. Each block goes at the
 * end of the file, past the map pages and never into the next allocation range, through a memory
 * buffer flushed in file order. Its B-tree entry goes to a scratch file in number order, and nodes
 * given to set_node are kept until finish(). finish() must come last: it writes the node and block
 * B-tree pages and flushes, then writes the map pages over the zeros left for them, sizes the file
 * and writes the header at offset 0, which names both roots.
 */
#include "export/pst/ndb_writer.h"

#include "engine/fd_write.h"
#include "export/pst/pst_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quill::pst {

using namespace layout;

namespace {

// The buffer is written out once it holds this many bytes (4 MiB).
constexpr std::size_t FLUSH_BYTES = 4u << 20;

// Smallest multiple of align at or above v: round_up(100, 64) is 163 / 64 * 64 = 128.
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t align) {
    return (v + align - 1) / align * align;
}

// The map pages at the start of allocation range k, in file order: AMap, then PMap, FMap and
// FPMap where the range carries one.
struct RangePages {
    bool pmap = false;
    bool fmap = false;
    bool fpmap = false;
    // The AMap always, plus one page for each other map present; a range with a PMap and an FMap
    // reserves 3 pages.
    std::uint64_t count() const { return 1 + pmap + fmap + fpmap; }
};

// Range 0 always carries a PMap, since 0 is a multiple of PMAP_EVERY_AMAPS; FMaps and FPMaps start
// at their own first range and recur at their own interval.
RangePages range_pages(std::uint64_t k) {
    RangePages p;
    p.pmap = k % PMAP_EVERY_AMAPS == 0;
    p.fmap = k >= FMAP_FIRST_AMAP && (k - FMAP_FIRST_AMAP) % FMAP_EVERY_AMAPS == 0;
    p.fpmap = k >= FPMAP_FIRST_AMAP && (k - FPMAP_FIRST_AMAP) % FPMAP_EVERY_AMAPS == 0;
    return p;
}

// Range 0 starts at AMAP_FIRST, just past the header that finish() writes, and each later range
// starts AMAP_RANGE bytes after the one before.
std::uint64_t range_start(std::uint64_t k) {
    return AMAP_FIRST + k * AMAP_RANGE;
}

// Little-endian, the eight bytes from `at`, which the caller makes sure exist.
std::uint64_t read_u64(const std::string& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

// Data plus trailer, rounded up to BLOCK_ALIGN; write_maps uses the same sum to mark the slots a
// block covers.
std::uint64_t block_alloc_size(std::size_t cb) {
    return round_up(cb + BLOCK_TRAILER_SIZE, BLOCK_ALIGN);
}

} // namespace

NdbWriter::NdbWriter(int fd, std::unique_ptr<SpillFile> blocks)
    : m_fd(fd), m_blocks(std::move(blocks)) {
    // Initial capacity only: a block appended before the size check, or any padding, can take the
    // buffer past it.
    m_buffer.reserve(FLUSH_BYTES + 16384);
}

void NdbWriter::pwrite_all(std::string_view bytes, std::uint64_t offset) {
    if (!quill::pwrite_all(m_fd, bytes, offset))
        throw PstIoFailure(std::string("cannot write the store: ") + std::strerror(errno));
}

void NdbWriter::flush() {
    if (m_buffer.empty())
        return;
    // The buffer holds the bytes from m_buffer_start onward with no gap, so one positional write
    // places all of it.
    pwrite_all(m_buffer, m_buffer_start);
    m_buffer_start += m_buffer.size();
    m_buffer.clear();
}

// Zeros keep the buffer contiguous up to `offset`. Zeros laid over map pages are flushed with the
// rest and replaced later by write_maps. m_eof only grows.
void NdbWriter::pad_to(std::uint64_t offset) {
    const std::uint64_t at = m_buffer_start + m_buffer.size();
    if (offset > at)
        m_buffer.append(static_cast<std::size_t>(offset - at), '\0');
    m_eof = std::max(m_eof, offset);
}

// Finds room for `size` bytes at the end of the file that neither covers a map page nor
// crosses into the next allocation range; skipped bytes stay unallocated.
std::uint64_t NdbWriter::allocate(std::uint64_t size, std::uint64_t align) {
    // If m_eof falls within range k's map pages, pad to their end and retry. If the block would
    // then end past range k+1's start, pad to that start, and the next try skips range k+1's map
    // pages too. The first offset that fits is returned, with m_eof moved up to it.
    for (;;) {
        const std::uint64_t at = round_up(m_eof, align);
        const std::uint64_t k = (at - AMAP_FIRST) / AMAP_RANGE;
        const std::uint64_t reserved_end = range_start(k) + range_pages(k).count() * PAGE_SIZE;
        if (at < reserved_end) {
            pad_to(reserved_end);
            continue;
        }
        if (at + size > range_start(k + 1)) {
            pad_to(range_start(k + 1));
            continue;
        }
        pad_to(at);
        return at;
    }
}

std::uint64_t NdbWriter::write_block(std::string_view data, bool internal) {
    if (data.size() > BLOCK_MAX_DATA)
        throw PstFailure("block too large");
    // Numbers rise by BID_STEP per block in write order; the internal flag is set here for
    // XBLOCKs, XXBLOCKs and subnode blocks.
    const std::uint64_t bid = m_next_bid | (internal ? BID_INTERNAL : 0);
    m_next_bid += BID_STEP;
    const std::uint64_t size = block_alloc_size(data.size());
    // allocate has padded the buffer up to ib, so the appends below land at ib.
    const std::uint64_t ib = allocate(size, BLOCK_ALIGN);
    m_buffer.append(data);
    // Zeros between data and trailer, so the trailer fills the last BLOCK_TRAILER_SIZE bytes of
    // the aligned allocation.
    m_buffer.append(static_cast<std::size_t>(size - data.size() - BLOCK_TRAILER_SIZE), '\0');
    std::string trailer(BLOCK_TRAILER_SIZE, '\0');
    put_u16(trailer, 0, static_cast<std::uint16_t>(data.size()));
    // The signature depends on both offset and number, so it can be made only after allocate has
    // placed the block.
    put_u16(trailer, 2, pst_signature(ib, bid));
    put_u32(trailer, 4, pst_crc(data));
    put_u64(trailer, 8, bid);
    m_buffer.append(trailer);
    m_eof = ib + size;
    // The block's B-tree entry is its number, offset, data size, reference count and four zero
    // bytes. Entries reach the scratch file in number order, which is also offset order because
    // offsets only grow; drop_blocks and write_maps both rely on this.
    std::string entry;
    append_u64(entry, bid);
    append_u64(entry, ib);
    append_u16(entry, static_cast<std::uint16_t>(data.size()));
    append_u16(entry, 1); // one reference: the node or tree that names the block
    append_u32(entry, 0);
    m_blocks->append(entry);
    if (m_buffer.size() >= FLUSH_BYTES)
        flush();
    return bid;
}

// An XBLOCK over data blocks [first, end) (level 1), or an XXBLOCK over XBLOCKs (level 2).
std::uint64_t NdbWriter::write_tree_level(const std::vector<BlockRef>& blocks, std::size_t first,
                                          std::size_t end, int level) {
    if (end - first > XBLOCK_MAX_ENTRIES)
        throw PstFailure("data stream too large");
    // Bytes of data under this block, which must fit the 32-bit field; at level 2 the refs are
    // XBLOCKs, whose sizes are their own totals.
    std::uint64_t total = 0;
    for (std::size_t i = first; i < end; ++i)
        total += blocks[i].size;
    if (total > 0xFFFFFFFFu)
        throw PstFailure("data stream too large");
    // Type, level, entry count and byte total, then one block number per entry.
    std::string block;
    append_u8(block, BTYPE_DATA_TREE);
    append_u8(block, static_cast<std::uint8_t>(level));
    append_u16(block, static_cast<std::uint16_t>(end - first));
    append_u32(block, static_cast<std::uint32_t>(total));
    for (std::size_t i = first; i < end; ++i)
        append_u64(block, blocks[i].bid);
    return write_block(block, true);
}

// No blocks gives 0 and writes nothing, and one block is named directly. Up to XBLOCK_MAX_ENTRIES
// blocks get one XBLOCK; more are cut into XBLOCKs of that many under one XXBLOCK. With M for the
// maximum, M + 1 blocks make XBLOCKs of M and of 1 under one XXBLOCK. More than M × M blocks make
// the level-2 call throw.
std::uint64_t NdbWriter::write_tree(const std::vector<BlockRef>& blocks) {
    if (blocks.empty())
        return 0;
    if (blocks.size() == 1)
        return blocks.front().bid;
    if (blocks.size() <= XBLOCK_MAX_ENTRIES)
        return write_tree_level(blocks, 0, blocks.size(), 1);
    std::vector<BlockRef> xblocks;
    for (std::size_t i = 0; i < blocks.size(); i += XBLOCK_MAX_ENTRIES) {
        const std::size_t end = std::min(blocks.size(), i + XBLOCK_MAX_ENTRIES);
        std::uint64_t part = 0;
        for (std::size_t j = i; j < end; ++j)
            part += blocks[j].size;
        const std::uint64_t bid = write_tree_level(blocks, i, end, 1);
        // `part` fits 32 bits here, as write_tree_level has just thrown for any larger total.
        xblocks.push_back({bid, static_cast<std::uint32_t>(part)});
    }
    return write_tree_level(xblocks, 0, xblocks.size(), 2);
}

// An empty stream writes nothing and gives 0. Otherwise the data is cut into chunks of
// BLOCK_MAX_DATA, the last one shorter: 2.5 × BLOCK_MAX_DATA bytes make three data blocks under
// one XBLOCK.
std::uint64_t NdbWriter::write_data(std::string_view data) {
    if (data.empty())
        return 0;
    if (data.size() > 0xFFFFFFFFu)
        throw PstFailure("data stream too large");
    std::vector<BlockRef> blocks;
    for (std::size_t at = 0; at < data.size(); at += BLOCK_MAX_DATA)
        blocks.push_back(write_data_block(data.substr(at, BLOCK_MAX_DATA)));
    return write_tree(blocks);
}

std::uint64_t NdbWriter::write_subnodes(std::vector<SubnodeEntry> entries) {
    if (entries.empty())
        return 0;
    // Leaves, and the first ids the level above keys them by, come out in ascending node id order.
    std::sort(entries.begin(), entries.end(),
              [](const SubnodeEntry& a, const SubnodeEntry& b) { return a.nid < b.nid; });
    // A leaf (level 0) is type, level, count and four zero bytes, then node id, data block and
    // subnode block for each entry.
    auto leaf = [this](auto first, auto last) {
        std::string block;
        append_u8(block, BTYPE_SUBNODE_TREE);
        append_u8(block, 0);
        append_u16(block, static_cast<std::uint16_t>(last - first));
        append_u32(block, 0);
        for (auto it = first; it != last; ++it) {
            append_u64(block, it->nid);
            append_u64(block, it->bid_data);
            append_u64(block, it->bid_sub);
        }
        return write_block(block, true);
    };
    if (entries.size() <= SLBLOCK_MAX_ENTRIES)
        return leaf(entries.begin(), entries.end());
    // At most two levels: one branch over up to SIBLOCK_MAX_ENTRIES leaves.
    if (entries.size() > SLBLOCK_MAX_ENTRIES * SIBLOCK_MAX_ENTRIES)
        throw PstFailure("too many subnodes");
    std::string block;
    append_u8(block, BTYPE_SUBNODE_TREE);
    append_u8(block, 1);
    // Leaves, rounded up: SLBLOCK_MAX_ENTRIES + 1 entries make 2.
    append_u16(block, static_cast<std::uint16_t>((entries.size() + SLBLOCK_MAX_ENTRIES - 1) /
                                                 SLBLOCK_MAX_ENTRIES));
    append_u32(block, 0);
    for (std::size_t i = 0; i < entries.size(); i += SLBLOCK_MAX_ENTRIES) {
        const std::size_t end = std::min(entries.size(), i + SLBLOCK_MAX_ENTRIES);
        const std::uint64_t bid = leaf(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                       entries.begin() + static_cast<std::ptrdiff_t>(end));
        // Each leaf is keyed by its first node id; leaves are written before the branch, so they
        // get lower numbers.
        append_u64(block, entries[i].nid);
        append_u64(block, bid);
    }
    return write_block(block, true);
}

void NdbWriter::set_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub,
                         std::uint32_t parent) {
    // A later call for the same nid replaces the earlier entry.
    m_nodes[nid] = {bid_data, bid_sub, parent};
}

void NdbWriter::remove_node(std::uint32_t nid) {
    m_nodes.erase(nid);
}

// Blocks are numbered from BID_STEP up in steps of BID_STEP (the internal flag aside), so the
// entry of a block sits at its number's place in the scratch file.
void NdbWriter::drop_blocks(std::uint64_t first_bid, std::uint64_t end_bid) {
    // The entry's index comes from the block number: BID_STEP gives 0 and 3 × BID_STEP gives 2.
    // The end is clamped at m_next_bid, so no entry past the last one written is touched.
    const std::uint64_t first = first_bid / BID_STEP - 1;
    const std::uint64_t end = std::min(end_bid, m_next_bid) / BID_STEP - 1;
    // Zeros go out 4096 entries at a time. A zero number marks an entry dropped: write_maps leaves
    // its slots free and finish() leaves it out of the block B-tree, though its bytes stay in the
    // file.
    constexpr std::uint64_t STEP = 4096;
    for (std::uint64_t i = first; i < end; i += STEP) {
        const std::uint64_t n = std::min(STEP, end - i);
        m_blocks->overwrite(i * BBT_LEAF_ENTRY_SIZE,
                            std::string(static_cast<std::size_t>(n * BBT_LEAF_ENTRY_SIZE), '\0'));
    }
}

std::string NdbWriter::make_page(std::string data, std::uint8_t ptype, std::uint64_t ib,
                                 std::uint64_t bid, bool signed_page) {
    data.resize(PAGE_SIZE, '\0');
    put_u8(data, PAGE_TYPE, ptype);
    put_u8(data, PAGE_TYPE_REPEAT, ptype);
    // Map pages pass false and get signature 0; B-tree pages are signed from their offset and
    // number.
    put_u16(data, PAGE_SIG, signed_page ? pst_signature(ib, bid) : 0);
    put_u32(data, PAGE_CRC, pst_crc(std::string_view(data).substr(0, PAGE_DATA_SIZE)));
    put_u64(data, PAGE_BID, bid);
    return data;
}

// Pages are filled in order and each level above holds the first key, bid and offset of the
// pages below; only those upper entries are kept in memory.
NdbWriter::PageRef NdbWriter::write_btree(std::uint8_t ptype, std::size_t entry_size,
                                          const std::function<bool(std::string&)>& next_entry) {
    std::string upper;
    std::size_t upper_at = 0;
    std::function<bool(std::string&)> next = next_entry;
    for (std::uint8_t level = 0;; ++level) {
        const std::size_t per_page = BT_ENTRIES_SIZE / entry_size;
        std::string below;
        std::size_t pages = 0;
        PageRef last{};
        std::string entry;
        // `more` runs one entry ahead; the entry already drawn opens the next page.
        bool more = next(entry);
        do {
            std::string page;
            while (more && page.size() / entry_size < per_page) {
                page += entry;
                more = next(entry);
            }
            const std::size_t count = page.size() / entry_size;
            // The page's key is the first eight bytes of its first entry; node and block entries
            // both begin with their key.
            const std::uint64_t key = count > 0 ? read_u64(page, 0) : 0;
            page.resize(BT_ENTRIES_SIZE + 8, '\0');
            put_u8(page, BT_COUNT, static_cast<std::uint8_t>(count));
            put_u8(page, BT_COUNT_MAX, static_cast<std::uint8_t>(per_page));
            put_u8(page, BT_ENTRY_SIZE, static_cast<std::uint8_t>(entry_size));
            put_u8(page, BT_LEVEL, level);
            // allocate keeps the page off the map pages and inside one range.
            const std::uint64_t ib = allocate(PAGE_SIZE, PAGE_SIZE);
            // Pages take numbers from their own counter, apart from blocks.
            const std::uint64_t bid = m_next_page_bid++;
            m_buffer.append(make_page(std::move(page), ptype, ib, bid, true));
            m_eof = ib + PAGE_SIZE;
            if (m_buffer.size() >= FLUSH_BYTES)
                flush();
            // Kept in offset order, for write_maps to mark.
            m_pages.emplace_back(ib, bid);
            last = {key, bid, ib};
            append_u64(below, key);
            append_u64(below, bid);
            append_u64(below, ib);
            ++pages;
        } while (more);
        // The level that fits in one page is the root; no entries at all still give one empty root
        // page with key 0.
        if (pages == 1)
            return last;
        // The pages just written become the entries of the next level, read from `upper` by
        // reference through the lambda below.
        upper = std::move(below);
        upper_at = 0;
        entry_size = BT_BRANCH_ENTRY_SIZE;
        next = [&upper, &upper_at](std::string& out) {
            if (upper_at >= upper.size())
                return false;
            out.assign(upper, upper_at, BT_BRANCH_ENTRY_SIZE);
            upper_at += BT_BRANCH_ENTRY_SIZE;
            return true;
        };
    }
}

// One pass over the ranges in file order writes the AMap, PMap and FPMap pages from the blocks
// (in the scratch file, ascending offsets) and the B-tree pages; a second pass the FMap pages,
// which hold the longest free run of the ranges after them.
void NdbWriter::write_maps(std::uint64_t& amap_last, std::uint64_t& amap_free) {
    // Enough ranges to cover m_eof, and at least one: an m_eof one byte past range 0's end gives
    // 2.
    const std::uint64_t ranges =
        std::max<std::uint64_t>(1, (m_eof - AMAP_FIRST + AMAP_RANGE - 1) / AMAP_RANGE);
    // One bit per AMAP_SLOT bytes, the highest bit of each byte first.
    const std::uint64_t slots_per_range = PAGE_DATA_SIZE * 8;
    std::vector<std::uint8_t> longest(static_cast<std::size_t>(ranges), 0);
    const std::uint64_t block_count = m_blocks->size() / BBT_LEAF_ENTRY_SIZE;
    std::uint64_t next_block = 0;
    std::size_t next_page = 0;
    std::string entry;
    amap_free = 0;
    for (std::uint64_t k = 0; k < ranges; ++k) {
        const std::uint64_t start = range_start(k);
        const std::uint64_t end = range_start(k + 1);
        std::string bits(PAGE_DATA_SIZE, '\0');
        // Marks every slot the bytes touch, clamped to the range: 1.5 × AMAP_SLOT bytes at start +
        // 3 × AMAP_SLOT mark slots 3 and 4.
        auto mark = [&](std::uint64_t ib, std::uint64_t size) {
            const std::uint64_t first = (ib - start) / AMAP_SLOT;
            const std::uint64_t last =
                std::min(slots_per_range, (ib + size - start + AMAP_SLOT - 1) / AMAP_SLOT);
            for (std::uint64_t s = first; s < last; ++s)
                bits[static_cast<std::size_t>(s / 8)] = static_cast<char>(
                    static_cast<std::uint8_t>(bits[static_cast<std::size_t>(s / 8)]) |
                    (0x80u >> (s % 8)));
        };
        mark(start, range_pages(k).count() * PAGE_SIZE);
        // Blocks never cross a range's end, nor do pages: each one lies in the range of its
        // first byte.
        for (; next_block < block_count; ++next_block) {
            m_blocks->read(next_block * BBT_LEAF_ENTRY_SIZE, BBT_LEAF_ENTRY_SIZE, entry);
            if (read_u64(entry, 0) == 0)
                continue; // dropped
            const std::uint64_t ib = read_u64(entry, 8);
            // Entries come in offset order, so the first one past this range ends its blocks and
            // next_block keeps it for the next range.
            if (ib >= end)
                break;
            // The data size write_block stored at bytes 16 and 17, turned back into the allocated
            // size.
            const std::uint64_t cb =
                static_cast<std::uint8_t>(entry[16]) |
                static_cast<std::uint64_t>(static_cast<std::uint8_t>(entry[17])) << 8;
            mark(ib, block_alloc_size(static_cast<std::size_t>(cb)));
        }
        for (; next_page < m_pages.size() && m_pages[next_page].first < end; ++next_page)
            mark(m_pages[next_page].first, PAGE_SIZE);

        // Longest run of free slots, for the FMap pages.
        std::uint64_t run = 0;
        std::uint64_t best = 0;
        // Every free slot adds to amap_free; best, the longest run of free slots, is capped at 255
        // to fit its byte.
        for (std::uint64_t s = 0; s < slots_per_range; ++s) {
            if (static_cast<std::uint8_t>(bits[static_cast<std::size_t>(s / 8)]) &
                (0x80u >> (s % 8))) {
                run = 0;
            } else {
                ++run;
                ++amap_free;
                best = std::max(best, run);
            }
        }
        longest[static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(best, 0xFF));

        const RangePages pages = range_pages(k);
        std::uint64_t ib = start;
        // Map pages go to their fixed offsets with pwrite, over the zeros flushed there, unsigned
        // and with their offset as number.
        pwrite_all(make_page(std::move(bits), PTYPE_AMAP, ib, ib, false), ib);
        ib += PAGE_SIZE;
        if (pages.pmap) {
            // Page maps are no longer kept: every page reads as allocated.
            pwrite_all(make_page(std::string(PAGE_DATA_SIZE, '\xFF'), PTYPE_PMAP, ib, ib, false),
                       ib);
            ib += PAGE_SIZE;
        }
        // The FMap waits for the second pass, since it holds values of later ranges.
        if (pages.fmap)
            ib += PAGE_SIZE; // written below
        if (pages.fpmap)
            pwrite_all(make_page(std::string(PAGE_DATA_SIZE, '\xFF'), PTYPE_FPMAP, ib, ib, false),
                       ib);
    }
    // Free slots turned into free bytes.
    amap_free *= AMAP_SLOT;

    for (std::uint64_t k = 0; k < ranges; ++k) {
        const RangePages pages = range_pages(k);
        if (!pages.fmap)
            continue;
        // The FMap comes after the AMap and, where present, the PMap.
        const std::uint64_t ib = range_start(k) + (1 + pages.pmap) * PAGE_SIZE;
        std::string fmap(PAGE_DATA_SIZE, '\0');
        // Byte j holds the longest free run of range k + j; bytes past the last range stay 0.
        for (std::uint64_t j = 0; j < PAGE_DATA_SIZE && k + j < ranges; ++j)
            put_u8(fmap, static_cast<std::size_t>(j), longest[static_cast<std::size_t>(k + j)]);
        pwrite_all(make_page(std::move(fmap), PTYPE_FMAP, ib, ib, false), ib);
    }
    // The last range's AMap; the file then runs to that range's end.
    amap_last = range_start(ranges - 1);
    m_eof = range_start(ranges);
}

void NdbWriter::finish(const std::array<std::uint32_t, NID_TYPE_COUNT>& next_nid_index,
                       const NodeSource& more_nodes) {
    // The nodes set here and those of `more_nodes`, merged in node id order.
    auto kept = m_nodes.begin();
    NodeEntry more;
    // An empty more_nodes adds nothing. Each call fills `more` with the next node or returns
    // false, and the merge needs it to yield ascending ids.
    bool have_more = more_nodes && more_nodes(more);
    const PageRef nbt_root = write_btree(PTYPE_NBT, NBT_LEAF_ENTRY_SIZE, [&](std::string& out) {
        NodeEntry node;
        // The smaller id goes first; on a tie the node from more_nodes is taken.
        if (kept != m_nodes.end() && (!have_more || kept->first < more.nid)) {
            node = {kept->first, kept->second.bid_data, kept->second.bid_sub, kept->second.parent};
            ++kept;
        } else if (have_more) {
            node = more;
            have_more = more_nodes(more);
        } else {
            return false;
        }
        out.clear();
        // Node id, data block, subnode block, parent, four zero bytes.
        append_u64(out, node.nid);
        append_u64(out, node.bid_data);
        append_u64(out, node.bid_sub);
        append_u32(out, node.parent);
        append_u32(out, 0);
        return true;
    });
    const std::uint64_t block_count = m_blocks->size() / BBT_LEAF_ENTRY_SIZE;
    std::uint64_t next_block = 0;
    // Entries are read back in number order, skipping dropped ones, so the leaves come sorted by
    // number.
    const PageRef bbt_root = write_btree(PTYPE_BBT, BBT_LEAF_ENTRY_SIZE, [&](std::string& out) {
        while (next_block < block_count) {
            m_blocks->read(next_block++ * BBT_LEAF_ENTRY_SIZE, BBT_LEAF_ENTRY_SIZE, out);
            if (read_u64(out, 0) != 0)
                return true;
        }
        return false;
    });
    // The trees are written and flushed before the maps, so their pages are in m_pages and the
    // zeros buffered over map pages are already on disk when write_maps writes those pages.
    flush();

    std::uint64_t amap_last = 0;
    std::uint64_t amap_free = 0;
    write_maps(amap_last, amap_free);
    // Sizes the file to the end of the last range, which zero-fills any part past the last flushed
    // byte.
    if (::ftruncate(m_fd, static_cast<off_t>(m_eof)) != 0)
        throw PstIoFailure(std::string("cannot size the store: ") + std::strerror(errno));

    // The header fills every byte before range 0. It is written last, after everything it names.
    std::string header(static_cast<std::size_t>(AMAP_FIRST), '\0');
    put_u32(header, HDR_MAGIC, HEADER_MAGIC);
    put_u16(header, HDR_MAGIC_CLIENT, HEADER_MAGIC_CLIENT);
    put_u16(header, HDR_VERSION, HEADER_VERSION_UNICODE);
    put_u16(header, HDR_CLIENT_VERSION, HEADER_CLIENT_VERSION);
    put_u8(header, HDR_PLATFORM_CREATE, HEADER_PLATFORM);
    put_u8(header, HDR_PLATFORM_ACCESS, HEADER_PLATFORM);
    put_u64(header, HDR_BID_NEXT_PAGE, m_next_page_bid);
    put_u32(header, HDR_UNIQUE, 1);
    // One 4-byte counter per node id type.
    for (std::size_t i = 0; i < NID_TYPE_COUNT; ++i)
        put_u32(header, HDR_NID_HIGH_WATER + 4 * i, next_nid_index[i]);
    put_u64(header, HDR_ROOT + ROOT_FILE_EOF, m_eof);
    put_u64(header, HDR_ROOT + ROOT_AMAP_LAST, amap_last);
    put_u64(header, HDR_ROOT + ROOT_AMAP_FREE, amap_free);
    put_u64(header, HDR_ROOT + ROOT_PMAP_FREE, 0);
    put_u64(header, HDR_ROOT + ROOT_NBT, nbt_root.bid);
    put_u64(header, HDR_ROOT + ROOT_NBT + 8, nbt_root.ib);
    put_u64(header, HDR_ROOT + ROOT_BBT, bbt_root.bid);
    put_u64(header, HDR_ROOT + ROOT_BBT + 8, bbt_root.ib);
    put_u8(header, HDR_ROOT + ROOT_AMAP_VALID, AMAP_VALID2);
    std::memset(header.data() + HDR_FREE_MAP, 0xFF, HDR_DEPRECATED_MAP_SIZE);
    std::memset(header.data() + HDR_FREE_PAGE_MAP, 0xFF, HDR_DEPRECATED_MAP_SIZE);
    put_u8(header, HDR_SENTINEL, HEADER_SENTINEL);
    put_u8(header, HDR_CRYPT_METHOD, CRYPT_NONE);
    put_u64(header, HDR_BID_NEXT_BLOCK, m_next_bid);
    const std::string_view view(header);
    put_u32(header, HDR_CRC_PARTIAL, pst_crc(view.substr(HDR_CRC_START, HDR_CRC_PARTIAL_LENGTH)));
    put_u32(header, HDR_CRC_FULL, pst_crc(view.substr(HDR_CRC_START, HDR_CRC_FULL_LENGTH)));
    pwrite_all(header, 0);
}

} // namespace quill::pst
