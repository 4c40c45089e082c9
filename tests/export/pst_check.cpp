/*
 * Checks a Unicode personal store file (PST) with code of its own and reports the first problem in
 * a PstCheck. Reader::run sets the order of the checks: header fields and CRCs first, then the
 * node tree and the block tree walked page by page. While walking, the reader collects blocks,
 * pages and node references, and check_maps and check_heaps then test those against the allocation
 * maps and the heap layout. Last, a few required node ids must appear in parent_of. Every check
 * goes through `fail`, which keeps only the first reason, and each stage returns early once a
 * check has failed.
 */
#include "export/pst_check.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace quill::test {

namespace {

// Bit by bit, so that it shares nothing with the writer's table-driven CRC.
std::uint32_t crc(std::string_view bytes) {
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial 0xEDB88320 is applied without a branch; the start value 0 with no final inversion
    // must match what the writer stores.
    std::uint32_t c = 0;
    for (char ch : bytes) {
        c ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c;
}

struct Reader {
    // A view of the caller's bytes; the caller's buffer must outlive the Reader.
    std::string_view file;
    PstCheck result;
    // Filled by the block-tree walk; a block's size on disk is its data plus a 16-byte trailer,
    // rounded up to 64.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>
        blocks;                                                 // bid -> ib, size on disk
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pages; // ib, bid
    // Guards against cycles: a page offset that is reached twice fails the check.
    std::set<std::uint64_t> visited_pages;
    // Data and subnode bids of every node-tree entry; zero entries mean none and are skipped
    // later.
    std::vector<std::uint64_t> node_blocks;
    // The previous leaf key across all leaves of one tree; any_key lets the first key pass
    // unchecked and is reset between the two trees.
    std::uint64_t last_key = 0;
    bool any_key = false;
    std::map<std::uint64_t, std::uint64_t> block_cb;                 // bid -> bytes of data
    // Nodes whose data may hold a heap: node-tree entries first, then subnodes added by
    // collect_subnodes.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> heap_nodes; // nid, data bid
    std::vector<std::uint64_t> subnode_trees;

    // Little-endian read of `size` bytes at `at`; callers check the bounds first.
    std::uint64_t le(std::uint64_t at, int size) const {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(file[at + i])) << (8 * i);
        return v;
    }
    // Records only the first reason and always returns false, so callers can `return fail(...)`.
    bool fail(const std::string& why) {
        if (result.ok) {
            result.ok = false;
            result.problem = why;
        }
        return false;
    }
    // Folds ib XOR bid to 16 bits; for example ib 0x4600 with bid 4 gives 0x4604 ^ 0 = 0x4604.
    static std::uint16_t sig(std::uint64_t ib, std::uint64_t bid) {
        const std::uint64_t x = ib ^ bid;
        return static_cast<std::uint16_t>((x >> 16) ^ (x & 0xFFFF));
    }

    // One B-tree page and everything below it. `nbt` selects the node tree.
    bool walk(bool nbt, std::uint64_t bid, std::uint64_t ib, int depth, int expected_level,
              std::uint64_t first_key) {
        // The depth cap of 10 and the visited set both end corrupt trees that would recurse
        // forever.
        if (depth > 10)
            return fail("B-tree too deep");
        if (ib % 512 != 0 || ib + 512 > file.size())
            return fail("page outside the file");
        if (!visited_pages.insert(ib).second)
            return fail("page reached twice");
        // 0x81 marks node-tree pages and 0x80 block-tree pages, and both type bytes of the trailer
        // must agree.
        const std::uint8_t type = nbt ? 0x81 : 0x80;
        if (static_cast<std::uint8_t>(file[ib + 496]) != type ||
            static_cast<std::uint8_t>(file[ib + 497]) != type)
            return fail("wrong page type");
        // The page trailer holds a CRC over the first 496 bytes, the page's own bid, and a
        // signature, each compared with the reference that led here.
        if (le(ib + 500, 4) != crc(file.substr(ib, 496)))
            return fail("page CRC");
        if (le(ib + 504, 8) != bid)
            return fail("page bid differs from its reference");
        if (le(ib + 498, 2) != sig(ib, bid))
            return fail("page signature");
        pages.emplace_back(ib, bid);
        // The entry count, the maximum, the entry size and the level sit just before the trailer;
        // entries must fit in the 488 bytes before them.
        const unsigned count = static_cast<std::uint8_t>(file[ib + 488]);
        const unsigned max = static_cast<std::uint8_t>(file[ib + 489]);
        const unsigned size = static_cast<std::uint8_t>(file[ib + 490]);
        const int level = static_cast<std::uint8_t>(file[ib + 491]);
        if (expected_level >= 0 && level != expected_level)
            return fail("page level");
        // Only the root page may be empty, which happens for an empty tree.
        if (count > max || size * max > 488 || (count == 0 && depth > 0))
            return fail("page entry counts");
        if (level > 0) {
            if (size != 24)
                return fail("branch entry size");
            for (unsigned i = 0; i < count; ++i) {
                const std::uint64_t e = ib + 24 * i;
                // The key of a branch entry must equal the first key of the child it points to,
                // which is checked as the child's first entry is read.
                if (i == 0 && depth > 0 && le(e, 8) != first_key)
                    return fail("branch key differs from its child's first key");
                if (!walk(nbt, le(e + 8, 8), le(e + 16, 8), depth + 1, level - 1, le(e, 8)))
                    return false;
            }
            return true;
        }
        if (size != (nbt ? 32u : 24u))
            return fail("leaf entry size");
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t e = ib + size * i;
            const std::uint64_t key = le(e, 8);
            if (i == 0 && depth > 0 && key != first_key)
                return fail("branch key differs from its leaf's first key");
            if (any_key && key <= last_key)
                return fail("keys out of order");
            any_key = true;
            last_key = key;
            // Node-tree leaves hold nid, data bid, subnode bid and parent nid; the parent is
            // recorded in parent_of for the required-node check.
            if (nbt) {
                result.parent_of[static_cast<std::uint32_t>(key)] =
                    static_cast<std::uint32_t>(le(e + 24, 4));
                node_blocks.push_back(le(e + 8, 8));
                node_blocks.push_back(le(e + 16, 8));
                heap_nodes.emplace_back(static_cast<std::uint32_t>(key), le(e + 8, 8));
                subnode_trees.push_back(le(e + 16, 8));
            } else {
                const std::uint64_t bib = le(e + 8, 8);
                const std::uint64_t cb = le(e + 16, 2);
                // On-disk size rounds data plus trailer up to 64 bytes; for example cb 100 gives
                // (100 + 16 + 63) / 64 * 64 = 128, and cb 48 gives 64.
                const std::uint64_t on_disk = (cb + 16 + 63) / 64 * 64;
                if (bib % 64 != 0 || bib + on_disk > file.size())
                    return fail("block outside the file");
                // The block trailer sits in the last 16 bytes and must repeat cb, the bid and the
                // signature; the CRC covers only the cb data bytes.
                const std::uint64_t t = bib + on_disk - 16;
                if (le(t, 2) != cb || le(t + 8, 8) != key || le(t + 2, 2) != sig(bib, key))
                    return fail("block trailer");
                if (le(t + 4, 4) != crc(file.substr(bib, cb)))
                    return fail("block CRC");
                blocks[key] = {bib, on_disk};
                block_cb[key] = cb;
            }
        }
        return true;
    }

