#pragma once

#include "export/mapi/mapi_message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lists, tables and properties layer: heaps on nodes, their B-trees, property contexts and
// table contexts, built in memory as the blocks of one node plus the subnodes it refers to.
namespace quill::pst {

// A value kept in a subnode of the node being built: owned bytes, bytes borrowed from the
// caller's message (a large attachment is not copied), or pre-cut chunks (rows of a table).
struct SubnodeValue {
    std::uint32_t nid = 0;
    std::string owned;
    std::string_view borrowed;
    std::vector<std::string> chunks;
    bool is_chunked = false;
    bool is_borrowed = false;
};

// One node's worth of heap blocks and the subnodes that hold its large values.
struct LtpImage {
    std::vector<std::string> blocks;
    std::vector<SubnodeValue> subnodes;
};

// Hands out subnode NIDs of one node (unique within that node).
class SubnodeIds {
  public:
    std::uint32_t next(std::uint32_t nid_type) { return (m_next++ << 5) | nid_type; }

  private:
    std::uint32_t m_next = 1;
};

class HeapBuilder {
  public:
    explicit HeapBuilder(std::uint8_t client_signature) : m_client(client_signature) {}
    // Bytes of at most HN_MAX_ALLOC; returns the HID.
    std::uint32_t allocate(std::string_view bytes);
    void set_user_root(std::uint32_t hid) { m_user_root = hid; }
    std::vector<std::string> take_blocks();

  private:
    struct Block {
        std::string data;
        std::vector<std::uint16_t> starts;
    };
    std::size_t header_size(std::size_t block_index) const;
    std::uint8_t m_client;
    std::uint32_t m_user_root = 0;
    std::vector<Block> m_blocks;
};

// Writes a B-tree-on-heap over records (key followed by data), sorted here by key bytes
// read little-endian. Returns the HID of its header.
std::uint32_t write_bth(HeapBuilder& heap, std::uint8_t key_size, std::uint8_t data_size,
                        std::vector<std::string> records);

// The bytes a property holds on disk (UTF-16LE for text); false when the tag's type and the
// value do not agree or the type is not one the store writer keeps.
bool property_bytes(std::uint32_t tag, const mapi::PropValue& value, std::string& out,
                    std::string_view& borrowed);

// A property context holding `props` (types as in mapi_tags.h). Empty texts and binaries are
// left out.
LtpImage build_property_context(const std::vector<mapi::Property>& props, SubnodeIds& ids);

// A table context: the columns are fixed at construction (row id and row version added), rows
// are added one at a time, build() gives the node image.
class TableBuilder {
  public:
    explicit TableBuilder(std::vector<std::uint32_t> tags);
    void add_row(std::uint32_t row_id, const std::vector<mapi::Property>& cells);
    LtpImage build();
    std::size_t row_count() const { return m_row_ids.size(); }

  private:
    struct Column {
        std::uint32_t tag;
        std::uint16_t offset;
        std::uint8_t size;
        std::uint8_t bit;
    };
    HeapBuilder m_heap;
    std::vector<Column> m_columns; // sorted by tag
    std::uint16_t m_end_4b = 0, m_end_2b = 0, m_end_1b = 0, m_row_size = 0;
    std::size_t m_rows_per_block = 1;
    std::vector<std::string> m_row_chunks;
    std::vector<std::uint32_t> m_row_ids;
    std::vector<SubnodeValue> m_subnodes;
    SubnodeIds m_cell_ids;
};

} // namespace quill::pst
