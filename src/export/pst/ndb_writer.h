#pragma once

#include "export/pst/pst_layout.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The node database of a personal store: blocks appended to the file as they come, the node
// and block B-trees, the allocation maps and the header written by finish(). Errors throw
// PstFailure.
namespace quill::pst {

struct SubnodeEntry {
    std::uint32_t nid = 0;
    std::uint64_t bid_data = 0;
    std::uint64_t bid_sub = 0;
};

class NdbWriter {
  public:
    // Writes to `fd` (owned by the caller), from the first allocation map onwards.
    explicit NdbWriter(int fd);

    // A node's data stream: one data block, or data blocks under an XBLOCK or XXBLOCK. Empty
    // data gives bid 0 (the node has no data).
    std::uint64_t write_data(std::string_view data);
    // A data stream cut by the caller (heap blocks, rows of a table): one data block per chunk,
    // each at most BLOCK_MAX_DATA bytes.
    std::uint64_t write_chunks(const std::vector<std::string>& chunks);
    // A subnode tree (SLBLOCK, or SIBLOCK over SLBLOCKs); bid 0 when there are no entries.
    std::uint64_t write_subnodes(std::vector<SubnodeEntry> entries);

    void set_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub,
                  std::uint32_t parent);
    void remove_node(std::uint32_t nid);
    bool has_node(std::uint32_t nid) const { return m_nodes.count(nid) != 0; }

    // Blocks are numbered in the order written: the blocks of one object form the range
    // [first, end) of these marks, and dropping them frees their space.
    std::uint64_t block_mark() const { return m_next_bid; }
    void drop_blocks(std::uint64_t first_bid, std::uint64_t end_bid);

    // Writes the B-trees, the allocation maps and the header; `next_nid_index` is the header's
    // high-water mark per node type.
    void finish(const std::array<std::uint32_t, layout::NID_TYPE_COUNT>& next_nid_index);

    std::uint64_t file_size() const { return m_eof; }

  private:
    struct BlockRecord {
        std::uint64_t bid;
        std::uint64_t ib;
        std::uint16_t cb;
        bool live;
    };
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
    std::uint64_t write_tree_level(const std::vector<std::uint64_t>& bids, std::uint64_t total,
                                   int level);
    std::uint64_t allocate(std::uint64_t size, std::uint64_t align);
    void pad_to(std::uint64_t offset);
    void flush();
    void pwrite_all(std::string_view bytes, std::uint64_t offset);
    PageRef write_btree(std::uint8_t ptype, std::size_t entry_size, std::string entries);
    std::string make_page(std::string entries_and_meta, std::uint8_t ptype, std::uint64_t ib,
                          std::uint64_t bid, bool signed_page);
    void write_maps(std::uint64_t& amap_last, std::uint64_t& amap_free);

    int m_fd;
    std::uint64_t m_eof = layout::AMAP_FIRST;
    std::uint64_t m_buffer_start = layout::AMAP_FIRST;
    std::string m_buffer;
    std::uint64_t m_next_bid = layout::BID_STEP;
    std::uint64_t m_next_page_bid = 1;
    std::vector<BlockRecord> m_blocks;                            // ascending bid
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_pages; // BT pages: ib, bid
    std::map<std::uint32_t, NodeRecord> m_nodes;
};

} // namespace quill::pst
