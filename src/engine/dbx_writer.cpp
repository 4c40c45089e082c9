/*
 * Turns the writer's messages into a complete store file in two passes. make_plan lays everything
 * out first: SpaceAllocator hands out space in per-kind segments appended back to back after the
 * header, info objects and text-block chains are placed in message order, and TreeBuilder then
 * places the index B-tree nodes in pre-order. The result is a Plan holding the public layout and,
 * for each segment, what lies where. StoreEmitter walks that plan, fills a zeroed header region
 * and one zeroed region per segment, and hands each to a sink in file order. produce joins the two
 * passes, and the DbxWriter methods point the sink at either a memory buffer or a file descriptor.
 */
#include "engine/dbx_writer.h"

#include "engine/byte_order.h"
#include "engine/dbx_index_node.h"
#include "engine/dbx_info_object.h"
#include "engine/dbx_layout.h"
#include "engine/fd_write.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr std::uint32_t DIRECT_VALUE_LIMIT = DBX_INDEX_DIRECT_LIMIT;

// Deleted messages are stored as fragments, whose text pieces have a different size from a live
// message's block text.
std::uint32_t chain_piece_bytes(const DbxStoreMessage& m) {
    return m.deleted ? DBX_FRAGMENT_TEXT_BYTES : DBX_BLOCK_TEXT_BYTES;
}

// Number of blocks the text needs, rounded up: text two and a half pieces long takes three blocks,
// and empty text takes none.
std::size_t chain_length(const DbxStoreMessage& m) {
    std::size_t piece = chain_piece_bytes(m);
    return (m.text.size() + piece - 1) / piece;
}

// What lies where inside one segment.
struct SegmentItem {
    enum class Kind { Info, Block, Node } kind;
    int owner = 0;  // message position, or node number
    int number = 0; // block number within the chain
};

// One index entry and the subtree to its right; right is -1 when there is none, and right_values
// counts the messages in that subtree.
struct NodeEntryPlan {
    int message = 0;
    int right = -1; // node number
    std::uint32_t right_values = 0;
};

// An index node: its leftmost child (or -1) with that child's message count, then its entries in
// key order.
struct NodePlan {
    int left = -1;
    std::uint32_t left_values = 0;
    std::vector<NodeEntryPlan> entries;
};

// Node plans are indexed by the same number as layout.nodes, and items hold each segment's
// contents in allocation order.
struct Plan {
    DbxLayout layout;
    std::vector<std::vector<SegmentItem>> items; // per segment
    std::vector<NodePlan> nodes;                 // in walk order
};

// Every segment starts where the previous one ended, whatever its kind, so segments of different
// kinds interleave in the order they were opened; one current segment is kept per kind.
class SpaceAllocator {
  public:
    SpaceAllocator(Plan& plan, const DbxSegmentSizes& sizes) : m_plan(plan), m_sizes(sizes) {}

    // Hands out `size` bytes of a segment of `kind`, appending a segment when the current one
    // is full. False when the file would pass 32-bit offsets.
    bool take(DbxSegmentKind kind, std::uint32_t size, SegmentItem item, std::uint32_t& offset) {
        // A new segment is opened when this kind has none yet or the current one has fewer than
        // `size` bytes left; the old segment keeps its unused tail and is never revisited.
        int& current = m_current[static_cast<int>(kind)];
        if (current < 0 || m_plan.layout.segments[static_cast<std::size_t>(current)].length -
                                   m_plan.layout.segments[static_cast<std::size_t>(current)].used <
                               size) {
            // An item larger than the default length gets a segment of its own size, rounded up to
            // 4.
            std::uint32_t length = std::max(default_length(kind), round_up_4(size));
            // m_end is 64-bit, so this sum cannot wrap before it is compared.
            if (m_end + length > UINT32_MAX)
                return false;
            m_plan.layout.segments.push_back({kind, static_cast<std::uint32_t>(m_end), length, 0});
            m_plan.items.emplace_back();
            m_end += length;
            current = static_cast<int>(m_plan.layout.segments.size() - 1);
        }
        DbxSegment& seg = m_plan.layout.segments[static_cast<std::size_t>(current)];
        offset = seg.start + seg.used;
        // Space is handed out in multiples of 4, so the next item stays 4-aligned within the
        // segment.
        seg.used += round_up_4(size);
        m_plan.items[static_cast<std::size_t>(current)].push_back(item);
        return true;
    }

