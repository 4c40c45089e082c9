/*
 * Builds a compound file in memory: the constructor makes the root entry, add_storage and
 * add_stream append entries under a parent, and finish lays all of it out as one byte string.
 * Entry ids are indexes into m_entries, and entries are only appended, so a parent must be added
 * before its children. finish first links each storage's children into a sibling tree, then gives
 * small streams 64-byte pieces of the mini stream and larger ones whole 512-byte sectors. It then
 * places the mini stream, its table, the directory and the allocation tables after them, and
 * writes the header and every sector.
 */
#include "export/msg/compound_file.h"

#include <algorithm>

namespace quill::msg {

namespace {

// 512 and 64 match the shifts 9 and 6 written into the header (2^9 = 512, 2^6 = 64).
constexpr std::size_t SECTOR_BYTES = 512;
constexpr std::size_t MINI_SECTOR_BYTES = 64;
constexpr std::size_t ENTRY_BYTES = 128;
// Sector ids are 4 bytes, so one sector holds 128 of them.
constexpr std::size_t IDS_PER_SECTOR = SECTOR_BYTES / 4;
// The header holds the ids of the first 109 allocation-table sectors; more go into separate table
// sectors.
constexpr std::size_t HEADER_DIFAT_IDS = 109;
constexpr std::uint32_t FREE_SECTOR = 0xFFFFFFFF;
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FAT_SECTOR = 0xFFFFFFFD;
constexpr std::uint32_t DIFAT_SECTOR = 0xFFFFFFFC;
constexpr std::uint32_t NO_STREAM = 0xFFFFFFFF;
constexpr std::uint8_t TYPE_STORAGE = 1;
constexpr std::uint8_t TYPE_STREAM = 2;
constexpr std::uint8_t TYPE_ROOT = 5;
constexpr std::uint8_t RED = 0;
constexpr std::uint8_t BLACK = 1;

// Rounds up: 600 bytes in 512-byte sectors gives 2, and 0 bytes gives 0.
std::size_t pieces(std::size_t bytes, std::size_t piece) {
    return (bytes + piece - 1) / piece;
}

// Little-endian writes into bytes that must already exist in `out`.
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The order of siblings in a storage's tree: shorter names first, names of one length by their
// upper-case letters.
bool name_before(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() < b.size();
    // The names are ASCII: the upper-case letters without the locale's tables.
    const auto upper = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'a' && u <= 'z' ? u - ('a' - 'A') : u;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = upper(a[i]);
        const auto y = upper(b[i]);
        if (x != y)
            return x < y;
    }
    return false;
}

// The directory fields finish computes for each entry. The defaults hold for entries no tree
// places, such as the root.
struct Links {
    std::uint32_t left = NO_STREAM;
    std::uint32_t right = NO_STREAM;
    std::uint32_t child = NO_STREAM;
    std::uint8_t color = BLACK;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

// Links sorted[lo, hi) as a balanced tree, each node the middle of its range, and gives its root.
// The nodes of the deepest level are red and all others black: every null link then lies at one
// of the two deepest levels, so every path from the root passes as many black nodes, and no red
// node has a child.
std::uint32_t link_tree(const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi,
                        std::size_t depth, std::size_t deepest, std::vector<Links>& links) {
    // An empty range is a null link.
    if (lo >= hi)
        return NO_STREAM;
    // With 5 siblings the root is index 2, and its subtrees are [0, 2) and [3, 5).
    const std::size_t mid = lo + (hi - lo) / 2;
    Links& node = links[sorted[mid]];
    // Depth 0 is never red, so a lone sibling is a black root.
    node.color = depth == deepest && depth != 0 ? RED : BLACK;
    node.left = link_tree(sorted, lo, mid, depth + 1, deepest, links);
    node.right = link_tree(sorted, mid + 1, hi, depth + 1, deepest, links);
    return sorted[mid];
}

// Marks sectors first .. first + count - 1 as one chain in `table`.
void chain(std::vector<std::uint32_t>& table, std::size_t first, std::size_t count) {
    // count must be at least 1, or the write would fall before `first`.
    for (std::size_t i = 0; i < count; ++i)
        table[first + i] =
            i + 1 == count ? END_OF_CHAIN : static_cast<std::uint32_t>(first + i + 1);
}

} // namespace

// The root entry is the first entry and carries the class id written into its directory record.
CompoundFile::CompoundFile(const std::array<std::uint8_t, 16>& root_class_id)
    : m_root_class_id(root_class_id) {
    Entry root;
    root.name = "Root Entry";
    root.type = TYPE_ROOT;
    m_entries.push_back(std::move(root));
}

// The new storage's id is its index. `parent` must be the id of an existing entry; names are not
// checked for repeats.
CompoundFile::EntryId CompoundFile::add_storage(EntryId parent, std::string_view name) {
    Entry entry;
    entry.name = std::string(name);
    entry.type = TYPE_STORAGE;
    entry.parent = parent;
    const auto id = static_cast<EntryId>(m_entries.size());
    m_entries.push_back(std::move(entry));
    m_entries[parent].children.push_back(id);
    return id;
}

// The stream's bytes are moved into the entry and stay there until finish copies them into the
// output.
void CompoundFile::add_stream(EntryId parent, std::string_view name, std::string bytes) {
    Entry entry;
    entry.name = std::string(name);
    entry.type = TYPE_STREAM;
    entry.parent = parent;
    entry.bytes = std::move(bytes);
    const auto id = static_cast<EntryId>(m_entries.size());
    m_entries.push_back(std::move(entry));
    m_entries[parent].children.push_back(id);
}

std::string CompoundFile::finish() const {
    const std::size_t count = m_entries.size();
    std::vector<Links> links(count);

    // The trees of siblings.
    for (std::size_t id = 0; id < count; ++id) {
        const Entry& e = m_entries[id];
        if (e.type == TYPE_STREAM || e.children.empty())
            continue;
        // Children are kept in the order they were added; the tree needs them in name order.
        std::vector<std::uint32_t> sorted(e.children.begin(), e.children.end());
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return name_before(m_entries[a].name, m_entries[b].name);
        });
        // deepest becomes the floor of log2 of the sibling count: 5 siblings give 2, since 2 << 1
        // = 4 <= 5 but 2 << 2 = 8 > 5.
        std::size_t deepest = 0;
        while ((std::size_t{2} << deepest) <= sorted.size())
            ++deepest;
        links[id].child = link_tree(sorted, 0, sorted.size(), 0, deepest, links);
    }

    // Where the streams go: the small ones one after the other in the mini stream, the others in
    // sectors of their own from sector 0 on.
    std::size_t sectors = 0;
    // Mini sector numbers run on across all small streams.
    std::size_t mini_sectors = 0;
    std::vector<std::uint32_t> mini_fat;
    for (std::size_t id = 0; id < count; ++id) {
        const Entry& e = m_entries[id];
        if (e.type != TYPE_STREAM)
            continue;
        links[id].size = e.bytes.size();
        // An empty stream takes no sector at all and starts at END_OF_CHAIN.
        if (e.bytes.empty()) {
            links[id].start = END_OF_CHAIN;
        } else if (e.bytes.size() < MINI_STREAM_CUTOFF) {
            // A 100-byte stream takes 2 mini sectors of 64 bytes.
            const std::size_t n = pieces(e.bytes.size(), MINI_SECTOR_BYTES);
            links[id].start = static_cast<std::uint32_t>(mini_sectors);
            mini_fat.resize(mini_sectors + n);
            chain(mini_fat, mini_sectors, n);
            mini_sectors += n;
        } else {
            // Large streams get consecutive sectors from sector 0, in entry order.
            links[id].start = static_cast<std::uint32_t>(sectors);
            sectors += pieces(e.bytes.size(), SECTOR_BYTES);
        }
    }
    // The mini stream itself is stored in ordinary sectors, right after the large streams.
    const std::size_t mini_stream_bytes = mini_sectors * MINI_SECTOR_BYTES;
    const std::size_t mini_stream_first = sectors;
    const std::size_t mini_stream_sectors = pieces(mini_stream_bytes, SECTOR_BYTES);
    sectors += mini_stream_sectors;
    const std::size_t mini_fat_first = sectors;
    const std::size_t mini_fat_sectors = pieces(mini_fat.size(), IDS_PER_SECTOR);
    sectors += mini_fat_sectors;
    // The mini stream's table is padded to whole sectors with free ids.
    mini_fat.resize(mini_fat_sectors * IDS_PER_SECTOR, FREE_SECTOR);
    const std::size_t directory_first = sectors;
    // A directory sector holds 4 entries of 128 bytes.
    const std::size_t directory_sectors = pieces(count, SECTOR_BYTES / ENTRY_BYTES);
    sectors += directory_sectors;
    // The allocation table counts its own sectors and those of the table of its sectors.
    std::size_t fat_sectors = 0;
    std::size_t difat_sectors = 0;
    // The table must count its own sectors and the extra table sectors, so the sizes are
    // recomputed until they stop changing. With 200 other sectors: pieces(200, 128) = 2, then
    // pieces(202, 128) = 2, and the loop stops.
    for (;;) {
        const std::size_t fat = pieces(sectors + fat_sectors + difat_sectors, IDS_PER_SECTOR);
        const std::size_t difat =
            fat > HEADER_DIFAT_IDS ? pieces(fat - HEADER_DIFAT_IDS, IDS_PER_SECTOR - 1) : 0;
        if (fat == fat_sectors && difat == difat_sectors)
            break;
        fat_sectors = fat;
        difat_sectors = difat;
    }
    const std::size_t fat_first = sectors;
    const std::size_t difat_first = fat_first + fat_sectors;
    const std::size_t total_sectors = difat_first + difat_sectors;

    // Sized to whole sectors; ids past the last used sector stay free.
    std::vector<std::uint32_t> fat(fat_sectors * IDS_PER_SECTOR, FREE_SECTOR);
    for (std::size_t id = 0; id < count; ++id) {
        const Entry& e = m_entries[id];
        if (e.type == TYPE_STREAM && e.bytes.size() >= MINI_STREAM_CUTOFF)
            chain(fat, links[id].start, pieces(e.bytes.size(), SECTOR_BYTES));
    }
    if (mini_stream_sectors != 0)
        chain(fat, mini_stream_first, mini_stream_sectors);
    if (mini_fat_sectors != 0)
        chain(fat, mini_fat_first, mini_fat_sectors);
    chain(fat, directory_first, directory_sectors);
    // The allocation table's own sectors and the extra table sectors are marked as such, not
    // chained.
    std::fill_n(fat.begin() + static_cast<std::ptrdiff_t>(fat_first), fat_sectors, FAT_SECTOR);
    std::fill_n(fat.begin() + static_cast<std::ptrdiff_t>(difat_first), difat_sectors,
                DIFAT_SECTOR);
    // The root entry's start and size describe the mini stream.
    links[ROOT].start =
        mini_stream_sectors != 0 ? static_cast<std::uint32_t>(mini_stream_first) : END_OF_CHAIN;
    links[ROOT].size = mini_stream_bytes;

    // One more sector than counted, for the 512-byte header: sector n starts at byte (n + 1) *
    // 512.
    std::string out((1 + total_sectors) * SECTOR_BYTES, '\0');
    const auto sector_at = [](std::size_t sector) { return (1 + sector) * SECTOR_BYTES; };

    // The header.
    static constexpr std::uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<char>(SIGNATURE[i]);
    // Version 3 layout, little-endian byte order, 512-byte sectors and 64-byte mini sectors.
    put_u16(out, 0x18, 0x003E);
    put_u16(out, 0x1A, 0x0003);
    put_u16(out, 0x1C, 0xFFFE);
    put_u16(out, 0x1E, 9);
    put_u16(out, 0x20, 6);
    put_u32(out, 0x2C, static_cast<std::uint32_t>(fat_sectors));
    put_u32(out, 0x30, static_cast<std::uint32_t>(directory_first));
    put_u32(out, 0x38, static_cast<std::uint32_t>(MINI_STREAM_CUTOFF));
    put_u32(out, 0x3C,
            mini_fat_sectors != 0 ? static_cast<std::uint32_t>(mini_fat_first) : END_OF_CHAIN);
    put_u32(out, 0x40, static_cast<std::uint32_t>(mini_fat_sectors));
    put_u32(out, 0x44, difat_sectors != 0 ? static_cast<std::uint32_t>(difat_first) : END_OF_CHAIN);
    put_u32(out, 0x48, static_cast<std::uint32_t>(difat_sectors));
    // Unused header slots stay free ids.
    for (std::size_t i = 0; i < HEADER_DIFAT_IDS; ++i)
        put_u32(out, 0x4C + 4 * i,
                i < fat_sectors ? static_cast<std::uint32_t>(fat_first + i) : FREE_SECTOR);

    // The streams' bytes, the mini stream's among them.
    for (std::size_t id = 0; id < count; ++id) {
        const Entry& e = m_entries[id];
        if (e.type != TYPE_STREAM || e.bytes.empty())
            continue;
        // A small stream lies inside the mini stream: one starting at mini sector 3 begins 192
        // bytes after the mini stream's first sector.
        const std::size_t at =
            e.bytes.size() >= MINI_STREAM_CUTOFF
                ? sector_at(links[id].start)
                : sector_at(mini_stream_first) + std::size_t{links[id].start} * MINI_SECTOR_BYTES;
        out.replace(at, e.bytes.size(), e.bytes);
    }

    // The mini stream's table, the directory, the allocation table and the table of its sectors.
    for (std::size_t i = 0; i < mini_fat.size(); ++i)
        put_u32(out, sector_at(mini_fat_first) + 4 * i, mini_fat[i]);
    // Slots of the last directory sector past the real entries get null links and are otherwise
    // zero.
    for (std::size_t id = 0; id < directory_sectors * (SECTOR_BYTES / ENTRY_BYTES); ++id) {
        const std::size_t at = sector_at(directory_first) + id * ENTRY_BYTES;
        if (id >= count) {
            put_u32(out, at + 0x44, NO_STREAM);
            put_u32(out, at + 0x48, NO_STREAM);
            put_u32(out, at + 0x4C, NO_STREAM);
            continue;
        }
        const Entry& e = m_entries[id];
        // Names are cut to 31 characters and written as UTF-16LE, one ASCII byte per low byte. The
        // length field counts bytes with the terminator: "Root Entry" gives 22.
        const std::size_t name_length = std::min<std::size_t>(e.name.size(), 31);
        for (std::size_t i = 0; i < name_length; ++i)
            out[at + 2 * i] = e.name[i];
        put_u16(out, at + 0x40, static_cast<std::uint16_t>(2 * (name_length + 1)));
        out[at + 0x42] = static_cast<char>(e.type);
        out[at + 0x43] = static_cast<char>(links[id].color);
        put_u32(out, at + 0x44, links[id].left);
        put_u32(out, at + 0x48, links[id].right);
        put_u32(out, at + 0x4C, links[id].child);
        // Only the root entry carries the class id.
        if (e.type == TYPE_ROOT)
            for (std::size_t i = 0; i < 16; ++i)
                out[at + 0x50 + i] = static_cast<char>(m_root_class_id[i]);
        put_u32(out, at + 0x74, links[id].start);
        put_u64(out, at + 0x78, links[id].size);
    }
    for (std::size_t i = 0; i < fat.size(); ++i)
        put_u32(out, sector_at(fat_first) + 4 * i, fat[i]);
    // Extra table sectors list allocation-table sector ids after the header's 109. Each sector's
    // last slot links to the next such sector, or holds END_OF_CHAIN in the last one.
    for (std::size_t d = 0; d < difat_sectors; ++d) {
        const std::size_t at = sector_at(difat_first + d);
        for (std::size_t i = 0; i + 1 < IDS_PER_SECTOR; ++i) {
            const std::size_t k = HEADER_DIFAT_IDS + d * (IDS_PER_SECTOR - 1) + i;
            put_u32(out, at + 4 * i,
                    k < fat_sectors ? static_cast<std::uint32_t>(fat_first + k) : FREE_SECTOR);
        }
        put_u32(out, at + 4 * (IDS_PER_SECTOR - 1),
                d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_first + d + 1)
                                      : END_OF_CHAIN);
    }
    return out;
}

} // namespace quill::msg
