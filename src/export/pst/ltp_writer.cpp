/*
 * Lays out the store's property contexts and tables as heaps of allocations inside data blocks.
 * HeapBuilder packs allocations into blocks that each end in a map of slot offsets, and writes a
 * block through NdbWriter once it is closed. Block 0 and the map blocks are the exception: their
 * headers carry fill levels of later blocks, so they wait, and take_blocks writes whatever is
 * left. write_bth sorts fixed-size records by key and stacks them into a tree of allocations,
 * whose header goes into a slot reserved earlier. build_property_context and TableBuilder turn
 * MAPI properties into records or rows: small variable values go into the heap and large ones into
 * subnodes.
 */
#include "export/pst/ltp_writer.h"

#include "export/mapi/utf16.h"
#include "export/pst/pst_bytes.h"
#include "export/pst/pst_layout.h"

#include <algorithm>

namespace quill::pst {

using namespace layout;

namespace {

// Rounds up to an even count: 7 gives 8 and 8 stays 8. The page map after the data therefore
// starts at an even offset.
std::size_t round_even(std::size_t v) {
    return (v + 1) & ~std::size_t{1};
}

// Fill level of a heap block: how much room is left, in the 16 steps the store format uses.
std::uint8_t fill_level(std::size_t free_bytes) {
    // Takes the first limit that the free room reaches: 3000 free bytes pass 2560 but not 3584,
    // which gives level 1; fewer than 8 free bytes give 15.
    static constexpr std::size_t LIMITS[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                             512,  256,  128,  64,   32,   16,   8};
    for (std::uint8_t level = 0; level < 15; ++level) {
        if (free_bytes >= LIMITS[level])
            return level;
    }
    return 15;
}

// Reads the first key_size bytes of a record as a little-endian unsigned number, so that records
// sort by key value and not by byte order.
std::uint64_t key_value(std::string_view record, std::size_t key_size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < key_size; ++i)
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(record[i])) << (8 * i);
    return v;
}

// Only text and binary values are stored out of line through an HNID; the other kept types fit
// inside a record or a cell.
bool is_variable(mapi::PropType type) {
    return type == mapi::PT_UNICODE || type == mapi::PT_BINARY;
}

// Size of a table cell of this type: 8 for 64-bit values, 4 for 32-bit ones and HNIDs, 1 for
// booleans; 0 for types the writer does not keep.
std::uint8_t cell_size(mapi::PropType type) {
    switch (type) {
    case mapi::PT_I8:
    case mapi::PT_SYSTIME:
        return 8;
    case mapi::PT_LONG:
    case mapi::PT_UNICODE:
    case mapi::PT_BINARY:
        return 4;
    case mapi::PT_BOOLEAN:
        return 1;
    }
    return 0;
}

} // namespace

// Block 0 opens with the heap header. Block HN_BITMAP_FIRST_BLOCK, and every HN_BITMAP_EVERY-th
// block after it, opens with a bitmap header; every other block opens with a page header.
std::size_t HeapBuilder::header_size(std::size_t block_index) const {
    if (block_index == 0)
        return HNHDR_SIZE;
    if (block_index >= HN_BITMAP_FIRST_BLOCK &&
        (block_index - HN_BITMAP_FIRST_BLOCK) % HN_BITMAP_EVERY == 0)
        return HNBITMAPHDR_SIZE;
    return HNPAGEHDR_SIZE;
}

// A map block carries the fill levels of itself and the blocks after it; the first block those
// of the first few.
bool HeapBuilder::maps_levels(std::size_t block_index) const {
    return block_index == 0 || header_size(block_index) == HNBITMAPHDR_SIZE;
}

