/*
 * Parses a compound-file (CFB) image held in memory into a tree of named storages and streams,
 * rejecting any image whose structure breaks the format, and then checks that a parsed file has
 * the storage and property-stream layout of a message. `read_cfb` runs the private `Reader`
 * through fixed stages: the FAT, the directory, the mini FAT and mini stream, the sibling trees,
 * and the stream contents. During these stages every sector and mini sector is claimed by at most
 * one chain. A final pass requires every allocated sector to have been claimed. `check_msg_layout`
 * then walks the resulting `CfbFile`, using `check_object` to match each object's property table
 * against its value streams.
 */
#include "support/cfb_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace quill::test {

namespace {

// Reserved sector numbers from the compound-file format; any value above MAXREGSECT is not a real
// sector. NOSTREAM shares FREESECT's value and marks an absent directory link.
constexpr std::uint32_t MAXREGSECT = 0xFFFFFFFA;
constexpr std::uint32_t DIFSECT = 0xFFFFFFFC;
constexpr std::uint32_t FATSECT = 0xFFFFFFFD;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t NOSTREAM = 0xFFFFFFFF;

// Little-endian reads with no bounds check, so callers must ensure `at + 2` (or `at + 4`) bytes
// exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) |
           (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// One 128-byte directory entry as stored. Type 0 is an unused slot, 1 a storage, 2 a stream, and 5
// the root, as the checks below use them.
struct Raw {
    std::u16string name;
    int type = 0;
    std::uint32_t left = NOSTREAM, right = NOSTREAM, child = NOSTREAM;
    int color = 1; // 0 red, 1 black
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

// Compound-file order of sibling names: shorter first, then by upper-cased code units.
int compare_names(const std::u16string& a, const std::u16string& b) {
    // Example: "B" sorts before "ab" because length decides first; "ab" and "AB" compare equal, so
    // siblings differing only in ASCII case count as repeats.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
        if (up(a[i]) != up(b[i]))
            return up(a[i]) < up(b[i]) ? -1 : 1;
    }
    return 0;
}

// Keeps references to the input bytes, the output file and the error string, so all three must
// outlive `run`. Every stage reports its first failure through `fail` and stops there.
class Reader {
  public:
    Reader(std::string_view bytes, CfbFile& out, std::string& error)
        : m_bytes(bytes), m_out(out), m_error(error) {}

    // The stages are ordered by data dependency. Chains need `m_fat`, the mini stream needs the
    // root entry, streams need `m_raw_of`, and the ownership check needs every claim made first.
    bool run() {
        if (m_bytes.size() < 512)
            return fail("shorter than a header");
        static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (std::memcmp(m_bytes.data(), signature, 8) != 0)
            return fail("no compound-file signature");
        const std::uint16_t major = u16(m_bytes, 26);
        if (u16(m_bytes, 28) != 0xFFFE)
            return fail("byte order mark not FFFE");
        const std::uint16_t shift = u16(m_bytes, 30);
        if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
            return fail("version and sector size do not match");
        if (u16(m_bytes, 32) != 6)
            return fail("mini sector size not 64");
        if (major == 3 && u32(m_bytes, 40) != 0)
            return fail("version 3 with a directory sector count");
        if (u32(m_bytes, 56) != 4096)
            return fail("mini stream cutoff not 4096");
        // Shift 9 gives 512-byte sectors and shift 12 gives 4096-byte sectors; the header takes
        // the space of sector -1.
        m_sector = std::size_t{1} << shift;
        if (m_bytes.size() < m_sector)
            return fail("shorter than its first sector");
        // Rounds up the bytes after the header, so a partial final sector still counts. Example:
        // 2600 bytes with 512-byte sectors gives (2088 + 511) / 512 = 5 sectors.
        m_sectors = (m_bytes.size() - m_sector + m_sector - 1) / m_sector;
        m_owner.assign(m_sectors, 0);
        return read_fat() && read_directory() && read_minifat() && read_tree() && read_streams() &&
               check_all_sectors_owned();
    }

  private:
    bool fail(std::string what) {
        m_error = std::move(what);
        return false;
    }

    // Sector n starts at (n + 1) * m_sector because the header comes first. The last sector may
    // come back short, and callers that need a full sector check the size. `n` must be below
    // `m_sectors`, which `claim` enforces before any read.
    std::string_view sector(std::uint32_t n) const {
        const std::size_t at = (std::size_t{n} + 1) * m_sector;
        return m_bytes.substr(at, std::min(m_sector, m_bytes.size() - at));
    }

    // Marks a sector as owned by one structure. This catches chains that loop, cross each other,
    // or reuse FAT and DIFAT sectors.
    bool claim(std::uint32_t n, const char* what) {
        if (n >= m_sectors)
            return fail(std::string(what) + ": sector " + std::to_string(n) + " past the end");
        if (m_owner[n])
            return fail(std::string(what) + ": sector " + std::to_string(n) + " used twice");
        m_owner[n] = 1;
        return true;
    }

    bool read_fat() {
        const std::uint32_t fat_count = u32(m_bytes, 44);
        std::vector<std::uint32_t> fat_sectors;
        // The header holds the first 109 FAT sector numbers from offset 76. Free slots are skipped
        // rather than treated as list ends.
        for (int i = 0; i < 109; ++i) {
            const std::uint32_t s = u32(m_bytes, 76 + 4 * std::size_t(i));
            if (s == FREESECT)
                continue;
            fat_sectors.push_back(s);
        }
        std::uint32_t next = u32(m_bytes, 68);
        const std::uint32_t difat_count = u32(m_bytes, 72);
        std::vector<std::uint32_t> difat_sectors;
        for (std::uint32_t k = 0; k < difat_count; ++k) {
            if (!claim(next, "DIFAT"))
                return false;
            difat_sectors.push_back(next);
            std::string_view s = sector(next);
            if (s.size() < m_sector)
                return fail("DIFAT sector cut short");
            // The last 4 bytes of each DIFAT sector link to the next DIFAT sector, so only the
            // entries before them name FAT sectors.
            for (std::size_t i = 0; i + 4 < m_sector; i += 4) {
                if (u32(s, i) != FREESECT)
                    fat_sectors.push_back(u32(s, i));
            }
            next = u32(s, m_sector - 4);
        }
        // After `difat_count` sectors the link must be an end marker. When the count is zero the
        // header's start field goes unchecked.
        if (difat_count && next != ENDOFCHAIN && next != FREESECT)
            return fail("DIFAT chain does not end");
        if (fat_sectors.size() != fat_count)
            return fail("FAT sector count " + std::to_string(fat_count) + " but DIFAT lists " +
                        std::to_string(fat_sectors.size()));
        for (std::uint32_t s : fat_sectors) {
            if (!claim(s, "FAT"))
                return false;
            std::string_view b = sector(s);
            if (b.size() < m_sector)
                return fail("FAT sector cut short");
            for (std::size_t i = 0; i < m_sector; i += 4)
                m_fat.push_back(u32(b, i));
        }
        // The FAT must describe every sector of the file. Entries beyond the file exist only
        // because FAT sectors are whole, and those must be free.
        if (m_fat.size() < m_sectors)
            return fail("FAT shorter than the file");
        for (std::uint32_t s : fat_sectors)
            if (m_fat[s] != FATSECT)
                return fail("FAT sector not marked FATSECT");
        for (std::uint32_t s : difat_sectors)
            if (m_fat[s] != DIFSECT)
                return fail("DIFAT sector not marked DIFSECT");
        for (std::size_t s = m_sectors; s < m_fat.size(); ++s)
            if (m_fat[s] != FREESECT)
                return fail("FAT entry past the end of the file in use");
        return true;
    }

    // The sectors of the chain from `start`, each claimed once.
    bool chain(std::uint32_t start, const char* what, std::vector<std::uint32_t>& out) {
        for (std::uint32_t s = start; s != ENDOFCHAIN;) {
            if (s > MAXREGSECT || !claim(s, what))
                return s > MAXREGSECT ? fail(std::string(what) + ": bad sector number") : false;
            out.push_back(s);
            s = m_fat[s];
        }
        return true;
    }

    // Concatenates whole sectors, so the result can be longer than the stream it holds; callers
    // trim it to the recorded size.
    std::string chain_bytes(const std::vector<std::uint32_t>& sectors) const {
        std::string data;
        for (std::uint32_t s : sectors)
            data += sector(s);
        return data;
    }

    bool read_directory() {
        std::vector<std::uint32_t> sectors;
        if (!chain(u32(m_bytes, 48), "directory", sectors))
            return false;
        const std::string dir = chain_bytes(sectors);
        // Reads each complete 128-byte entry. A trailing fragment smaller than an entry is
        // ignored.
        for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
            Raw e;
            const std::uint16_t name_bytes = u16(dir, at + 64);
            e.type = static_cast<unsigned char>(dir[at + 66]);
            if (e.type != 0) {
                // The name length counts bytes including the UTF-16 terminator, so valid values
                // are even and run from 2 to 64. The loop copies every code unit except the
                // terminator.
                if (name_bytes < 2 || name_bytes > 64 || name_bytes % 2)
                    return fail("directory entry with a bad name length");
                for (std::size_t i = 0; i + 2 < name_bytes; i += 2)
                    e.name.push_back(static_cast<char16_t>(u16(dir, at + i)));
                if (u16(dir, at + name_bytes - 2) != 0)
                    return fail("directory entry name not terminated");
            }
            e.color = static_cast<unsigned char>(dir[at + 67]);
            e.left = u32(dir, at + 68);
            e.right = u32(dir, at + 72);
            e.child = u32(dir, at + 76);
            e.start = u32(dir, at + 116);
            // The size is read as 64 bits from two 32-bit halves.
            e.size = u32(dir, at + 120) | (std::uint64_t{u32(dir, at + 124)} << 32);
            m_raw.push_back(e);
        }
        if (m_raw.empty() || m_raw[0].type != 5)
            return fail("first directory entry is not the root");
        return true;
    }

    bool read_minifat() {
        std::vector<std::uint32_t> sectors;
        // A mini FAT start of ENDOFCHAIN means no mini FAT, and then the header's sector count
        // must be zero.
        if (u32(m_bytes, 60) != ENDOFCHAIN && !chain(u32(m_bytes, 60), "mini FAT", sectors))
            return false;
        if (sectors.size() != u32(m_bytes, 64))
            return fail("mini FAT sector count does not match its chain");
        const std::string b = chain_bytes(sectors);
        for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
            m_minifat.push_back(u32(b, i));
        std::vector<std::uint32_t> mini_sectors;
        // The root entry's start and size describe the mini stream, which is stored in regular
        // sectors. Its chain must hold exactly ceil(size / sector size) sectors. Example: a size
        // of 1000 with 512-byte sectors needs 2.
        if (m_raw[0].size > 0 && !chain(m_raw[0].start, "mini stream", mini_sectors))
            return false;
        if (mini_sectors.size() != (m_raw[0].size + m_sector - 1) / m_sector)
            return fail("mini stream chain length does not match its size");
        m_mini_stream = chain_bytes(mini_sectors);
        // One flag per mini FAT entry, set as stream chains claim mini sectors in `read_streams`.
        m_mini_owner.assign(m_minifat.size(), 0);
        return true;
    }

    // Collects the siblings of one tree in order and checks that it is a red-black tree: no red
    // node with a red child, and as many black nodes on every path down (`black`, the number on
    // the paths below `node`, null links counted as one).
    bool siblings(std::uint32_t node, std::vector<std::size_t>& out, int depth, bool parent_red,
                  int& black) {
        // A null link sets `black` to 1. Example: a black entry whose links are both null gets 1
        // from each side and reports 2.
        black = 1;
        if (node == NOSTREAM)
            return true;
        if (node >= m_raw.size() || m_raw[node].type == 0)
            return fail("directory link to a missing entry");
        // `m_seen` is shared across every tree and already holds the root, so a link back to the
        // root or into another storage's tree also fails. The depth limit bounds the recursion.
        if (m_seen.count(node) || depth > 10000)
            return fail("directory entry reached twice");
        m_seen.insert(node);
        const int color = m_raw[node].color;
        if (color != 0 && color != 1)
            return fail("directory entry of color " + std::to_string(color));
        const bool red = color == 0;
        if (red && parent_red)
            return fail("red directory entry below a red one");
        int left_black = 0, right_black = 0;
        if (!siblings(m_raw[node].left, out, depth + 1, red, left_black))
            return false;
        // The in-order walk emits left subtree, node, then right subtree, which the caller checks
        // for strictly ascending names.
        out.push_back(node);
        if (!siblings(m_raw[node].right, out, depth + 1, red, right_black))
            return false;
        if (left_black != right_black)
            return fail("paths of unequal black length below directory entry " +
                        std::to_string(node));
        black = left_black + (red ? 0 : 1);
        return true;
    }

    // Appends the children of raw entry `index` to the output after all of `parent_out`'s earlier
    // entries, so children appear in sorted order. Each storage recurses depth-first before its
    // later siblings are added.
    bool storage(std::size_t index, std::size_t parent_out) {
        std::vector<std::size_t> kids;
        int black = 0;
        // The tree's root is black: given as if below a red node.
        if (!siblings(m_raw[index].child, kids, 0, true, black))
            return false;
        for (std::size_t i = 1; i < kids.size(); ++i)
            if (compare_names(m_raw[kids[i - 1]].name, m_raw[kids[i]].name) >= 0)
                return fail("siblings out of order or repeated below entry " +
                            std::to_string(index));
        for (std::size_t k : kids) {
            CfbEntry e;
            for (char16_t c : m_raw[k].name)
                e.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            e.type = m_raw[k].type;
            if (e.type != 1 && e.type != 2)
                return fail("entry of type " + std::to_string(e.type) + " below the root");
            // Records the output position before the push, and `m_raw_of` grows alongside
            // `m_out.entries` so both vectors stay index-aligned.
            const std::size_t pos = m_out.entries.size();
            m_raw_of.push_back(k);
            m_out.entries.push_back(std::move(e));
            m_out.entries[parent_out].children.push_back(pos);
            if (m_raw[k].type == 1) {
                if (!storage(k, pos))
                    return false;
            } else if (m_raw[k].child != NOSTREAM) {
                return fail("stream with children");
            }
        }
        return true;
    }

    bool read_tree() {
        m_out.entries.clear();
        // The root is always output entry 0 and raw entry 0, and it is marked seen before the
        // walk.
        m_out.entries.push_back(CfbEntry{"Root Entry", 5, {}, {}});
        m_raw_of.push_back(0);
        m_seen.insert(0);
        if (!storage(0, 0))
            return false;
        // Any used slot left unseen after the walk is an orphan, whatever its contents.
        for (std::size_t i = 0; i < m_raw.size(); ++i)
            if (m_raw[i].type != 0 && !m_seen.count(static_cast<std::uint32_t>(i)))
                return fail("directory entry not reachable from the root");
        return true;
    }

    bool read_streams() {
        for (std::size_t i = 0; i < m_out.entries.size(); ++i) {
            CfbEntry& e = m_out.entries[i];
            if (e.type != 2)
                continue;
            const Raw& r = m_raw[m_raw_of[i]];
            // This bound rejects absurd sizes before any allocation; the chain length check below
            // is the precise test.
            if (r.size > m_bytes.size())
                return fail("stream larger than the file");
            if (r.size == 0)
                continue;
            // Streams under the 4096-byte cutoff live in the mini stream in 64-byte units. The
            // mini FAT links them, and `m_mini_owner` catches mini sectors that are shared or form
            // cycles.
            if (r.size < 4096) {
                for (std::uint32_t s = r.start; s != ENDOFCHAIN;) {
                    // An index at or past the mini FAT's size fails here, which covers every
                    // reserved value except ENDOFCHAIN.
                    if (s >= m_minifat.size() || m_mini_owner[s])
                        return fail("mini chain of " + e.name + " broken or shared");
                    m_mini_owner[s] = 1;
                    if ((std::size_t{s} + 1) * 64 > m_mini_stream.size())
                        return fail("mini sector past the mini stream");
                    e.data += m_mini_stream.substr(std::size_t{s} * 64, 64);
                    s = m_minifat[s];
                }
            } else {
                std::vector<std::uint32_t> sectors;
                if (!chain(r.start, e.name.c_str(), sectors))
                    return false;
                e.data = chain_bytes(sectors);
            }
            // The chain may overrun the size by less than one unit. Example: a 100-byte mini
            // stream uses 2 mini sectors, giving 128 bytes, and the 28 extra bytes are cut off.
            const std::size_t unit = r.size < 4096 ? 64 : m_sector;
            if (e.data.size() < r.size || e.data.size() - r.size >= unit)
                return fail("chain of " + e.name + " does not match its size");
            e.data.resize(r.size);
        }
        return true;
    }

    // Zero-size streams claim nothing, so their start fields are not checked here either.
    bool check_all_sectors_owned() {
        for (std::size_t s = 0; s < m_sectors; ++s)
            if (!m_owner[s] && m_fat[s] != FREESECT)
                return fail("sector " + std::to_string(s) + " allocated but in no chain");
        for (std::size_t s = 0; s < m_minifat.size(); ++s)
            if (!m_mini_owner[s] && m_minifat[s] != FREESECT)
                return fail("mini sector allocated but in no chain");
        return true;
    }

    std::string_view m_bytes;
    CfbFile& m_out;
    std::string& m_error;
    std::size_t m_sector = 512;
    std::size_t m_sectors = 0;
    // One flag per sector, set by `claim`.
    std::vector<char> m_owner;
    std::vector<std::uint32_t> m_fat;
    std::vector<std::uint32_t> m_minifat;
    std::vector<char> m_mini_owner;
    std::string m_mini_stream;
    std::vector<Raw> m_raw;
    std::vector<std::size_t> m_raw_of; // output entry -> raw entry
    std::set<std::uint32_t> m_seen;
};

} // namespace