    std::uint64_t end() const { return m_end; }

  private:
    // Objects round up to 4 with a floor of 4 (10 gives 12, 0 gives 4). Blocks and nodes round
    // down to whole units, with at least one (two and a half blocks' worth gives two blocks).
    std::uint32_t default_length(DbxSegmentKind kind) const {
        switch (kind) {
        case DbxSegmentKind::Objects:
            return round_up_4(std::max<std::uint32_t>(m_sizes.objects, 4));
        case DbxSegmentKind::Blocks:
            return std::max<std::uint32_t>(m_sizes.blocks / DBX_BLOCK_BYTES, 1) * DBX_BLOCK_BYTES;
        case DbxSegmentKind::Nodes:
            return std::max<std::uint32_t>(m_sizes.nodes / DBX_NODE_BYTES, 1) * DBX_NODE_BYTES;
        }
        // Reached only for a value outside the three kinds.
        return DBX_OBJECT_SEGMENT_BYTES;
    }

    Plan& m_plan;
    DbxSegmentSizes m_sizes;
    // Index of the current segment per kind, -1 until one is opened.
    int m_current[3] = {-1, -1, -1};
    // Segments begin right after the header region.
    std::uint64_t m_end = DBX_FIRST_SEGMENT_OFFSET;
};

// Entries a tree of `height` levels holds when every node is full.
std::uint64_t tree_capacity(int height) {
    // Each level multiplies the reach by one more than the node capacity. With M entries per node,
    // height 1 holds M and height 2 holds (M+1)^2 - 1.
    std::uint64_t per_level = 1;
    for (int i = 0; i < height; ++i)
        per_level *= DBX_NODE_MAX_ENTRIES + 1;
    return per_level - 1;
}

// Builds a B-tree over indexed messages [first, first + count) with all leaves at depth
// `height` - 1: each inner node takes the fewest entries that let its children hold the rest,
// and the rest is shared evenly, so every node but the root is at least half full.
class TreeBuilder {
  public:
    TreeBuilder(Plan& plan, SpaceAllocator& space) : m_plan(plan), m_space(space) {}

    bool build(std::uint32_t first, std::uint32_t count, int height, int parent, int depth,
               int& node_out) {
        // Node space is taken before the children are built, so node numbers and offsets follow
        // pre-order and the root is number 0.
        int number = static_cast<int>(m_plan.nodes.size());
        std::uint32_t offset = 0;
        if (!m_space.take(DbxSegmentKind::Nodes, DBX_NODE_BYTES,
                          {SegmentItem::Kind::Node, number, 0}, offset))
            return false;
        // The root records parent offset 0.
        std::uint32_t parent_offset =
            parent < 0 ? 0 : m_plan.layout.nodes[static_cast<std::size_t>(parent)].offset;
        // The slots are reserved now so this node's number stays valid while recursive calls
        // append their own nodes. The plan is stored by index at the end because those appends may
        // reallocate both vectors.
        m_plan.nodes.emplace_back();
        // The entry count is filled in once it is known; count is the number of messages in this
        // whole subtree.
        m_plan.layout.nodes.push_back({offset, parent_offset, depth, 0, count});
        node_out = number;
        const auto& indexed = m_plan.layout.indexed_messages;
        NodePlan plan;
        if (height <= 1) {
            for (std::uint32_t i = 0; i < count; ++i)
                plan.entries.push_back({indexed[first + i], -1, 0});
        } else {
            // below is how many messages one full child subtree plus its separating entry can
            // take.
            std::uint64_t below = tree_capacity(height - 1) + 1;
            std::uint64_t children = (count + below) / below; // ceil((count + 1) / below)
            // The fewest children that fit, but at least two and no more than a node's entries
            // plus one.
            children = std::clamp<std::uint64_t>(children, 2, DBX_NODE_MAX_ENTRIES + 1);
            // Each boundary between children uses up one message as a separator. The rest is split
            // so shares differ by at most one, with the extra going to the first children. For
            // count 10 and 3 children, rest is 8, the shares are 3, 3 and 2, and indexed[3] and
            // indexed[7] become the separators.
            std::uint64_t rest = count - (children - 1);
            std::uint32_t at = first;
            for (std::uint64_t c = 0; c < children; ++c) {
                auto size = static_cast<std::uint32_t>(rest / children + (c < rest % children));
                if (c > 0)
                    plan.entries.push_back({indexed[at++], -1, 0});
                int child = -1;
                // An empty share leaves the child at -1, which is written as offset 0.
                if (size > 0 && !build(at, size, height - 1, number, depth + 1, child))
                    return false;
                at += size;
                if (c == 0) {
                    plan.left = child;
                    plan.left_values = size;
                } else {
                    plan.entries.back().right = child;
                    plan.entries.back().right_values = size;
                }
            }
        }
        m_plan.layout.nodes[static_cast<std::size_t>(number)].entry_count =
            static_cast<int>(plan.entries.size());
        m_plan.nodes[static_cast<std::size_t>(number)] = std::move(plan);
        return true;
    }

