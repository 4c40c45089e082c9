#pragma once

#include "export/pst/pst_layout.h"
#include "export/pst/spill_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The node database of a personal store: blocks appended to the file as they come, the node
// and block B-trees, the allocation maps and the header written by finish(). Errors throw
// PstFailure.
//
// Memory: the block B-tree's entries go to a scratch file as the blocks are written, so what
// the writer holds does not grow with the blocks; nodes set here are kept in memory (folders,
// tables), the many message nodes come from the caller at finish().
namespace quill::pst {

// A data block written, as a data tree lists it.
struct BlockRef {
    std::uint64_t bid = 0;
    std::uint32_t size = 0;
};

struct NodeEntry {
    std::uint32_t nid = 0;
    std::uint64_t bid_data = 0;
    std::uint64_t bid_sub = 0;
    std::uint32_t parent = 0;
};
// The next node in ascending node id order; false at the end.
using NodeSource = std::function<bool(NodeEntry&)>;

struct SubnodeEntry {
    std::uint32_t nid = 0;
    std::uint64_t bid_data = 0;
    std::uint64_t bid_sub = 0;
};

class NdbWriter {
  public:
    // Writes to `fd` (owned by the caller), from the first allocation map onwards; `blocks`
    // keeps the block B-tree's entries until finish().
    NdbWriter(int fd, std::unique_ptr<SpillFile> blocks);

    // A node's data stream: one data block, or data blocks under an XBLOCK or XXBLOCK. Empty
    // data gives bid 0 (the node has no data).
    std::uint64_t write_data(std::string_view data);
    // One data block of at most BLOCK_MAX_DATA bytes (a heap block, rows of a table).
    BlockRef write_data_block(std::string_view data) {
        return {write_block(data, false), static_cast<std::uint32_t>(data.size())};
    }
    // A data stream over blocks written already, in order: the one block itself, or an XBLOCK
    // or XXBLOCK above them.
    std::uint64_t write_tree(const std::vector<BlockRef>& blocks);
    // A subnode tree (SLBLOCK, or SIBLOCK over SLBLOCKs); bid 0 when there are no entries.
    std::uint64_t write_subnodes(std::vector<SubnodeEntry> entries);

    void set_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub,
                  std::uint32_t parent);
    void remove_node(std::uint32_t nid);

    // Blocks are numbered in the order written: the blocks of one object form the range
    // [first, end) of these marks, and dropping them frees their space.
    std::uint64_t block_mark() const { return m_next_bid; }
    void drop_blocks(std::uint64_t first_bid, std::uint64_t end_bid);

    // Writes the B-trees, the allocation maps and the header; `next_nid_index` is the header's
    // high-water mark per node type, `more_nodes` the nodes not set here (none of the same id).
    void finish(const std::array<std::uint32_t, layout::NID_TYPE_COUNT>& next_nid_index,
                const NodeSource& more_nodes = {});

    std::uint64_t file_size() const { return m_eof; }

  private:
    struct NodeRecord {
        std::uint64_t bid_data;
        std::uint64_t bid_sub;
        std::uint32_t parent;
    };
    struct PageRef {
        std::uint64_t key;
        std::uint64_t bid;
        std::uint64_t ib;
    };

    std::uint64_t write_block(std::string_view data, bool internal);
    std::uint64_t write_tree_level(const std::vector<BlockRef>& blocks, std::size_t first,
                                   std::size_t end, int level);
    std::uint64_t allocate(std::uint64_t size, std::uint64_t align);
    void pad_to(std::uint64_t offset);
    void flush();
    void pwrite_all(std::string_view bytes, std::uint64_t offset);
    // The leaf entries come one at a time from `next_entry` (false at the end).
    PageRef write_btree(std::uint8_t ptype, std::size_t entry_size,
                        const std::function<bool(std::string&)>& next_entry);
    std::string make_page(std::string entries_and_meta, std::uint8_t ptype, std::uint64_t ib,
                          std::uint64_t bid, bool signed_page);
    void write_maps(std::uint64_t& amap_last, std::uint64_t& amap_free);

    int m_fd;
    std::uint64_t m_eof = layout::AMAP_FIRST;
    std::uint64_t m_buffer_start = layout::AMAP_FIRST;
    std::string m_buffer;
    std::uint64_t m_next_bid = layout::BID_STEP;
    std::uint64_t m_next_page_bid = 1;
    // Block B-tree leaf entries in bid order, one per block written; a dropped block's entry
    // is all zeros.
    std::unique_ptr<SpillFile> m_blocks;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_pages; // BT pages: ib, bid
    std::map<std::uint32_t, NodeRecord> m_nodes;
};

} // namespace quill::pst
