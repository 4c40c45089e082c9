/*
 * Builds registry hive fixtures for the discovery tests. empty_hive_bytes lays out by hand a
 * minimal hive: one base block and one bin, holding a root key, its security cell and a free cell.
 * write_hive saves those bytes beside the target and opens them with hivex for writing. It then
 * adds each requested key path and value and commits the result to the target path. write_text and
 * touch make plain files together with their folders, and the temporary empty hive is removed once
 * hivex has opened it.
 */
#include "discovery/registry_fixtures.h"

#include "discovery/registry_view.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <hivex.h>

namespace quill::test {

namespace {

namespace fs = std::filesystem;

// Layout of the base block and the first bin (offsets in bytes).
constexpr std::size_t BASE_BLOCK_BYTES = 0x1000;
constexpr std::size_t BIN_BYTES = 0x1000;
constexpr std::size_t BASE_CHECKSUM_OFFSET = 0x1FC;
constexpr std::uint32_t ROOT_CELL = 0x20; // relative to the first bin
// Bin-relative offsets whose differences give the cell sizes: the root key cell spans 0x58 bytes
// and the security cell 0x30.
constexpr std::uint32_t SECURITY_CELL = 0x78;
constexpr std::uint32_t FREE_CELL = 0xA8;
constexpr std::uint32_t NO_CELL = 0xFFFFFFFF;

// Writes value little-endian, lowest byte first, into at..at+3, with no bounds check; 0x1000
// becomes 00 10 00 00.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Widens each byte to a UTF-16LE unit with a zero high byte and adds a two-byte terminator, so
// "ab" gives 61 00 62 00 00 00, six bytes.
std::string utf16le(const std::string& text) {
    // The fixtures' texts are ASCII.
    std::string bytes;
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

} // namespace

std::vector<std::uint8_t> empty_hive_bytes() {
    // Every field not written below stays zero.
    std::vector<std::uint8_t> b(BASE_BLOCK_BYTES + BIN_BYTES, 0);
    std::memcpy(b.data(), "regf", 4);
    put32(b, 0x04, 1); // primary and secondary sequence numbers agree: a clean hive
    put32(b, 0x08, 1);
    put32(b, 0x14, 1); // format version 1.3
    put32(b, 0x18, 3);
    put32(b, 0x20, 1);
    put32(b, 0x24, ROOT_CELL);
    put32(b, 0x28, BIN_BYTES);
    put32(b, 0x2C, 1);
    std::uint32_t checksum = 0;
    // XORs the 127 little-endian words before the checksum field, so it must run after every
    // header field is set. The top byte is cast to uint32 before the shift by 24, which keeps the
    // shift out of int's sign bit.
    for (std::size_t at = 0; at < BASE_CHECKSUM_OFFSET; at += 4)
        checksum ^= static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
                    static_cast<std::uint32_t>(b[at + 3]) << 24;
    put32(b, BASE_CHECKSUM_OFFSET, checksum);

    const std::size_t bin = BASE_BLOCK_BYTES;
    // The bin starts right after the base block, and its size field matches the single bin
    // written.
    std::memcpy(&b[bin], "hbin", 4);
    put32(b, bin + 0x08, BIN_BYTES);

    // Root key: allocated cell (negative size), "nk", flags root | no delete | ASCII name.
    const std::size_t nk = bin + ROOT_CELL;
    // The size field is the cell's length, negated: 0x78 - 0x20 = 0x58, written as 0xFFFFFFA8.
    put32(b, nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(SECURITY_CELL - ROOT_CELL)));
    std::memcpy(&b[nk + 4], "nk", 2);
    put16(b, nk + 0x06, 0x2C);
    put32(b, nk + 0x14, NO_CELL);       // parent
    put32(b, nk + 0x20, NO_CELL);       // subkey list
    put32(b, nk + 0x24, NO_CELL);       // volatile subkey list
    put32(b, nk + 0x2C, NO_CELL);       // value list
    put32(b, nk + 0x30, SECURITY_CELL); // security cell, which new keys share
    put32(b, nk + 0x34, NO_CELL);       // class name
    // The name length matches the four bytes of "ROOT" at nk + 0x50, which ends inside the
    // 0x58-byte cell.
    put16(b, nk + 0x4C, 4);
    std::memcpy(&b[nk + 0x50], "ROOT", 4);

    // Security cell: a list of one (both links to itself), one user, a minimal descriptor.
    const std::size_t sk = bin + SECURITY_CELL;
    // 0xA8 - 0x78 = 0x30 bytes, so the 20-byte descriptor at sk + 0x18 ends at sk + 0x2C, inside
    // the cell.
    put32(b, sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(FREE_CELL - SECURITY_CELL)));
    std::memcpy(&b[sk + 4], "sk", 2);
    put32(b, sk + 0x08, SECURITY_CELL);
    put32(b, sk + 0x0C, SECURITY_CELL);
    put32(b, sk + 0x10, 1);
    // Length of the descriptor that starts at sk + 0x18.
    put32(b, sk + 0x14, 20);
    b[sk + 0x18] = 1;            // descriptor revision
    put16(b, sk + 0x1A, 0x8004); // self-relative, DACL present (null DACL)

    // A positive size marks this cell as free: 0x1000 - 0xA8 = 0xF58 bytes, so the three cells
    // cover the rest of the bin exactly.
    put32(b, bin + FREE_CELL, static_cast<std::uint32_t>(BIN_BYTES - FREE_CELL));
    return b;
}

bool write_hive(const fs::path& path, const std::vector<HiveKey>& keys) {
    const fs::path empty = path.string() + ".empty";
    {
        const std::vector<std::uint8_t> bytes = empty_hive_bytes();
        std::ofstream out(empty, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return false;
    }
    hive_h* hive = hivex_open(empty.c_str(), HIVEX_OPEN_WRITE);
    if (!hive)
        return false;
    bool ok = true;
    for (const HiveKey& key : keys) {
        hive_node_h node = hivex_root(hive);
        // Walks the path one component at a time, reusing an existing child or adding a missing
        // one, so shared parents such as Identities are made once.
        for (std::string_view part : split_key_path(key.path)) {
            const std::string name(part);
            hive_node_h child = hivex_node_get_child(hive, node, name.c_str());
            if (child == 0)
                child = hivex_node_add_child(hive, node, name.c_str());
            if (child == 0) {
                ok = false;
                break;
            }
            node = child;
        }
        if (!ok)
            break;
        for (const HiveValue& value : key.values) {
            // Type 4 always gets four zero bytes; every other type stores its text as UTF-16LE
            // with a terminator.
            std::string data = value.type == 4 ? std::string(4, '\0') : utf16le(value.text);
            // hive_set_value takes a non-const key pointer, hence the const_cast.
            hive_set_value set{const_cast<char*>(value.name.c_str()),
                               static_cast<hive_type>(value.type), data.size(), data.data()};
            if (hivex_node_set_value(hive, node, &set, 0) != 0)
                ok = false;
        }
    }
    // Commit is skipped whenever any key or value failed, so on failure nothing is written to
    // path.
    if (ok && hivex_commit(hive, path.c_str(), 0) != 0)
        ok = false;
    hivex_close(hive);
    std::error_code ec;
    // Removal errors are captured in ec and ignored, so cleanup never changes the result.
    fs::remove(empty, ec);
    return ok;
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void touch(const fs::path& path) {
    write_text(path, std::string());
}

} // namespace quill::test