  private:
    Plan& m_plan;
    SpaceAllocator& m_space;
};

// Fails with TooBig when any offset would pass 32 bits or a direct block offset would not fit.
// Fails with Invalid when a nonempty index order is not a permutation of all message positions.
Result<Plan> make_plan(const std::vector<DbxStoreMessage>& messages, const DbxSegmentSizes& sizes,
                       const std::vector<int>& index_order) {
    Plan plan;
    SpaceAllocator space(plan, sizes);
    const Error too_big{ErrorCode::TooBig, std::nullopt, "the store would pass 4 GiB"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const DbxStoreMessage& m = messages[i];
        DbxMessagePlacement placed;
        int owner = static_cast<int>(i);
        // Only live messages get an info object and a place in the index; deleted ones keep just
        // their block chain.
        if (!m.deleted) {
            // The length is measured with zero for the id and the first block, and the emitter
            // writes the real values into that same length.
            placed.info_length = dbx_info_object_bytes(dbx_message_info_fields(m, 0, 0));
            if (!space.take(DbxSegmentKind::Objects, placed.info_length,
                            {SegmentItem::Kind::Info, owner, 0}, placed.info_offset))
                return too_big;
            plan.layout.indexed_messages.push_back(owner);
        }
        std::size_t blocks = chain_length(m);
        placed.blocks.resize(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (!space.take(DbxSegmentKind::Blocks, DBX_BLOCK_BYTES,
                            {SegmentItem::Kind::Block, owner, static_cast<int>(b)},
                            placed.blocks[b]))
                return too_big;
        }
        // Only the chain's first block is checked against the direct-value limit.
        if (m.direct_block_offset && !placed.blocks.empty() &&
            placed.blocks.front() >= DIRECT_VALUE_LIMIT)
            return Error{ErrorCode::TooBig, std::nullopt,
                         "a direct block offset does not fit 24 bits"};
        plan.layout.messages.push_back(std::move(placed));
    }
    // A nonempty index order replaces message order in the index. It must name each position
    // exactly once, deleted ones included, and deleted positions are then skipped.
    if (!index_order.empty()) {
        std::vector<bool> listed(messages.size(), false);
        if (index_order.size() != messages.size())
            return Error{ErrorCode::Invalid, std::nullopt,
                         "the index order does not name every message once"};
        plan.layout.indexed_messages.clear();
        for (int position : index_order) {
            if (position < 0 || static_cast<std::size_t>(position) >= messages.size() ||
                listed[static_cast<std::size_t>(position)])
                return Error{ErrorCode::Invalid, std::nullopt,
                             "the index order does not name every message once"};
            listed[static_cast<std::size_t>(position)] = true;
            if (!messages[static_cast<std::size_t>(position)].deleted)
                plan.layout.indexed_messages.push_back(position);
        }
    }
    auto count = static_cast<std::uint32_t>(plan.layout.indexed_messages.size());
    // The tree gets the smallest height whose full capacity holds every indexed message. With none
    // indexed, no nodes are built and no root offset is set.
    if (count > 0) {
        int height = 1;
        while (tree_capacity(height) < count)
            ++height;
        TreeBuilder builder(plan, space);
        int root = -1;
        if (!builder.build(0, count, height, -1, 0, root))
            return too_big;
        // Node 0 is the root, because build takes the root's space before any child's.
        plan.layout.root_offset = plan.layout.nodes.front().offset;
    }
    // The cast holds because take refuses any segment that would end past 32 bits.
    plan.layout.file_size = static_cast<std::uint32_t>(space.end());
    return plan;
}