// Resolves a '/'-separated path of child names from the root. An empty path yields the root, and
// an unknown component yields null. Example: "a/b" finds child "a" of the root, then its child
// "b". A trailing slash ends the walk at the last named entry.
const CfbEntry* CfbFile::find(std::string_view path) const {
    if (entries.empty())
        return nullptr;
    const CfbEntry* at = &entries[0];
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        const CfbEntry* next = nullptr;
        for (std::size_t c : at->children)
            if (entries[c].name == part)
                next = &entries[c];
        if (!next)
            return nullptr;
        at = next;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return at;
}

bool read_cfb(std::string_view bytes, CfbFile& out, std::string& error) {
    // `out` is reset first. On failure it may still hold the entries parsed before the error.
    out = CfbFile{};
    return Reader(bytes, out, error).run();
}

namespace {

// Checks one object's property stream: a header of `header_size` bytes followed by 16-byte
// records. Each record whose type is in the listed set must have exactly one matching
// `__substg1.0_` stream. In the other direction, every such stream among the object's children
// must be named by some record.
bool check_object(const CfbFile& file, const CfbEntry& object, std::size_t header_size,
                  const std::string& where, std::string& error) {
    const CfbEntry* props = nullptr;
    for (std::size_t c : object.children)
        if (file.entries[c].name == "__properties_version1.0")
            props = &file.entries[c];
    if (!props || props->type != 2) {
        error = where + ": no property stream";
        return false;
    }
    const std::string& p = props->data;
    if (p.size() < header_size || (p.size() - header_size) % 16 != 0) {
        error = where + ": property stream of " + std::to_string(p.size()) + " bytes";
        return false;
    }
    std::set<std::string> expected;
    for (std::size_t at = header_size; at < p.size(); at += 16) {
        const std::uint32_t tag = u32(p, at);
        const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
        // Only records of these types keep their values in separate streams; all others are
        // skipped.
        const bool variable = type == 0x001F || type == 0x001E || type == 0x0102 || type == 0x0048;
        if (!variable)
            continue;
        char name[32];
        // The stream name is the full 32-bit tag in eight upper-case hex digits.
        std::snprintf(name, sizeof name, "__substg1.0_%08X", tag);
        if (!expected.insert(name).second) {
            error = where + ": property " + name + " listed twice";
            return false;
        }
        const CfbEntry* value = nullptr;
        for (std::size_t c : object.children)
            if (file.entries[c].name == name)
                value = &file.entries[c];
        if (!value || value->type != 2) {
            error = where + ": no stream for " + name;
            return false;
        }
        const std::uint64_t size = u32(p, at + 8);
        // The recorded size includes a terminator that the stream omits: 2 bytes for type 0x001F
        // and 1 for 0x001E. Type 0x001F data must also have an even length.
        const std::uint64_t stream = value->data.size() + (type == 0x001F   ? 2
                                                           : type == 0x001E ? 1
                                                                            : 0);
        if (size != stream || (type == 0x001F && value->data.size() % 2)) {
            error = where + ": size of " + std::string(name) + " is " + std::to_string(size) +
                    ", stream holds " + std::to_string(value->data.size());
            return false;
        }
    }
    for (std::size_t c : object.children) {
        const CfbEntry& e = file.entries[c];
        if (e.type == 2 && e.name.rfind("__substg1.0_", 0) == 0 && !expected.count(e.name)) {
            error = where + ": stream " + e.name + " without a property entry";
            return false;
        }
    }
    return true;
}

} // namespace

