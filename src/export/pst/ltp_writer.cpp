#include "export/pst/ltp_writer.h"

#include "export/mapi/utf16.h"
#include "export/pst/pst_bytes.h"
#include "export/pst/pst_layout.h"

#include <algorithm>

namespace quill::pst {

using namespace layout;

namespace {

std::size_t round_even(std::size_t v) {
    return (v + 1) & ~std::size_t{1};
}

// Fill level of a heap block: how much room is left, in the 16 steps the store format uses.
std::uint8_t fill_level(std::size_t free_bytes) {
    static constexpr std::size_t LIMITS[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                             512,  256,  128,  64,   32,   16,   8};
    for (std::uint8_t level = 0; level < 15; ++level) {
        if (free_bytes >= LIMITS[level])
            return level;
    }
    return 15;
}

std::uint64_t key_value(const std::string& record, std::size_t key_size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < key_size; ++i)
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(record[i])) << (8 * i);
    return v;
}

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

std::size_t HeapBuilder::header_size(std::size_t block_index) const {
    if (block_index == 0)
        return HNHDR_SIZE;
    if (block_index >= HN_BITMAP_FIRST_BLOCK &&
        (block_index - HN_BITMAP_FIRST_BLOCK) % HN_BITMAP_EVERY == 0)
        return HNBITMAPHDR_SIZE;
    return HNPAGEHDR_SIZE;
}

std::uint32_t HeapBuilder::allocate(std::string_view bytes) {
    if (bytes.size() > HN_MAX_ALLOC)
        throw PstFailure("heap allocation too large");
    if (m_blocks.empty())
        m_blocks.emplace_back();
    auto fits = [&](const Block& b, std::size_t index) {
        const std::size_t n = b.starts.size() + 1;
        const std::size_t size =
            round_even(header_size(index) + b.data.size() + bytes.size()) + 4 + 2 * (n + 1);
        return n <= HN_MAX_ALLOCS_PER_BLOCK && size <= BLOCK_MAX_DATA;
    };
    if (!fits(m_blocks.back(), m_blocks.size() - 1)) {
        if (m_blocks.size() >= 0xFFFF)
            throw PstFailure("heap too large");
        m_blocks.emplace_back();
    }
    const std::size_t index = m_blocks.size() - 1;
    Block& b = m_blocks.back();
    b.starts.push_back(static_cast<std::uint16_t>(header_size(index) + b.data.size()));
    b.data.append(bytes);
    return make_hid(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(b.starts.size()));
}

std::vector<std::string> HeapBuilder::take_blocks() {
    if (m_blocks.empty())
        m_blocks.emplace_back();
    std::vector<std::string> out;
    out.reserve(m_blocks.size());
    std::vector<std::uint8_t> levels;
    std::vector<std::size_t> map_offsets;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        const Block& b = m_blocks[i];
        const std::size_t map_at = round_even(header_size(i) + b.data.size());
        const std::size_t size = map_at + 4 + 2 * (b.starts.size() + 1);
        map_offsets.push_back(map_at);
        levels.push_back(fill_level(BLOCK_MAX_DATA - size));
    }
    auto put_levels = [&](std::string& block, std::size_t at, std::size_t first,
                          std::size_t count) {
        for (std::size_t j = 0; j < count && first + j < levels.size(); ++j) {
            const std::size_t byte = at + j / 2;
            const auto shift = static_cast<unsigned>((j % 2) * 4);
            put_u8(block, byte,
                   static_cast<std::uint8_t>(static_cast<std::uint8_t>(block[byte]) |
                                             (levels[first + j] << shift)));
        }
    };
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        Block& b = m_blocks[i];
        std::string block(header_size(i), '\0');
        put_u16(block, 0, static_cast<std::uint16_t>(map_offsets[i]));
        if (i == 0) {
            put_u8(block, 2, HN_SIG);
            put_u8(block, HNHDR_CLIENT_SIG, m_client);
            put_u32(block, HNHDR_USER_ROOT, m_user_root);
            put_levels(block, HNHDR_FILL, 0, HN_FILL_IN_HEADER);
        } else if (header_size(i) == HNBITMAPHDR_SIZE) {
            put_levels(block, HNBITMAPHDR_FILL, i, HN_BITMAP_EVERY);
        }
        block += b.data;
        block.resize(map_offsets[i], '\0');
        append_u16(block, static_cast<std::uint16_t>(b.starts.size()));
        append_u16(block, 0);
        for (std::uint16_t start : b.starts)
            append_u16(block, start);
        append_u16(block, static_cast<std::uint16_t>(header_size(i) + b.data.size()));
        out.push_back(std::move(block));
        b = Block{};
    }
    m_blocks.clear();
    return out;
}