    bool check_maps() {
        // Each map byte covers 8 slots of 64 bytes, so one map's 496 bytes cover 496 * 8 * 64 =
        // 253952 bytes, starting at 0x4400.
        const std::uint64_t range = 496 * 8 * 64;
        std::uint64_t free_bytes = 0;
        // One counter per 64-byte slot from 0x4400 onward, so two claims on the same slot are
        // caught.
        std::vector<std::uint8_t> seen((file.size() - 0x4400) / 64 + 1, 0);
        auto claim = [&](std::uint64_t ib, std::uint64_t size) {
            for (std::uint64_t at = ib; at < ib + size; at += 64) {
                const std::uint64_t slot = (at - 0x4400) / 64;
                // The map for a slot is the one at the start of its range; for example at = 0x4400
                // + 253952 + 64 gives amap = 0x4400 + 253952 and bit 1.
                const std::uint64_t amap = 0x4400 + (at - 0x4400) / range * range;
                const std::uint64_t bit = (at - amap) / 64;
                if (seen[slot]++)
                    return fail("two things share file space");
                if (!(static_cast<std::uint8_t>(file[amap + bit / 8]) & (0x80u >> (bit % 8))))
                    return fail("space in use is free in the allocation map");
            }
            return true;
        };
        for (std::uint64_t amap = 0x4400; amap < file.size(); amap += range) {
            if (amap + 512 > file.size() || static_cast<std::uint8_t>(file[amap + 496]) != 0x84)
                return fail("allocation map page missing");
            if (le(amap + 500, 4) != crc(file.substr(amap, 496)) || le(amap + 504, 8) != amap)
                return fail("allocation map page trailer");
            // Every clear bit counts 64 free bytes, and the total must match the free-space field
            // of the header.
            for (std::uint64_t i = 0; i < 496 * 8; ++i) {
                if (!(static_cast<std::uint8_t>(file[amap + i / 8]) & (0x80u >> (i % 8))))
                    free_bytes += 64;
            }
            // The map page itself is claimed, so a block or page that overlaps it is caught as
            // shared space.
            if (!claim(amap, 512))
                return false;
        }
        for (const auto& [bid, where] : blocks) {
            if (!claim(where.first, where.second))
                return false;
        }
        for (const auto& page : pages) {
            if (!claim(page.first, 512))
                return false;
        }
        if (free_bytes != le(180 + 20, 8))
            return fail("free space in the header differs from the allocation maps");
        return true;
    }