std::uint32_t HeapBuilder::allocate(std::string_view bytes) {
    // Callers split larger data or send it to subnodes before it reaches the heap.
    if (bytes.size() > HN_MAX_ALLOC)
        throw PstFailure("heap allocation too large");
    if (m_written.empty()) {
        m_written.emplace_back();
        // operator[] creates an empty held block 0, which becomes the first open block.
        m_held[0];
    }
    const std::size_t index = m_written.size() - 1;
    const Block& open = m_held.at(index);
    // n counts the open block's slots, including this new one.
    const std::size_t n = open.starts.size() + 1;
    // This is the block's size with the new slot added: header and data rounded to even, then the
    // page map of two 2-byte counts and n + 1 offsets. For example, data of 100, a new slot of 31
    // and n of 3 give round_even(h + 131) + 4 + 8.
    const std::size_t size =
        round_even(header_size(index) + open.data.size() + bytes.size()) + 4 + 2 * (n + 1);
    if (n > HN_MAX_ALLOCS_PER_BLOCK || size > BLOCK_MAX_DATA) {
        // Block indexes must fit in the 16 bits that fill reads them back from (hid >> 16).
        if (m_written.size() >= 0xFFFF)
            throw PstFailure("heap too large");
        // The full block is closed before a fresh one opens, and written unless it is a map block.
        // Once written, its slots can no longer be filled.
        close_last();
        m_written.emplace_back();
        m_held[m_written.size() - 1];
    }
    const std::size_t last = m_written.size() - 1;
    Block& b = m_held.at(last);
    // Starts are offsets from the block's beginning, header included; fill subtracts the header
    // again to index into data.
    b.starts.push_back(static_cast<std::uint16_t>(header_size(last) + b.data.size()));
    b.data.append(bytes);
    // Slot numbers are 1-based, since fill treats slot 0 as no slot.
    return make_hid(static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(b.starts.size()));
}

void HeapBuilder::fill(std::uint32_t hid, std::string_view bytes) {
    // The block index comes from the top 16 bits and the 1-based slot number from bits 5 to 15.
    const std::size_t index = hid >> 16;
    const std::size_t alloc = (hid >> 5) & 0x7FF;
    const auto it = m_held.find(index);
    // Refuses a slot whose block has already been written (and so erased from m_held), and a slot
    // number the block never gave out.
    if (it == m_held.end() || alloc == 0 || alloc > it->second.starts.size())
        throw PstFailure("heap slot no longer held");
    Block& b = it->second;
    // A slot ends where the next one begins; the last slot ends where the block's data ends.
    const std::size_t start = b.starts[alloc - 1] - header_size(index);
    const std::size_t end =
        alloc < b.starts.size() ? b.starts[alloc] - header_size(index) : b.data.size();
    // Only a refill of exactly the slot's size is allowed, so that later slots keep their offsets.
    if (end - start != bytes.size())
        throw PstFailure("heap slot of another size");
    b.data.replace(start, bytes.size(), bytes);
}

// The open block is complete: its fill level is known, and it is written unless its header
// waits for levels still to come; a map block waiting for this level is written now.
void HeapBuilder::close_last() {
    const std::size_t index = m_written.size() - 1;
    const Block& b = m_held.at(index);
    const std::size_t size =
        round_even(header_size(index) + b.data.size()) + 4 + 2 * (b.starts.size() + 1);
    // close_last runs once per block, in block order, so m_levels[i] is block i's level, based on
    // how far the block stays below BLOCK_MAX_DATA.
    m_levels.push_back(fill_level(BLOCK_MAX_DATA - size));
    // Block 0 and map blocks stay held, because their headers list levels of blocks that are not
    // closed yet.
    if (!maps_levels(index))
        write(index);
    // A map block m covers blocks m to m + HN_BITMAP_EVERY - 1. When the last of those closes, all
    // its levels are known and it is written. Block 0 is left for take_blocks.
    if (index + 1 > HN_BITMAP_EVERY) {
        const std::size_t map = index + 1 - HN_BITMAP_EVERY;
        if (map != 0 && maps_levels(map) && m_held.count(map))
            write(map);
    }
}

void HeapBuilder::write(std::size_t index) {
    Block& b = m_held.at(index);
    // The page map sits at an even offset just past the header and the data.
    const std::size_t map_at = round_even(header_size(index) + b.data.size());
    // Packs two 4-bit levels per byte, with the earlier block in the low half. Levels of blocks
    // not closed yet stay 0.
    auto put_levels = [&](std::string& block, std::size_t at, std::size_t first,
                          std::size_t count) {
        for (std::size_t j = 0; j < count && first + j < m_levels.size(); ++j) {
            const std::size_t byte = at + j / 2;
            const auto shift = static_cast<unsigned>((j % 2) * 4);
            put_u8(block, byte,
                   static_cast<std::uint8_t>(static_cast<std::uint8_t>(block[byte]) |
                                             (m_levels[first + j] << shift)));
        }
    };
    std::string block(header_size(index), '\0');
    put_u16(block, 0, static_cast<std::uint16_t>(map_at));
    if (index == 0) {
        put_u8(block, 2, HN_SIG);
        put_u8(block, HNHDR_CLIENT_SIG, m_client);
        put_u32(block, HNHDR_USER_ROOT, m_user_root);
        // Block 0's header holds the levels of the first HN_FILL_IN_HEADER blocks, together with
        // the user root, so set_user_root must come before take_blocks.
        put_levels(block, HNHDR_FILL, 0, HN_FILL_IN_HEADER);
    } else if (header_size(index) == HNBITMAPHDR_SIZE) {
        put_levels(block, HNBITMAPHDR_FILL, index, HN_BITMAP_EVERY);
    }
    block += b.data;
    // Pads with zeros up to the even map offset.
    block.resize(map_at, '\0');
    // The page map holds the slot count, a zero, each slot's start, and then the data's end, which
    // bounds the last slot.
    append_u16(block, static_cast<std::uint16_t>(b.starts.size()));
    append_u16(block, 0);
    for (std::uint16_t start : b.starts)
        append_u16(block, start);
    append_u16(block, static_cast<std::uint16_t>(header_size(index) + b.data.size()));
    // The written block's reference is stored at its own index, so m_written stays in block order
    // whatever order the blocks are written in.
    m_written[index] = m_ndb.write_data_block(block);
    m_held.erase(index);
}