std::uint32_t write_bth(HeapBuilder& heap, std::uint8_t key_size, std::uint8_t data_size,
                        std::vector<std::string> records) {
    std::stable_sort(records.begin(), records.end(),
                     [key_size](const std::string& a, const std::string& b) {
                         return key_value(a, key_size) < key_value(b, key_size);
                     });
    std::uint32_t root = 0;
    std::uint8_t levels = 0;
    std::size_t entry_size = std::size_t{key_size} + data_size;
    while (!records.empty()) {
        const std::size_t per_alloc = HN_MAX_ALLOC / entry_size;
        if (records.size() <= per_alloc) {
            std::string all;
            for (const std::string& r : records)
                all += r;
            root = heap.allocate(all);
            break;
        }
        std::vector<std::string> upper;
        for (std::size_t i = 0; i < records.size(); i += per_alloc) {
            const std::size_t end = std::min(records.size(), i + per_alloc);
            std::string group;
            for (std::size_t j = i; j < end; ++j)
                group += records[j];
            const std::uint32_t hid = heap.allocate(group);
            std::string entry = records[i].substr(0, key_size);
            append_u32(entry, hid);
            upper.push_back(std::move(entry));
        }
        records = std::move(upper);
        entry_size = std::size_t{key_size} + 4;
        ++levels;
    }
    std::string header;
    append_u8(header, HN_CLIENT_BTH);
    append_u8(header, key_size);
    append_u8(header, data_size);
    append_u8(header, levels);
    append_u32(header, root);
    return heap.allocate(header);
}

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

LtpImage build_property_context(const std::vector<mapi::Property>& props, SubnodeIds& ids) {
    LtpImage image;
    HeapBuilder heap(HN_CLIENT_PC);
    std::vector<std::string> records;
    std::vector<std::uint16_t> seen;
    std::string bytes;
    std::string_view borrowed;
    for (const mapi::Property& p : props) {
        const std::uint16_t id = mapi::tag_id(p.tag);
        const mapi::PropType type = mapi::tag_type(p.tag);
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        if (!property_bytes(p.tag, p.value, bytes, borrowed))
            continue;
        const std::string_view value =
            is_variable(type) && type == mapi::PT_BINARY ? borrowed : std::string_view(bytes);
        std::uint32_t hnid = 0;
        if (type == mapi::PT_LONG) {
            hnid = static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[0])) |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(value[3])) << 24;
        } else if (type == mapi::PT_BOOLEAN) {
            hnid = static_cast<std::uint8_t>(value[0]);
        } else if (value.empty()) {
            hnid = 0; // an empty value has no allocation
        } else if (value.size() <= HN_MAX_ALLOC) {
            hnid = heap.allocate(value);
        } else {
            SubnodeValue sub;
            sub.nid = ids.next(NID_TYPE_LTP);
            if (type == mapi::PT_BINARY) {
                sub.borrowed = value;
                sub.is_borrowed = true;
            } else {
                sub.owned = std::move(bytes);
                bytes.clear();
            }
            hnid = sub.nid;
            image.subnodes.push_back(std::move(sub));
        }
        seen.push_back(id);
        std::string record;
        append_u16(record, id);
        append_u16(record, type);
        append_u32(record, hnid);
        records.push_back(std::move(record));
    }
    heap.set_user_root(write_bth(heap, 2, 6, std::move(records)));
    image.blocks = heap.take_blocks();
    return image;
}

