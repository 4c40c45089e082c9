#pragma once

#include "engine/byte_order.h"
#include "engine/dbx_layout.h"

#include <algorithm>
#include <cstdint>
#include <span>

// One node of a store's message index, as the store writer and the store editor lay it down.
namespace quill {

struct DbxIndexNode {
    std::uint32_t self = 0;        // the node's own offset
    std::uint32_t left_child = 0;  // 0: none
    std::uint32_t parent = 0;      // 0: the root
    std::uint32_t left_values = 0; // messages below the left child
};

struct DbxIndexEntry {
    std::uint32_t object = 0;       // the message's info object
    std::uint32_t right_child = 0;  // 0: none
    std::uint32_t right_values = 0; // messages below the right child
};

// Writes `node` and `entries` (at most DBX_NODE_MAX_ENTRIES) into `out`, DBX_NODE_BYTES long;
// the entry area past the last entry is cleared, the node's other bytes are left as they are.
inline void encode_index_node(std::span<std::uint8_t> out, const DbxIndexNode& node,
                              std::span<const DbxIndexEntry> entries) {
    put_u32(out, DBX_NODE_SELF, node.self);
    put_u32(out, DBX_NODE_LEFT_CHILD, node.left_child);
    put_u32(out, DBX_NODE_PARENT, node.parent);
    out[DBX_NODE_ENTRY_COUNT] = static_cast<std::uint8_t>(entries.size());
    put_u32(out, DBX_NODE_LEFT_VALUES, node.left_values);
    std::fill(out.begin() + DBX_NODE_ENTRIES, out.begin() + DBX_NODE_BYTES, 0);
    std::size_t at = DBX_NODE_ENTRIES;
    for (const DbxIndexEntry& e : entries) {
        put_u32(out, at + DBX_NODE_ENTRY_OBJECT, e.object);
        put_u32(out, at + DBX_NODE_ENTRY_RIGHT_CHILD, e.right_child);
        put_u32(out, at + DBX_NODE_ENTRY_RIGHT_VALUES, e.right_values);
        at += DBX_NODE_ENTRY_BYTES;
    }
}

} // namespace quill