using Sink = std::function<bool(std::span<const std::uint8_t>)>;

// Renders a Plan into bytes without changing it; the folder name, messages and plan are held by
// reference and must outlive the emitter.
class StoreEmitter {
  public:
    StoreEmitter(const std::string& folder_name, const std::vector<DbxStoreMessage>& messages,
                 const Plan& plan)
        : m_folder_name(folder_name), m_messages(messages), m_plan(plan) {}

    // Hands the file to `sink` region by region, in file order.
    bool emit(const Sink& sink) const {
        // The header region covers everything before the first segment and stays zero wherever
        // put_header writes nothing.
        std::vector<std::uint8_t> region(DBX_FIRST_SEGMENT_OFFSET, 0);
        put_header(region);
        if (!sink(region))
            return false;
        const DbxLayout& layout = m_plan.layout;
        for (std::size_t s = 0; s < layout.segments.size(); ++s) {
            const DbxSegment& seg = layout.segments[s];
            // Each segment is zero-filled to its full length, so unused tail space goes out as
            // zeros and the regions add up to file_size.
            region.assign(seg.length, 0);
            for (const SegmentItem& item : m_plan.items[s])
                put_item(region, seg.start, item);
            if (!sink(region))
                return false;
        }
        return true;
    }

  private:
    void put_header(std::span<std::uint8_t> out) const {
        const DbxLayout& layout = m_plan.layout;
        dbx_put_header_start(out, DBX_SIGNATURE_MESSAGES_1);
        put_u32(out, DBX_HDR_FOLDER_AREA_SIZE, DBX_FOLDER_AREA_BYTES);
        // Bytes in use sum the used part of every segment; the header is not counted.
        std::uint32_t in_use = 0;
        for (const DbxSegment& seg : layout.segments) {
            in_use += seg.used;
            // With several segments of a kind, the header names the last one.
            std::uint32_t field = seg.kind == DbxSegmentKind::Objects ? DBX_HDR_OBJECT_SEGMENT
                                  : seg.kind == DbxSegmentKind::Nodes ? DBX_HDR_NODE_SEGMENT
                                                                      : DBX_HDR_BLOCK_SEGMENT;
            put_u32(out, field, seg.start);
            put_u32(out, field + 4, seg.length);
            put_u32(out, field + 8, seg.used);
        }
        put_u32(out, DBX_HDR_BYTES_IN_USE, in_use);
        put_u32(out, DBX_HDR_FILE_SIZE, layout.file_size);
        // Only indexed, that is live, messages are counted.
        put_u32(out, DBX_HDR_MESSAGE_COUNT,
                static_cast<std::uint32_t>(layout.indexed_messages.size()));
        put_u32(out, DBX_HDR_INDEX_ROOT, layout.root_offset);

        put_u32(out, DBX_FOLDER_MARK, 1);
        out[DBX_FOLDER_STORE_KIND] = DBX_SOURCE_LOCAL;
        static constexpr char STORE_NAME[] = "LocalStore";
        std::copy(std::begin(STORE_NAME), std::end(STORE_NAME) - 1,
                  out.begin() + DBX_FOLDER_STORE_NAME);
        // The DbxWriter constructor has already cut the name to its maximum length; the bytes
        // after it stay zero from the region fill.
        std::copy(m_folder_name.begin(), m_folder_name.end(),
                  out.begin() + DBX_FOLDER_DISPLAY_NAME);
        put_u32(out, 0x26CC, 3);
        put_u32(out, 0x26D8, 0xFFA);
        put_u32(out, 0x26DC, 0x32);
        put_u32(out, 0x2804, 0x00010001);
    }