std::vector<BlockRef> HeapBuilder::take_blocks() {
    // A heap with no allocations still gets a block 0, so that its header is written.
    if (m_written.empty()) {
        m_written.emplace_back();
        m_held[0];
    }
    close_last();
    // Writes what is still held, highest index first: block 0, plus any map block whose last
    // covered block never came. put_levels leaves their missing levels at 0.
    while (!m_held.empty())
        write(m_held.rbegin()->first);
    std::vector<BlockRef> out = std::move(m_written);
    m_written.clear();
    m_levels.clear();
    return out;
}

void write_bth(HeapBuilder& heap, std::uint32_t header, std::uint8_t key_size,
               std::uint8_t data_size, std::string records, std::uint32_t leaf) {
    // Each record is a little-endian key of key_size bytes followed by data_size bytes; count
    // rounds down.
    std::size_t entry_size = std::size_t{key_size} + data_size;
    auto key_at = [&](std::size_t i) {
        return key_value(std::string_view(records).substr(i * entry_size), key_size);
    };
    std::size_t count = records.size() / entry_size;
    // Sorting is skipped when the keys already ascend. stable_sort keeps records with equal keys
    // in their given order.
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i)
        sorted = key_at(i - 1) <= key_at(i);
    if (!sorted) {
        std::vector<std::uint32_t> order(count);
        for (std::size_t i = 0; i < count; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return key_at(a) < key_at(b); });
        std::string in_order;
        in_order.reserve(records.size());
        for (std::uint32_t i : order)
            in_order.append(records, i * entry_size, entry_size);
        records = std::move(in_order);
    }
    std::uint32_t root = 0;
    std::uint8_t levels = 0;
    // Each pass either places all records in one allocation, which becomes the root, or splits
    // them into allocations of per_alloc records. In the second case it builds the level above
    // from each chunk's first key and HID. For example, 2.5 × per_alloc records give 3 allocations
    // and an upper level of 3 entries, with levels = 1. With no records, root and levels stay 0.
    while (count > 0) {
        // Recomputed on each pass, because upper levels carry 4-byte HIDs as their data.
        const std::size_t per_alloc = HN_MAX_ALLOC / entry_size;
        if (count <= per_alloc) {
            // A reserved leaf slot receives the records in place; fill throws unless the slot was
            // reserved at exactly their size.
            if (leaf != 0) {
                heap.fill(leaf, records);
                root = leaf;
            } else {
                root = heap.allocate(records);
            }
            break;
        }
        std::string upper;
        for (std::size_t i = 0; i < count; i += per_alloc) {
            const std::size_t end = std::min(count, i + per_alloc);
            const std::uint32_t hid = heap.allocate(
                std::string_view(records).substr(i * entry_size, (end - i) * entry_size));
            upper.append(records, i * entry_size, key_size);
            append_u32(upper, hid);
        }
        records = std::move(upper);
        entry_size = std::size_t{key_size} + 4;
        count = records.size() / entry_size;
        ++levels;
    }
    std::string bytes;
    append_u8(bytes, HN_CLIENT_BTH);
    append_u8(bytes, key_size);
    append_u8(bytes, data_size);
    append_u8(bytes, levels);
    append_u32(bytes, root);
    // The header is written last, because root and levels are known only now.
    heap.fill(header, bytes);
}

