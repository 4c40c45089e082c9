#pragma once

#include "export/mapi/mapi_message.h"
#include "export/pst/ndb_writer.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The lists, tables and properties layer: heaps on nodes, their B-trees, property contexts and
// table contexts. A node's heap blocks are written as they fill (the first one, which names the
// heap's root, last of all), so a table of many rows is never held whole; what is left is the
// list of those blocks plus the subnodes the node refers to.
namespace quill::pst {

// A value kept in a subnode of the node being built: owned bytes, bytes borrowed from the
// caller's message (a large attachment is not copied), or blocks written already (rows of a
// table).
struct SubnodeValue {
    std::uint32_t nid = 0;
    std::string owned;
    std::string_view borrowed;
    std::vector<BlockRef> blocks;
    bool is_written = false;
    bool is_borrowed = false;
};

// One node: its heap's blocks, written, and the subnodes that hold its large values.
struct LtpImage {
    std::vector<BlockRef> blocks;
    std::vector<SubnodeValue> subnodes;
};

// Hands out subnode NIDs of one node (unique within that node).
class SubnodeIds {
  public:
    std::uint32_t next(std::uint32_t nid_type) { return (m_next++ << 5) | nid_type; }

  private:
    std::uint32_t m_next = 1;
};

// A heap on a node. A block is written once it is full and its header can be made: at once for
// most, once the next 127 blocks are full for a block whose header maps their fill levels, at
// take_blocks() for the first block.
class HeapBuilder {
  public:
    HeapBuilder(std::uint8_t client_signature, NdbWriter& ndb)
        : m_client(client_signature), m_ndb(ndb) {}
    // Bytes of at most HN_MAX_ALLOC; returns the HID.
    std::uint32_t allocate(std::string_view bytes);
    // Room for `size` bytes that are known only later, such as a header that readers look for
    // at a fixed HID: made before the block fills, filled by fill() before take_blocks().
    std::uint32_t reserve(std::size_t size) { return allocate(std::string(size, '\0')); }
    // The bytes of a reserved allocation, of its size, while its block is still held.
    void fill(std::uint32_t hid, std::string_view bytes);
    void set_user_root(std::uint32_t hid) { m_user_root = hid; }
    // Writes the blocks still held; every block of the heap in order.
    std::vector<BlockRef> take_blocks();

  private:
    struct Block {
        std::string data;
        std::vector<std::uint16_t> starts;
    };
    std::size_t header_size(std::size_t block_index) const;
    bool maps_levels(std::size_t block_index) const;
    void close_last();
    void write(std::size_t block_index);
    std::uint8_t m_client;
    NdbWriter& m_ndb;
    std::uint32_t m_user_root = 0;
    std::vector<BlockRef> m_written;     // per block; bid 0 while held
    std::vector<std::uint8_t> m_levels;  // per closed block
    std::map<std::size_t, Block> m_held; // the first block, the open one, one map block
};

// Writes a B-tree-on-heap over records (key followed by data, packed one after another),
// sorted here by key bytes read little-endian, into the header reserved at `header`
// (BTH_HEADER_SIZE bytes). The records go to `leaf` when it was reserved for them (of their
// size, at most one allocation's worth), else to new allocations.
void write_bth(HeapBuilder& heap, std::uint32_t header, std::uint8_t key_size,
               std::uint8_t data_size, std::string records, std::uint32_t leaf = 0);

// The bytes a property holds on disk (UTF-16LE for text); false when the tag's type and the
// value do not agree or the type is not one the store writer keeps.
bool property_bytes(std::uint32_t tag, const mapi::PropValue& value, std::string& out,
                    std::string_view& borrowed);

// A property context holding `props` (types as in mapi_tags.h). The heap is laid out as
// Outlook lays it: the BTH header first (HID 0x20), then its records, then the values. An
// empty text or binary is an allocation of no bytes, never an HNID of 0; an empty plain or
// HTML body is left out.
LtpImage build_property_context(const std::vector<mapi::Property>& props, SubnodeIds& ids,
                                NdbWriter& ndb);

// A table context: the columns are fixed at construction (row id and row version added), rows
// are added one at a time, build() gives the node image. As in the tables Outlook writes, the
// heap begins with the row index's BTH header (HID 0x20) and the TCINFO (HID 0x40), both
// reserved at construction; some readers take the first for the row index of any table. Full
// blocks of rows and of the heap are written as the rows come; the row index's records (8 bytes
// a row) are kept until build().
class TableBuilder {
  public:
    TableBuilder(std::vector<std::uint32_t> tags, NdbWriter& ndb);
    void add_row(std::uint32_t row_id, const std::vector<mapi::Property>& cells);
    LtpImage build();
    std::size_t row_count() const { return m_row_index.size() / ROW_INDEX_ENTRY_SIZE; }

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
    NdbWriter& m_ndb;
    std::uint32_t m_row_index_header = 0; // reserved HIDs
    std::uint32_t m_info = 0;
    std::string m_rows;                 // rows not written yet: less than a block
    std::vector<BlockRef> m_row_blocks; // full blocks of rows, written
    static constexpr std::size_t ROW_INDEX_ENTRY_SIZE = 8;
    std::string m_row_index; // the row index's records: row id, row number
    std::vector<SubnodeValue> m_subnodes;
    SubnodeIds m_cell_ids;
};

} // namespace quill::pst