    // The data of one block, empty when the block tree lacks it.
    std::string_view block_data(std::uint64_t bid) const {
        const auto it = blocks.find(bid);
        if (it == blocks.end())
            return {};
        // Only the cb data bytes are returned; the padding and trailer are left out.
        return file.substr(it->second.first, block_cb.at(bid));
    }

    // The first data block of a node's data: the block itself, or the first leaf under its
    // XBLOCK or XXBLOCK (bid with bit 1 set).
    std::string_view first_data_block(std::uint64_t bid) const {
        for (int depth = 0; depth < 3; ++depth) {
            // Bit 1 of a bid marks an XBLOCK or XXBLOCK, whose first byte is 0x01 and whose first
            // child bid sits at offset 8; three steps cover both levels.
            if ((bid & 2) == 0)
                return block_data(bid);
            const std::string_view x = block_data(bid);
            if (x.size() < 16 || static_cast<std::uint8_t>(x[0]) != 0x01)
                return {};
            bid = 0;
            for (int i = 0; i < 8; ++i)
                bid |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(x[8 + i])) << (8 * i);
        }
        return {};
    }

    // Subnodes of every node, their subnodes too, as nodes whose heaps are checked.
    bool collect_subnodes() {
        // Depth-first over the subnode bids from the node tree; a bid of 0 means no subnodes.
        std::vector<std::uint64_t> pending = subnode_trees;
        std::set<std::uint64_t> seen;
        while (!pending.empty()) {
            const std::uint64_t bid = pending.back();
            pending.pop_back();
            if (bid == 0)
                continue;
            // The limit of 1000000 stops runaway input, and it reports the same reason as a
            // repeated block.
            if (!seen.insert(bid).second || seen.size() > 1000000)
                return fail("subnode block reached twice");
            const std::string_view b = block_data(bid);
            if (b.size() < 8 || static_cast<std::uint8_t>(b[0]) != 0x02)
                return fail("subnode block");
            const unsigned level = static_cast<std::uint8_t>(b[1]);
            const std::size_t count = static_cast<std::uint8_t>(b[2]) |
                                      static_cast<std::size_t>(static_cast<std::uint8_t>(b[3]))
                                          << 8;
            // Leaf entries are 24 bytes (nid, data bid, subnode bid); branch entries are 16 bytes,
            // with the child bid at +8.
            const std::size_t size = level == 0 ? 24 : 16;
            if (level > 1 || 8 + count * size > b.size())
                return fail("subnode block entries");
            auto at = [&](std::size_t off) {
                std::uint64_t v = 0;
                for (int i = 0; i < 8; ++i)
                    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[off + i]))
                         << (8 * i);
                return v;
            };
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t e = 8 + i * size;
                if (level == 1) {
                    pending.push_back(at(e + 8));
                } else {
                    heap_nodes.emplace_back(static_cast<std::uint32_t>(at(e)), at(e + 8));
                    pending.push_back(at(e + 16));
                }
            }
        }
        return true;
    }

    // A heap's allocation `hid` of its first block: [begin, end) within the block, or none.
    static bool allocation(std::string_view block, std::uint32_t hid, std::size_t& begin,
                           std::size_t& end) {
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<std::uint8_t>(block[at])) |
                   static_cast<std::size_t>(static_cast<std::uint8_t>(block[at + 1])) << 8;
        };
        // A HID with low five bits set or with a block index other than 0 is not checked here,
        // since only the first block is read.
        if ((hid & 0x1F) != 0 || (hid >> 16) != 0 || block.size() < 12)
            return false;
        // The allocation index counts from 1, and its bounds are consecutive offsets in the page
        // map; for example HID 0x20 gives index 1, HID 0x40 index 2.
        const std::size_t index = (hid >> 5) & 0x7FF;
        const std::size_t map = u16(0);
        if (index == 0 || map + 4 > block.size() || index > u16(map))
            return false;
        const std::size_t starts = map + 4;
        if (starts + 2 * (index + 1) > block.size())
            return false;
        begin = u16(starts + 2 * (index - 1));
        end = u16(starts + 2 * index);
        return begin <= end && end <= block.size();
    }

    // The layout every reader can follow, as Outlook writes it: a property context's heap
    // begins with its BTH header (HID 0x20), a table context's with its row index's BTH header
    // (HID 0x20) and the TCINFO names that header. A property of a variable-size type never
    // has an HNID of 0.
    bool check_heaps() {
        if (!collect_subnodes())
            return false;
        for (const auto& [nid, bid] : heap_nodes) {
            // The low five bits of the nid give its type; only the listed types, plus the two
            // fixed nids, are expected to carry heaps.
            const std::uint32_t type = nid & 0x1F;
            const bool heap_type = (type >= 0x02 && type <= 0x05) ||
                                   (type >= 0x0D && type <= 0x12) || nid == 0x21 || nid == 0x61;
            if (!heap_type || bid == 0)
                continue;
            const std::string_view b = first_data_block(bid);
            // A heap's first block has the signature 0xEC at byte 2 and its client byte at byte 3;
            // the root HID follows at offset 4.
            if (b.size() < 12 || static_cast<std::uint8_t>(b[2]) != 0xEC)
                return fail("node without a heap");
            const std::uint8_t client = static_cast<std::uint8_t>(b[3]);
            const auto u32 = [&](std::size_t at) {
                return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
                       static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
                       static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
                       static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
            };
            const std::uint32_t root = u32(4);
            std::size_t begin = 0, end = 0;
            // Both clients need an 8-byte BTH header at HID 0x20 whose first byte is 0xB5.
            if (!allocation(b, 0x20, begin, end) || end - begin != 8 ||
                static_cast<std::uint8_t>(b[begin]) != 0xB5)
                return fail("heap does not begin with a BTH header at HID 0x20");
            const unsigned key_size = static_cast<std::uint8_t>(b[begin + 1]);
            const unsigned data_size = static_cast<std::uint8_t>(b[begin + 2]);
            const unsigned levels = static_cast<std::uint8_t>(b[begin + 3]);
            const std::uint32_t bth_root = u32(begin + 4);
            if (client == 0xBC) {
                if (root != 0x20 || key_size != 2 || data_size != 6)
                    return fail("property context without its BTH header at HID 0x20");
                std::size_t rb = 0, re = 0;
                // Records are only checked for a one-level BTH with a root; other property
                // contexts pass without them.
                if (levels != 0 || bth_root == 0 || !allocation(b, bth_root, rb, re))
                    continue;
                // Each 8-byte record holds a 2-byte property id, a 2-byte type and a 4-byte value;
                // only the listed fixed-size types store their value in place, so a 0 is legal
                // just for them.
                for (std::size_t r = rb; r + 8 <= re; r += 8) {
                    const unsigned prop_type =
                        static_cast<std::uint8_t>(b[r + 2]) |
                        static_cast<unsigned>(static_cast<std::uint8_t>(b[r + 3])) << 8;
                    const bool fits = prop_type == 0x02 || prop_type == 0x03 || prop_type == 0x04 ||
                                      prop_type == 0x0A || prop_type == 0x0B;
                    if (!fits && u32(r + 4) == 0)
                        return fail("a property's value is an HNID of 0");
                }
            } else if (client == 0x7C) {
                std::size_t ib = 0, ie = 0;
                // The TCINFO at the heap root starts with 0x7C, and at offset 10 it names the
                // row-index BTH, which must be HID 0x20.
                if (key_size != 4 || data_size != 4 || !allocation(b, root, ib, ie) ||
                    ie - ib < 22 || static_cast<std::uint8_t>(b[ib]) != 0x7C ||
                    u32(ib + 10) != 0x20)
                    return fail("table context whose row index is not the BTH at HID 0x20");
            } else {
                return fail("heap of an unknown client");
            }
        }
        return true;
    }

    void run() {
        // The file must reach at least through the first allocation map page at 0x4400.
        if (file.size() < 0x4400 + 512)
            return void(fail("file too short"));
        if (file.substr(0, 4) != "!BDN" || le(8, 2) != 0x4D53 || le(10, 2) != 23)
            return void(fail("not a Unicode personal store"));
        // Two header CRCs, one over 471 bytes and one over 516 bytes, both starting at offset 8.
        if (le(4, 4) != crc(file.substr(8, 471)))
            return void(fail("partial header CRC"));
        if (le(524, 4) != crc(file.substr(8, 516)))
            return void(fail("full header CRC"));
        if (static_cast<std::uint8_t>(file[512]) != 0x80 || file[513] != 0)
            return void(fail("sentinel or encoding"));
        // Fields of the header's root structure start at 180: the file end at +4, free bytes at
        // +20, and bid and offset of the node tree at +36/+44 and of the block tree at +52/+60.
        if (le(180 + 4, 8) != file.size())
            return void(fail("end of file in the header"));
        if (!walk(true, le(180 + 36, 8), le(180 + 44, 8), 0, -1, 0))
            return;
        // Block keys start over in the second tree, so the order check must not compare them with
        // the last node key.
        any_key = false;
        if (!walk(false, le(180 + 52, 8), le(180 + 60, 8), 0, -1, 0))
            return;
        result.block_count = blocks.size();
        // Every node's data and subnode blocks exist.
        for (std::uint64_t bid : node_blocks) {
            if (bid != 0 && !blocks.count(bid))
                return void(fail("a node refers to a block the block tree lacks"));
        }
        // Maps and heaps need the blocks and pages the walks gathered, so they run only after both
        // walks succeed.
        if (!check_maps() || !check_heaps())
            return;
        // These node ids must each have a node-tree entry; their parents do not matter here.
        for (std::uint32_t nid : {0x21u, 0x61u, 0x122u}) {
            if (!result.parent_of.count(nid))
                return void(fail("a required node is missing"));
        }
    }
};

} // namespace

PstCheck check_pst_bytes(std::string_view file) {
    // Aggregate initialisation lists every member in declaration order, so a new field needs a
    // matching entry here.
    Reader reader{file, {}, {}, {}, {}, {}, 0, false, {}, {}, {}};
    reader.run();
    return reader.result;
}

PstCheck check_pst_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty bytes and fails as "file too short".
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return check_pst_bytes(bytes);
}

} // namespace quill::test