bool check_msg_layout(const CfbFile& file, std::string& error) {
    if (file.entries.empty()) {
        error = "no root";
        return false;
    }
    const CfbEntry& root = file.entries[0];
    // The message's own property header is 32 bytes, while recipient and attachment headers are 8.
    if (!check_object(file, root, 32, "message", error))
        return false;
    // `check_object` has just confirmed that this stream exists, so the lookup cannot return null
    // here.
    const std::string& header = file.find("__properties_version1.0")->data;
    // The header stores the recipient count at offset 16 and the attachment count at offset 20.
    const std::uint32_t recipients = u32(header, 16);
    const std::uint32_t attachments = u32(header, 20);
    std::uint32_t seen_recipients = 0, seen_attachments = 0;
    bool named = false;
    // Every child storage of the root must be a recipient, an attachment, or the named-property
    // storage. Streams are not examined here.
    for (std::size_t c : root.children) {
        const CfbEntry& e = file.entries[c];
        if (e.type != 1)
            continue;
        if (e.name.rfind("__recip_version1.0_#", 0) == 0) {
            ++seen_recipients;
            if (!check_object(file, e, 8, e.name, error))
                return false;
        } else if (e.name.rfind("__attach_version1.0_#", 0) == 0) {
            ++seen_attachments;
            if (!check_object(file, e, 8, e.name, error))
                return false;
        } else if (e.name == "__nameid_version1.0") {
            named = true;
            // The named-property storage must contain at least these three streams.
            for (const char* s :
                 {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"}) {
                const CfbEntry* stream = file.find(std::string("__nameid_version1.0/") + s);
                if (!stream || stream->type != 2) {
                    error = std::string("named-property storage without ") + s;
                    return false;
                }
            }
        } else {
            error = "unexpected storage " + e.name;
            return false;
        }
    }
    if (seen_recipients != recipients || seen_attachments != attachments) {
        error = "header counts " + std::to_string(recipients) + " recipients and " +
                std::to_string(attachments) + " attachments, the file holds " +
                std::to_string(seen_recipients) + " and " + std::to_string(seen_attachments);
        return false;
    }
    // The counts match, and sibling names are already known to be distinct. Requiring indices 0 to
    // n-1 by exact name therefore means that no other index suffix can appear.
    for (std::uint32_t i = 0; i < recipients; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "__recip_version1.0_#%08X", i);
        if (!file.find(name)) {
            error = std::string("missing ") + name;
            return false;
        }
    }
    for (std::uint32_t i = 0; i < attachments; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", i);
        if (!file.find(name)) {
            error = std::string("missing ") + name;
            return false;
        }
    }
    if (!named) {
        error = "no named-property storage";
        return false;
    }
    return true;
}

} // namespace quill::test