    void put_item(std::span<std::uint8_t> region, std::uint32_t base,
                  const SegmentItem& item) const {
        const DbxLayout& layout = m_plan.layout;
        switch (item.kind) {
        case SegmentItem::Kind::Info: {
            const DbxStoreMessage& m = m_messages[static_cast<std::size_t>(item.owner)];
            const DbxMessagePlacement& placed =
                layout.messages[static_cast<std::size_t>(item.owner)];
            // A message with empty text has no chain and records first block 0.
            std::uint32_t first = placed.blocks.empty() ? 0 : placed.blocks.front();
            dbx_put_info_object(
                region.subspan(placed.info_offset - base, placed.info_length), placed.info_offset,
                dbx_message_info_fields(m, static_cast<std::uint32_t>(item.owner) + 1, first));
            break;
        }
        case SegmentItem::Kind::Block:
            put_block(region, base, item);
            break;
        case SegmentItem::Kind::Node:
            put_node(region, base, item.owner);
            break;
        }
    }

    void put_block(std::span<std::uint8_t> region, std::uint32_t base,
                   const SegmentItem& item) const {
        const DbxStoreMessage& m = m_messages[static_cast<std::size_t>(item.owner)];
        const auto& blocks = m_plan.layout.messages[static_cast<std::size_t>(item.owner)].blocks;
        auto b = static_cast<std::size_t>(item.number);
        std::uint32_t self = blocks[b];
        // The last block of a chain links to 0.
        std::uint32_t next = b + 1 < blocks.size() ? blocks[b + 1] : 0;
        std::size_t piece = chain_piece_bytes(m);
        std::size_t text_at = b * piece;
        // The last block takes what remains: for text 2.5 pieces long, the third block holds half
        // a piece.
        std::size_t text_bytes = std::min(piece, m.text.size() - text_at);
        auto out = region.subspan(self - base, DBX_BLOCK_BYTES);
        put_u32(out, DBX_BLOCK_SELF, self);
        put_u32(out, DBX_BLOCK_NEXT, next);
        std::size_t data = DBX_BLOCK_DATA;
        // Fragments record a fixed data size and count plus the offset of the chain's first block,
        // and their text starts at a different data offset.
        if (m.deleted) {
            put_u32(out, DBX_BLOCK_DATA_SIZE, DBX_FRAGMENT_TEXT_BYTES);
            put_u32(out, DBX_BLOCK_TEXT_COUNT, DBX_FRAGMENT_BYTES);
            put_u32(out, DBX_FRAGMENT_FIRST, blocks.front());
            data = DBX_FRAGMENT_DATA;
        } else {
            put_u32(out, DBX_BLOCK_DATA_SIZE, DBX_BLOCK_TEXT_BYTES);
            // Live blocks record, as a 16-bit count, the text bytes actually held in this block.
            put_u16(out, DBX_BLOCK_TEXT_COUNT, static_cast<std::uint16_t>(text_bytes));
        }
        std::copy_n(m.text.begin() + static_cast<std::ptrdiff_t>(text_at), text_bytes,
                    out.begin() + static_cast<std::ptrdiff_t>(data));
    }

    void put_node(std::span<std::uint8_t> region, std::uint32_t base, int number) const {
        const auto& placed = m_plan.layout.nodes;
        const NodePlan& node = m_plan.nodes[static_cast<std::size_t>(number)];
        const DbxNodePlacement& self = placed[static_cast<std::size_t>(number)];
        // Missing children (-1) are written as offset 0.
        auto node_offset = [&](int n) {
            return n < 0 ? 0u : placed[static_cast<std::size_t>(n)].offset;
        };
        std::vector<DbxIndexEntry> entries;
        entries.reserve(node.entries.size());
        // Each entry points at its message's info object and carries the offset and message count
        // of its right subtree.
        for (const NodeEntryPlan& e : node.entries)
            entries.push_back(
                {m_plan.layout.messages[static_cast<std::size_t>(e.message)].info_offset,
                 node_offset(e.right), e.right_values});
        encode_index_node(region.subspan(self.offset - base, DBX_NODE_BYTES),
                          {self.offset, node_offset(node.left), self.parent, node.left_values},
                          entries);
    }

    const std::string& m_folder_name;
    const std::vector<DbxStoreMessage>& m_messages;
    const Plan& m_plan;
};