TableBuilder::TableBuilder(std::vector<std::uint32_t> tags) : m_heap(HN_CLIENT_TC) {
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
    m_end_2b = offset;
    for (std::size_t i = 2; i < all.size(); ++i) {
        if (cell_size(mapi::tag_type(all[i])) == 1) {
            cols.push_back({all[i], offset, 1, 0});
            offset = static_cast<std::uint16_t>(offset + 1);
        }
    }
    m_end_1b = offset;
    m_row_size = static_cast<std::uint16_t>(offset + (cols.size() + 7) / 8);
    for (std::size_t i = 0; i < cols.size(); ++i)
        cols[i].bit = static_cast<std::uint8_t>(i);
    m_columns = std::move(cols);
    m_rows_per_block = BLOCK_MAX_DATA / m_row_size;
}

void TableBuilder::add_row(std::uint32_t row_id, const std::vector<mapi::Property>& cells) {
    std::string row(m_row_size, '\0');
    auto set_bit = [&](const Column& c) {
        const std::size_t byte = m_end_1b + c.bit / 8;
        put_u8(row, byte,
               static_cast<std::uint8_t>(static_cast<std::uint8_t>(row[byte]) |
                                         (0x80u >> (c.bit % 8))));
    };
    put_u32(row, 0, row_id);
    put_u32(row, 4, static_cast<std::uint32_t>(m_row_ids.size() + 1));
    std::string bytes;
    std::string_view borrowed;
    for (const Column& c : m_columns) {
        if (c.tag == TAG_LTP_ROW_ID || c.tag == TAG_LTP_ROW_VER) {
            set_bit(c);
            continue;
        }
        const auto it = std::find_if(cells.begin(), cells.end(),
                                     [&](const mapi::Property& p) { return p.tag == c.tag; });
        if (it == cells.end() || !property_bytes(c.tag, it->value, bytes, borrowed))
            continue;
        const std::string_view value =
            mapi::tag_type(c.tag) == mapi::PT_BINARY ? borrowed : std::string_view(bytes);
        if (is_variable(mapi::tag_type(c.tag))) {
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
            row.replace(c.offset, c.size, value.substr(0, c.size));
        }
        set_bit(c);
    }
    // Rows never straddle blocks: a full block is padded to the block size, so that readers
    // find row n in block n / rows-per-block.
    if (!m_row_chunks.empty() && m_row_chunks.back().size() / m_row_size >= m_rows_per_block) {
        m_row_chunks.back().resize(BLOCK_MAX_DATA, '\0');
        m_row_chunks.emplace_back();
    }
    if (m_row_chunks.empty())
        m_row_chunks.emplace_back();
    m_row_chunks.back() += row;
    m_row_ids.push_back(row_id);
}

LtpImage TableBuilder::build() {
    LtpImage image;
    std::vector<std::string> index;
    index.reserve(m_row_ids.size());
    for (std::size_t i = 0; i < m_row_ids.size(); ++i) {
        std::string r;
        append_u32(r, m_row_ids[i]);
        append_u32(r, static_cast<std::uint32_t>(i));
        index.push_back(std::move(r));
    }
    const std::uint32_t row_index = write_bth(m_heap, 4, 4, std::move(index));
    std::uint32_t rows = 0;
    if (m_row_chunks.size() == 1 && m_row_chunks.front().size() <= HN_MAX_ALLOC) {
        rows = m_heap.allocate(m_row_chunks.front());
    } else if (!m_row_chunks.empty()) {
        SubnodeValue sub;
        sub.nid = m_cell_ids.next(NID_TYPE_LTP);
        sub.chunks = std::move(m_row_chunks);
        sub.is_chunked = true;
        rows = sub.nid;
        m_subnodes.push_back(std::move(sub));
    }
    m_row_chunks.clear();
    std::string info;
    append_u8(info, HN_CLIENT_TC);
    append_u8(info, static_cast<std::uint8_t>(m_columns.size()));
    append_u16(info, m_end_4b);
    append_u16(info, m_end_2b);
    append_u16(info, m_end_1b);
    append_u16(info, m_row_size);
    append_u32(info, row_index);
    append_u32(info, rows);
    append_u32(info, 0);
    for (const Column& c : m_columns) {
        append_u32(info, c.tag);
        append_u16(info, c.offset);
        append_u8(info, c.size);
        append_u8(info, c.bit);
    }
    m_heap.set_user_root(m_heap.allocate(info));
    image.blocks = m_heap.take_blocks();
    image.subnodes = std::move(m_subnodes);
    m_subnodes.clear();
    return image;
}

} // namespace quill::pst
