#include "export/pst_check.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace quill::test {

namespace {

// Bit by bit, so that it shares nothing with the writer's table-driven CRC.
std::uint32_t crc(std::string_view bytes) {
    std::uint32_t c = 0;
    for (char ch : bytes) {
        c ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c;
}

struct Reader {
    std::string_view file;
    PstCheck result;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>
        blocks;                                                 // bid -> ib, size on disk
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pages; // ib, bid
    std::set<std::uint64_t> visited_pages;
    std::vector<std::uint64_t> node_blocks;
    std::uint64_t last_key = 0;
    bool any_key = false;

    std::uint64_t le(std::uint64_t at, int size) const {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(file[at + i])) << (8 * i);
        return v;
    }
    bool fail(const std::string& why) {
        if (result.ok) {
            result.ok = false;
            result.problem = why;
        }
        return false;
    }
    static std::uint16_t sig(std::uint64_t ib, std::uint64_t bid) {
        const std::uint64_t x = ib ^ bid;
        return static_cast<std::uint16_t>((x >> 16) ^ (x & 0xFFFF));
    }

    // One B-tree page and everything below it. `nbt` selects the node tree.
    bool walk(bool nbt, std::uint64_t bid, std::uint64_t ib, int depth, int expected_level,
              std::uint64_t first_key) {
        if (depth > 10)
            return fail("B-tree too deep");
        if (ib % 512 != 0 || ib + 512 > file.size())
            return fail("page outside the file");
        if (!visited_pages.insert(ib).second)
            return fail("page reached twice");
        const std::uint8_t type = nbt ? 0x81 : 0x80;
        if (static_cast<std::uint8_t>(file[ib + 496]) != type ||
            static_cast<std::uint8_t>(file[ib + 497]) != type)
            return fail("wrong page type");
        if (le(ib + 500, 4) != crc(file.substr(ib, 496)))
            return fail("page CRC");
        if (le(ib + 504, 8) != bid)
            return fail("page bid differs from its reference");
        if (le(ib + 498, 2) != sig(ib, bid))
            return fail("page signature");
        pages.emplace_back(ib, bid);
        const unsigned count = static_cast<std::uint8_t>(file[ib + 488]);
        const unsigned max = static_cast<std::uint8_t>(file[ib + 489]);
        const unsigned size = static_cast<std::uint8_t>(file[ib + 490]);
        const int level = static_cast<std::uint8_t>(file[ib + 491]);
        if (expected_level >= 0 && level != expected_level)
            return fail("page level");
        if (count > max || size * max > 488 || (count == 0 && depth > 0))
            return fail("page entry counts");
        if (level > 0) {
            if (size != 24)
                return fail("branch entry size");
            for (unsigned i = 0; i < count; ++i) {
                const std::uint64_t e = ib + 24 * i;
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
            if (nbt) {
                result.parent_of[static_cast<std::uint32_t>(key)] =
                    static_cast<std::uint32_t>(le(e + 24, 4));
                node_blocks.push_back(le(e + 8, 8));
                node_blocks.push_back(le(e + 16, 8));
            } else {
                const std::uint64_t bib = le(e + 8, 8);
                const std::uint64_t cb = le(e + 16, 2);
                const std::uint64_t on_disk = (cb + 16 + 63) / 64 * 64;
                if (bib % 64 != 0 || bib + on_disk > file.size())
                    return fail("block outside the file");
                const std::uint64_t t = bib + on_disk - 16;
                if (le(t, 2) != cb || le(t + 8, 8) != key || le(t + 2, 2) != sig(bib, key))
                    return fail("block trailer");
                if (le(t + 4, 4) != crc(file.substr(bib, cb)))
                    return fail("block CRC");
                blocks[key] = {bib, on_disk};
            }
        }
        return true;
    }

    bool check_maps() {
        const std::uint64_t range = 496 * 8 * 64;
        std::uint64_t free_bytes = 0;
        std::vector<std::uint8_t> seen((file.size() - 0x4400) / 64 + 1, 0);
        auto claim = [&](std::uint64_t ib, std::uint64_t size) {
            for (std::uint64_t at = ib; at < ib + size; at += 64) {
                const std::uint64_t slot = (at - 0x4400) / 64;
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
            for (std::uint64_t i = 0; i < 496 * 8; ++i) {
                if (!(static_cast<std::uint8_t>(file[amap + i / 8]) & (0x80u >> (i % 8))))
                    free_bytes += 64;
            }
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

    void run() {
        if (file.size() < 0x4400 + 512)
            return void(fail("file too short"));
        if (file.substr(0, 4) != "!BDN" || le(8, 2) != 0x4D53 || le(10, 2) != 23)
            return void(fail("not a Unicode personal store"));
        if (le(4, 4) != crc(file.substr(8, 471)))
            return void(fail("partial header CRC"));
        if (le(524, 4) != crc(file.substr(8, 516)))
            return void(fail("full header CRC"));
        if (static_cast<std::uint8_t>(file[512]) != 0x80 || file[513] != 0)
            return void(fail("sentinel or encoding"));
        if (le(180 + 4, 8) != file.size())
            return void(fail("end of file in the header"));
        if (!walk(true, le(180 + 36, 8), le(180 + 44, 8), 0, -1, 0))
            return;
        any_key = false;
        if (!walk(false, le(180 + 52, 8), le(180 + 60, 8), 0, -1, 0))
            return;
        result.block_count = blocks.size();
        // Every node's data and subnode blocks exist.
        for (std::uint64_t bid : node_blocks) {
            if (bid != 0 && !blocks.count(bid))
                return void(fail("a node refers to a block the block tree lacks"));
        }
        if (!check_maps())
            return;
        for (std::uint32_t nid : {0x21u, 0x61u, 0x122u}) {
            if (!result.parent_of.count(nid))
                return void(fail("a required node is missing"));
        }
    }
};

} // namespace

PstCheck check_pst_bytes(std::string_view file) {
    Reader reader{file, {}, {}, {}, {}, {}, 0, false};
    reader.run();
    return reader.result;
}

PstCheck check_pst_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return check_pst_bytes(bytes);
}

} // namespace quill::test