// Writes the store through `sink`.
Status produce(const std::string& folder_name, const std::vector<DbxStoreMessage>& messages,
               const DbxSegmentSizes& sizes, const std::vector<int>& index_order,
               const Sink& sink) {
    // Planning errors are returned before the sink sees any bytes; a sink failure is reported as
    // Io with the current errno text.
    auto plan = make_plan(messages, sizes, index_order);
    if (!plan)
        return plan.error();
    if (!StoreEmitter(folder_name, messages, *plan).emit(sink))
        return Error{ErrorCode::Io, std::nullopt,
                     std::string("cannot write the store: ") + std::strerror(errno)};
    return ok_status();
}

} // namespace

DbxWriter::DbxWriter(std::string folder_name) : m_folder_name(std::move(folder_name)) {
    if (m_folder_name.size() > DBX_FOLDER_NAME_MAX_BYTES)
        m_folder_name.resize(DBX_FOLDER_NAME_MAX_BYTES);
}

// set_index_order refers to messages by the returned position, and the message's id becomes that
// position plus one.
int DbxWriter::add_message(DbxStoreMessage message) {
    m_messages.push_back(std::move(message));
    return static_cast<int>(m_messages.size() - 1);
}

void DbxWriter::set_segment_sizes(const DbxSegmentSizes& sizes) {
    m_segment_sizes = sizes;
}

// An empty list keeps message order. Otherwise the list is checked only when a layout, bytes or a
// file is made.
void DbxWriter::set_index_order(std::vector<int> positions) {
    m_index_order = std::move(positions);
}

// Plans anew on each call, so the result reflects every message and setting given so far.
Result<DbxLayout> DbxWriter::layout() const {
    auto plan = make_plan(m_messages, m_segment_sizes, m_index_order);
    if (!plan)
        return plan.error();
    return std::move(plan->layout);
}

// This sink never fails, so errors can come only from planning.
Result<std::vector<std::uint8_t>> DbxWriter::bytes() const {
    std::vector<std::uint8_t> out;
    Status made = produce(m_folder_name, m_messages, m_segment_sizes, m_index_order,
                          [&](std::span<const std::uint8_t> region) {
                              out.insert(out.end(), region.begin(), region.end());
                              return true;
                          });
    if (!made)
        return made.error();
    return out;
}

Status DbxWriter::write(const std::filesystem::path& path, bool overwrite) const {
    // Without `overwrite` the file is created exclusively, so an existing path is never touched;
    // with it the store goes to a fresh file beside the target and is renamed over it.
    std::string target = path.string();
    // mkstemp replaces the trailing XXXXXX in place, which is why the path is kept in a modifiable
    // string.
    std::string written_path = overwrite ? target + ".writing-XXXXXX" : target;
    int fd = -1;
    if (overwrite) {
        fd = ::mkstemp(written_path.data());
        // mkstemp creates the file readable only by its owner; this gives it the same mode as the
        // exclusive open.
        if (fd >= 0)
            ::fchmod(fd, 0644);
    } else {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        // Without overwrite, an existing target is reported as Exists.
        if (errno == EEXIST)
            return make_error(ErrorCode::Exists, "the file exists already: " + target);
        return make_error(code_of_errno(errno),
                          "cannot create " + target + ": " + std::strerror(errno));
    }
    std::string detail;
    Status produced =
        produce(m_folder_name, m_messages, m_segment_sizes, m_index_order,
                [&](std::span<const std::uint8_t> region) { return write_all(fd, region); });
    bool ok = produced.ok();
    if (!ok)
        detail = produced.error().detail;
    // A failed close can be the first sign of a failed write, so it counts as a failure, but it
    // does not replace the detail of an earlier error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        detail = std::string("cannot write the store: ") + std::strerror(errno);
    }
    // The rename happens only after the new file is complete and closed, so the target names
    // either the old file or the whole new one.
    if (ok && overwrite && ::rename(written_path.c_str(), target.c_str()) != 0) {
        ok = false;
        detail = "cannot replace " + target + ": " + std::strerror(errno);
    }
    if (!ok) {
        ::unlink(written_path.c_str());
        return make_error(ErrorCode::Io, detail);
    }
    return ok_status();
}

} // namespace quill