// Converts a value to store form: 32-bit, boolean and 64-bit values little-endian, and text as
// UTF-16LE in out. Binary is returned as a view into the value itself, valid only while that value
// lives. Returns false when the value does not hold what the tag's type needs, or when the type is
// none of these six.
bool property_bytes(std::uint32_t tag, const mapi::PropValue& value, std::string& out,
                    std::string_view& borrowed) {
    out.clear();
    borrowed = {};
    switch (mapi::tag_type(tag)) {
    case mapi::PT_LONG:
        if (const auto* v = std::get_if<std::int32_t>(&value)) {
            append_u32(out, static_cast<std::uint32_t>(*v));
            return true;
        }
        return false;
    case mapi::PT_BOOLEAN:
        if (const auto* v = std::get_if<bool>(&value)) {
            append_u8(out, *v ? 1 : 0);
            return true;
        }
        return false;
    case mapi::PT_I8:
        if (const auto* v = std::get_if<std::int64_t>(&value)) {
            append_u64(out, static_cast<std::uint64_t>(*v));
            return true;
        }
        return false;
    case mapi::PT_SYSTIME:
        if (const auto* v = std::get_if<mapi::FileTime>(&value)) {
            append_u64(out, v->ticks);
            return true;
        }
        return false;
    case mapi::PT_UNICODE:
        if (const auto* v = std::get_if<std::string>(&value)) {
            out = mapi::utf8_to_utf16le(*v);
            return true;
        }
        return false;
    case mapi::PT_BINARY:
        if (const auto* v = std::get_if<std::string>(&value)) {
            borrowed = *v;
            return true;
        }
        return false;
    }
    return false;
}

LtpImage build_property_context(const std::vector<mapi::Property>& props, SubnodeIds& ids,
                                NdbWriter& ndb) {
    // The properties kept, with their bytes, first: the number of records must be known
    // before the values are placed, since the records come first in the heap.
    struct Kept {
        std::uint16_t id;
        mapi::PropType type;
        std::string bytes;
        std::string_view borrowed;
    };
    std::vector<Kept> kept;
    for (const mapi::Property& p : props) {
        const std::uint16_t id = mapi::tag_id(p.tag);
        // A property id already seen is dropped, so the first property with that id wins and keys
        // in the tree are unique.
        if (std::any_of(kept.begin(), kept.end(), [id](const Kept& k) { return k.id == id; }))
            continue;
        Kept k{id, mapi::tag_type(p.tag), {}, {}};
        // Leaves out values that do not match their tag's type, and types that are not kept.
        if (!property_bytes(p.tag, p.value, k.bytes, k.borrowed))
            continue;
        // A body of no bytes is no body: readers refuse to read an empty one.
        if (is_variable(k.type) && k.bytes.empty() && k.borrowed.empty() &&
            (p.tag == mapi::PR_BODY || p.tag == mapi::PR_HTML))
            continue;
        kept.push_back(std::move(k));
    }

    LtpImage image;
    HeapBuilder heap(HN_CLIENT_PC, ndb);
    constexpr std::size_t RECORD_SIZE = 8; // property id 2, type 2, HNID or value 4
    // Header and record slots are reserved before any value is allocated; write_bth fills them
    // once every value has its HNID.
    const std::uint32_t header = heap.reserve(BTH_HEADER_SIZE);
    const std::size_t records_size = kept.size() * RECORD_SIZE;
    // With no properties, no leaf is reserved and the root stays 0. Records too big for one
    // allocation get no leaf either, and write_bth splits them.
    const std::uint32_t leaf =
        !kept.empty() && records_size <= HN_MAX_ALLOC ? heap.reserve(records_size) : 0;
    std::string records;
    for (Kept& k : kept) {
        const std::string_view value =
            k.type == mapi::PT_BINARY ? k.borrowed : std::string_view(k.bytes);
        std::uint32_t hnid = 0;
        // A 32-bit value is kept inside the record itself, little-endian; a boolean is kept as its
        // single byte.
        if (k.type == mapi::PT_LONG) {
            hnid = static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[0])) |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[3])) << 24;
        } else if (k.type == mapi::PT_BOOLEAN) {
            hnid = static_cast<std::uint8_t>(value[0]);
        } else if (value.size() <= HN_MAX_ALLOC) {
            // An empty text too has an allocation, of no bytes: an HNID of 0 names nothing.
            hnid = heap.allocate(value);
        } else {
            // Values too big for the heap go to a subnode, and the record holds the node id in
            // place of an HNID. Binary data stays borrowed from props, so props must outlive the
            // use of the image.
            SubnodeValue sub;
            sub.nid = ids.next(NID_TYPE_LTP);
            if (k.type == mapi::PT_BINARY) {
                sub.borrowed = value;
                sub.is_borrowed = true;
            } else {
                sub.owned = std::move(k.bytes);
            }
            hnid = sub.nid;
            image.subnodes.push_back(std::move(sub));
        }
        // Releases the owned bytes once the value has been placed.
        k.bytes = std::string();
        append_u16(records, k.id);
        append_u16(records, k.type);
        append_u32(records, hnid);
    }
    // Records are keyed by the 2-byte property id and carry 6 data bytes: the type and the HNID.
    write_bth(heap, header, 2, 6, std::move(records), leaf);
    heap.set_user_root(header);
    image.blocks = heap.take_blocks();
    return image;
}

TableBuilder::TableBuilder(std::vector<std::uint32_t> tags, NdbWriter& ndb)
    : m_heap(HN_CLIENT_TC, ndb), m_ndb(ndb) {
    // Row id and version are always the first two columns. Other tags follow in their given order,
    // minus the types cell_size drops and repeats of a property id, with at most 255 columns in
    // all.
    std::vector<std::uint32_t> all = {TAG_LTP_ROW_ID, TAG_LTP_ROW_VER};
    for (std::uint32_t tag : tags) {
        if (cell_size(mapi::tag_type(tag)) == 0)
            continue;
        const bool dup = std::any_of(all.begin(), all.end(), [tag](std::uint32_t t) {
            return mapi::tag_id(t) == mapi::tag_id(tag);
        });
        if (!dup && all.size() < 255)
            all.push_back(tag);
    }
    // Row id and version first, then 8-byte cells, 4-byte cells, 1-byte cells, and the cell
    // existence bitmap.
    std::uint16_t offset = 8;
    std::vector<Column> cols = {{TAG_LTP_ROW_ID, 0, 4, 0}, {TAG_LTP_ROW_VER, 4, 4, 0}};
    // 8-byte cells come first, then 4-byte ones. For example, a SYSTIME, a LONG and a BOOLEAN tag
    // get offsets 8, 16 and 20, with m_end_4b 20, m_end_1b 21 and a row size of 22.
    for (std::uint8_t want : {std::uint8_t{8}, std::uint8_t{4}}) {
        for (std::size_t i = 2; i < all.size(); ++i) {
            const std::uint8_t size = cell_size(mapi::tag_type(all[i]));
            if (size == want) {
                cols.push_back({all[i], offset, size, 0});
                offset = static_cast<std::uint16_t>(offset + size);
            }
        }
    }
    m_end_4b = offset;
    // No 2-byte cells are made, so the 2-byte end equals the 4-byte end.
    m_end_2b = offset;
    for (std::size_t i = 2; i < all.size(); ++i) {
        if (cell_size(mapi::tag_type(all[i])) == 1) {
            cols.push_back({all[i], offset, 1, 0});
            offset = static_cast<std::uint16_t>(offset + 1);
        }
    }
    m_end_1b = offset;
    // The existence bitmap follows the 1-byte cells: one bit per column, rounded up to whole
    // bytes.
    m_row_size = static_cast<std::uint16_t>(offset + (cols.size() + 7) / 8);
    // Column i owns bit i, so bits follow the order row id, version, then 8-, 4- and 1-byte cells.
    for (std::size_t i = 0; i < cols.size(); ++i)
        cols[i].bit = static_cast<std::uint8_t>(i);
    m_columns = std::move(cols);
    // Only whole rows fit in a block; the rest of each block is padding.
    m_rows_per_block = BLOCK_MAX_DATA / m_row_size;
    m_row_index_header = m_heap.reserve(BTH_HEADER_SIZE);
    // build fills this slot, which has room for the info header and one descriptor per column.
    m_info = m_heap.reserve(TCINFO_HEADER_SIZE + TCOLDESC_SIZE * m_columns.size());
}

void TableBuilder::add_row(std::uint32_t row_id, const std::vector<mapi::Property>& cells) {
    std::string row(m_row_size, '\0');
    // Bits are set most significant first: bit 9 is 0x40 in the bitmap's second byte.
    auto set_bit = [&](const Column& c) {
        const std::size_t byte = m_end_1b + c.bit / 8;
        put_u8(row, byte,
               static_cast<std::uint8_t>(static_cast<std::uint8_t>(row[byte]) |
                                         (0x80u >> (c.bit % 8))));
    };
    put_u32(row, 0, row_id);
    put_u32(row, 4, static_cast<std::uint32_t>(row_count() + 1));
    std::string bytes;
    std::string_view borrowed;
    for (const Column& c : m_columns) {
        if (c.tag == TAG_LTP_ROW_ID || c.tag == TAG_LTP_ROW_VER) {
            set_bit(c);
            continue;
        }
        // A cell is taken only from a property with the very same tag, type included. A missing or
        // mismatched property leaves the cell zero and its bit clear.
        const auto it = std::find_if(cells.begin(), cells.end(),
                                     [&](const mapi::Property& p) { return p.tag == c.tag; });
        if (it == cells.end() || !property_bytes(c.tag, it->value, bytes, borrowed))
            continue;
        const std::string_view value =
            mapi::tag_type(c.tag) == mapi::PT_BINARY ? borrowed : std::string_view(bytes);
        if (is_variable(mapi::tag_type(c.tag))) {
            // An empty text or binary value counts as absent, so its bit stays clear.
            if (value.empty())
                continue;
            std::uint32_t hnid = 0;
            if (value.size() <= HN_MAX_ALLOC) {
                hnid = m_heap.allocate(value);
            } else {
                SubnodeValue sub;
                sub.nid = m_cell_ids.next(NID_TYPE_LTP);
                sub.owned = std::string(value);
                hnid = sub.nid;
                m_subnodes.push_back(std::move(sub));
            }
            put_u32(row, c.offset, hnid);
        } else {
            // property_bytes gives fixed-size values exactly their cell's size.
            row.replace(c.offset, c.size, value.substr(0, c.size));
        }
        set_bit(c);
    }
    // Rows never straddle blocks: a full block is padded to the block size, so that readers
    // find row n in block n / rows-per-block.
    if (m_rows.size() / m_row_size >= m_rows_per_block) {
        m_rows.resize(BLOCK_MAX_DATA, '\0');
        m_row_blocks.push_back(m_ndb.write_data_block(m_rows));
        m_rows.clear();
    }
    m_rows += row;
    const auto number = static_cast<std::uint32_t>(row_count());
    // Each row adds an index record of row id then row number; write_bth sorts these by id in
    // build.
    append_u32(m_row_index, row_id);
    append_u32(m_row_index, number);
}

LtpImage TableBuilder::build() {
    LtpImage image;
    write_bth(m_heap, m_row_index_header, 4, 4, std::move(m_row_index));
    m_row_index = {};
    std::uint32_t rows = 0;
    // Rows that never filled a block and fit one allocation stay in the heap. Otherwise every row
    // block, with the last one unpadded, becomes one subnode. A table with no rows keeps the
    // reference 0.
    if (m_row_blocks.empty() && !m_rows.empty() && m_rows.size() <= HN_MAX_ALLOC) {
        rows = m_heap.allocate(m_rows);
    } else if (!m_row_blocks.empty() || !m_rows.empty()) {
        if (!m_rows.empty())
            m_row_blocks.push_back(m_ndb.write_data_block(m_rows));
        SubnodeValue sub;
        sub.nid = m_cell_ids.next(NID_TYPE_LTP);
        sub.blocks = std::move(m_row_blocks);
        sub.is_written = true;
        rows = sub.nid;
        m_subnodes.push_back(std::move(sub));
    }
    m_rows.clear();
    m_row_blocks.clear();
    std::string info;
    append_u8(info, HN_CLIENT_TC);
    append_u8(info, static_cast<std::uint8_t>(m_columns.size()));
    append_u16(info, m_end_4b);
    append_u16(info, m_end_2b);
    append_u16(info, m_end_1b);
    append_u16(info, m_row_size);
    append_u32(info, m_row_index_header);
    append_u32(info, rows);
    append_u32(info, 0);
    for (const Column& c : m_columns) {
        append_u32(info, c.tag);
        append_u16(info, c.offset);
        append_u8(info, c.size);
        append_u8(info, c.bit);
    }
    // The bytes appended above must match the slot reserved in the constructor, or fill throws.
    m_heap.fill(m_info, info);
    // Must be set before take_blocks, which writes the block 0 header that holds the user root.
    m_heap.set_user_root(m_info);
    image.blocks = m_heap.take_blocks();
    image.subnodes = std::move(m_subnodes);
    m_subnodes.clear();
    return image;
}

} // namespace quill::pst
