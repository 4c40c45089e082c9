/*
 * Tests DbxWriter by building stores from generated messages and checking the bytes it produces.
 * Little-endian readers pull fields at fixed offsets, and the writer's layout() report says where
 * each segment, info object, block and index node was placed. Layout tests check the header, the
 * folder area and the segment chain. Tree tests walk the index nodes byte by byte. Round-trip
 * tests open the bytes with dbx_open and read them back through the reader. Damage tests use
 * test::DbxDamage with damaged_bytes, and file tests check how write() treats existing paths.
 */
#include "engine/dbx_bytes.h"
#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace quill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian 32-bit value, so bytes 01 02 00 00 give 0x201. b.at throws for an offset
// past the end, so a wrong offset fails the test instead of reading outside the buffer. The top
// byte is widened to 32 bits before the 24-bit shift, because the promoted int could not hold it.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
           (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

// Two bytes, low byte first, with the same bounds check as u32.
std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// Two u32 reads, the lower address giving the low half.
std::uint64_t u64(const Bytes& b, std::size_t at) {
    return u32(b, at) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

// Collects bytes up to the first zero byte, which is not included. If no zero comes before the
// end, b.at throws. b[at++] needs no check because the loop test has just checked that same index.
std::string cstring_at(const Bytes& b, std::size_t at) {
    std::string out;
    while (b.at(at) != 0)
        out.push_back(static_cast<char>(b[at++]));
    return out;
}

// A deterministic text of `size` bytes with a header, so that Raw-looking lines exist.
std::string message_text(std::size_t size, int seed = 0) {
    // The header lines come first and filler letters follow. Letter i is (i*7 + seed) mod 26 from
    // 'a', so seed 0 gives "ahov…". resize also cuts the header when size is smaller than it, so
    // size 1 yields just "F".
    std::string text = "From: a" + std::to_string(seed) +
                       "@example.org\r\nSubject: s\r\nMessage-ID: <m" + std::to_string(seed) +
                       "@example.org>\r\n\r\n";
    for (std::size_t i = 0; text.size() < size; ++i)
        text.push_back(static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26));
    text.resize(size);
    return text;
}

// Every seed gets its own subject, sender and date, so tests can tell which message came back
// where.
DbxStoreMessage sample_message(std::string text, int seed = 0) {
    DbxStoreMessage m;
    m.text = std::move(text);
    m.subject = "Subject " + std::to_string(seed);
    m.sender_name = "Sender " + std::to_string(seed);
    m.sender_address = "s" + std::to_string(seed) + "@example.org";
    // Dates of consecutive seeds differ by 10000000.
    m.date_time = 127000000000000000ull + static_cast<std::uint64_t>(seed) * 10000000ull;
    return m;
}

// Message i gets seed i, so its text is message_text(text_size, i) and its date grows with i.
DbxWriter writer_with(int count, std::size_t text_size = 100) {
    DbxWriter writer("Inbox");
    for (int i = 0; i < count; ++i)
        writer.add_message(sample_message(message_text(text_size, i), i));
    return writer;
}

// Writes the bytes to a file and opens them with the reader, warnings captured.
struct OpenedStore {
    // The directory name includes the case name and the recover value, so separate cases never
    // share a file. The reader gets the recover mode, and its warnings go to the captured stream.
    // handle takes ownership of what dbx_open returns, and is empty if dbx_open gives null.
    explicit OpenedStore(const Bytes& bytes, int recover = 0, const std::string& name = "store") {
        auto dir = test::fresh_dir("dbx_writer_" + name + std::to_string(recover));
        path = dir / "store.dbx";
        test::write_file(path, bytes);
        handle.reset(dbx_open(path, recover, nullptr, {warnings.get(), nullptr}));
    }
    std::filesystem::path path;
    test::CapturedStream warnings;
    DbxFilePtr handle;
};

// ---- File layout -------------------------------------------------------------------------

TEST(DbxWriterLayout, HeaderAndFolderAreaHoldTheObservedFields) {
    // Two messages of 700 and 90 bytes need 2 + 1 text blocks of 0x210 bytes each, which is why
    // the block segment reports 3 * 0x210 used. Both index entries fit one root node, so the node
    // segment uses exactly one node size, 0x27C. The header word at 0x7C equals the file size,
    // 0xC4 holds the message count and 0xE4 holds the root node offset.
    DbxWriter writer("Sent Items");
    writer.add_message(sample_message(message_text(700), 1));
    writer.add_message(sample_message(message_text(90), 2));
    Bytes b = *writer.bytes();
    auto layout = writer.layout();
    ASSERT_TRUE(layout);

    const Bytes signature = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F,
                             0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), b.begin()));
    EXPECT_EQ(u32(b, 0x10), 0xD409A34Fu);
    EXPECT_EQ(u32(b, 0x14), 5u);
    EXPECT_EQ(u32(b, 0x18), 5u);
    EXPECT_EQ(u32(b, 0x1C), 0x618u);
    EXPECT_EQ(u32(b, 0x7C), b.size());
    EXPECT_EQ(u32(b, 0xC4), 2u);
    EXPECT_EQ(u32(b, 0xE4), layout->root_offset);
    EXPECT_EQ(u32(b, 0x58), 0x68u);
    EXPECT_EQ(u32(b, 0x108), 1u);

    // First object right after the folder area; one segment of each kind, in use order.
    ASSERT_EQ(layout->segments.size(), 3u);
    // 0x2AD4 is also the full size of an empty store, so objects begin right after the header and
    // folder area.
    EXPECT_EQ(layout->messages[0].info_offset, 0x2AD4u);
    EXPECT_EQ(layout->segments[0].kind, DbxSegmentKind::Objects);
    EXPECT_EQ(layout->segments[0].length, 0xC000u);
    EXPECT_EQ(layout->segments[1].kind, DbxSegmentKind::Blocks);
    EXPECT_EQ(layout->segments[1].length, 0xF780u);
    EXPECT_EQ(layout->segments[1].used, 3u * 0x210u);
    EXPECT_EQ(layout->segments[2].kind, DbxSegmentKind::Nodes);
    EXPECT_EQ(layout->segments[2].length, 0x3E1Cu);
    EXPECT_EQ(layout->segments[2].used, 0x27Cu);
    std::uint32_t used = 0;
    for (const DbxSegment& seg : layout->segments)
        used += seg.used;
    // The header word at 0x54 is the sum of the used bytes of all segments.
    EXPECT_EQ(u32(b, 0x54), used);
    EXPECT_EQ(u32(b, 0x24), layout->segments[0].start);
    EXPECT_EQ(u32(b, 0x28), 0xC000u);
    EXPECT_EQ(u32(b, 0x2C), layout->segments[0].used);
    EXPECT_EQ(u32(b, 0x30), layout->segments[2].start);
    EXPECT_EQ(u32(b, 0x3C), layout->segments[1].start);
    EXPECT_EQ(u32(b, 0x44), 3u * 0x210u);

    // The two names sit 0x100 bytes apart, at 0x24C1 and 0x25C1.
    EXPECT_EQ(u32(b, 0x24BC), 1u);
    EXPECT_EQ(b[0x24C0], 0x03);
    EXPECT_EQ(cstring_at(b, 0x24C1), "LocalStore");
    EXPECT_EQ(cstring_at(b, 0x25C1), "Sent Items");
    EXPECT_EQ(u32(b, 0x26D8), 0xFFAu);
    EXPECT_EQ(u32(b, 0x2804), 0x00010001u);
}

TEST(DbxWriterLayout, LongFolderNameIsCutToTheFolderArea) {
    // A 400-character folder name comes back as its first 255 characters followed by a zero byte.
    DbxWriter writer(std::string(400, 'F'));
    Bytes b = *writer.bytes();
    EXPECT_EQ(cstring_at(b, 0x25C1), std::string(255, 'F'));
    EXPECT_EQ(u32(b, 0x26CC), 3u);
}

TEST(DbxWriterLayout, EmptyStoreHasHeaderOnlyAndNoIndex) {
    // With no messages the store has no segments and no index: its length is exactly 0x2AD4, and
    // both the message count and the root offset are zero.
    Bytes b = *DbxWriter().bytes();
    EXPECT_EQ(b.size(), 0x2AD4u);
    EXPECT_EQ(u32(b, 0xC4), 0u);
    EXPECT_EQ(u32(b, 0xE4), 0u);
    EXPECT_EQ(u32(b, 0x7C), 0x2AD4u);
}

TEST(DbxWriterLayout, FullSegmentsAreFollowedByNewOnesAndTheHeaderNamesTheLast) {
    // 130 one-block messages: 120 blocks fill the first block segment.
    DbxWriter writer = writer_with(130, 300);
    auto layout = writer.layout();
    ASSERT_TRUE(layout);
    std::vector<const DbxSegment*> block_segments;
    for (const DbxSegment& seg : layout->segments)
        if (seg.kind == DbxSegmentKind::Blocks)
            block_segments.push_back(&seg);
    ASSERT_EQ(block_segments.size(), 2u);
    EXPECT_EQ(block_segments[0]->used, 0xF780u);
    EXPECT_EQ(block_segments[1]->used, 10u * 0x210u);
    Bytes b = *writer.bytes();
    // The header fields at 0x3C and 0x44 describe the last block segment, not the first.
    EXPECT_EQ(u32(b, 0x3C), block_segments[1]->start);
    EXPECT_EQ(u32(b, 0x44), 10u * 0x210u);
    // Segments follow one another without gaps up to the end of the file.
    std::uint32_t at = 0x2AD4;
    for (const DbxSegment& seg : layout->segments) {
        EXPECT_EQ(seg.start, at);
        at += seg.length;
    }
    EXPECT_EQ(at, b.size());
}

// ---- Index tree --------------------------------------------------------------------------

struct TreeFacts {
    // Counts every node visited.
    int nodes = 0;
    // Depth of the first leaf met, -1 until one is found.
    int leaf_depth = -1;
    // Stays true only while every leaf sits at the depth of the first leaf.
    bool leaves_level = true;
    std::vector<std::uint32_t> objects; // in tree order
};

// Walks the tree by its bytes, checking each node's own invariants; returns the values below.
std::uint32_t check_node(const Bytes& b, std::uint32_t node, std::uint32_t parent, int depth,
                         TreeFacts& facts) {
    ++facts.nodes;
    EXPECT_EQ(u32(b, node), node);
    EXPECT_EQ(u32(b, node + 0x0C), parent);
    int count = b[node + 0x11];
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 51);
    if (parent != 0) {
        // Every node except the root must hold at least 25 entries.
        EXPECT_GE(count, 25) << "node at " << node << " is less than half full";
    }
    // Bytes after the last entry are zero.
    for (std::uint32_t at = node + 0x18 + 12u * static_cast<std::uint32_t>(count);
         at < node + 0x27C; ++at)
        EXPECT_EQ(b[at], 0) << at;

    std::uint32_t values = 0;
    bool leaf = u32(b, node + 0x08) == 0;
    // A node with no leftmost child is a leaf, so none of its entries may have a child either. A
    // child offset is zero exactly when its stated count is zero. Each child's stated count must
    // equal what the recursive walk counts.
    auto child = [&](std::uint32_t offset, std::uint32_t stated) {
        EXPECT_EQ(offset == 0, leaf);
        EXPECT_EQ(stated == 0, offset == 0);
        if (offset != 0) {
            std::uint32_t actual = check_node(b, offset, node, depth + 1, facts);
            EXPECT_EQ(stated, actual) << "subtree value count of node " << offset;
            values += actual;
        }
    };
    child(u32(b, node + 0x08), u32(b, node + 0x14));
    for (int e = 0; e < count; ++e) {
        std::uint32_t entry = node + 0x18 + 12u * static_cast<std::uint32_t>(e);
        facts.objects.push_back(u32(b, entry));
        ++values;
        child(u32(b, entry + 4), u32(b, entry + 8));
    }
    if (leaf) {
        if (facts.leaf_depth < 0)
            facts.leaf_depth = depth;
        facts.leaves_level = facts.leaves_level && facts.leaf_depth == depth;
    }
    return values;
}

// The parameter is a message count paired with the depth its leaves must have.
class DbxWriterTree : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(DbxWriterTree, IsABTreeWithCorrectCountsAndLinks) {
    auto [count, depth] = GetParam();
    DbxWriter writer = writer_with(count, 20);
    Bytes b = *writer.bytes();
    auto layout = writer.layout();
    ASSERT_TRUE(layout);
    TreeFacts facts;
    // The walk starts at the root offset the header holds at 0xE4, with parent 0.
    std::uint32_t values = check_node(b, u32(b, 0xE4), 0, 0, facts);
    EXPECT_EQ(values, static_cast<std::uint32_t>(count));
    EXPECT_EQ(facts.nodes, static_cast<int>(layout->nodes.size()));
    EXPECT_TRUE(facts.leaves_level);
    EXPECT_EQ(facts.leaf_depth, depth);
    // Tree order is the order the messages were added.
    ASSERT_EQ(facts.objects.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(facts.objects[static_cast<std::size_t>(i)],
                  layout->messages[static_cast<std::size_t>(i)].info_offset);
    // Nodes lie in node segments, 0x27C apart, at most 25 to a segment.
    for (const DbxNodePlacement& node : layout->nodes) {
        // Each node must lie inside a node segment, on a 0x27C boundary from its start. A node
        // segment spans 25 nodes, 25 * 0x27C = 0x3E1C bytes.
        auto seg = std::find_if(
            layout->segments.begin(), layout->segments.end(), [&](const DbxSegment& s) {
                return node.offset >= s.start && node.offset < s.start + s.length;
            });
        ASSERT_NE(seg, layout->segments.end());
        EXPECT_EQ(seg->kind, DbxSegmentKind::Nodes);
        EXPECT_EQ((node.offset - seg->start) % 0x27C, 0u);
        EXPECT_EQ(seg->length, 25u * 0x27Cu);
    }
}

// 51 entries fit a lone root leaf, and 52 force a second level. At depth 1, 52 leaves of 51
// entries plus 51 separators in the root hold 2703, so 2704 needs depth 2.
INSTANTIATE_TEST_SUITE_P(Sizes, DbxWriterTree,
                         ::testing::Values(std::pair{1, 0}, std::pair{51, 0}, std::pair{52, 1},
                                           std::pair{200, 1}, std::pair{2703, 1},
                                           std::pair{2704, 2}, std::pair{5000, 2}));

// ---- Info objects and blocks -------------------------------------------------------------

std::map<int, std::uint32_t> info_indexes(const Bytes& b, std::uint32_t object,
                                          std::map<int, bool>* direct = nullptr) {
    std::map<int, std::uint32_t> out;
    int count = b[object + 0x0A];
    int previous = -1;
    for (int i = 0; i < count; ++i) {
        std::uint32_t word = u32(b, object + 0x0C + 4u * static_cast<std::uint32_t>(i));
        int index = static_cast<int>(word & 0x7F);
        EXPECT_GT(index, previous) << "index table not sorted";
        previous = index;
        out[index] = word >> 8;
        if (direct)
            (*direct)[index] = (word & 0x80) != 0;
    }
    return out;
}

// An info object holds its own offset at +0, a body length that is a multiple of 4 at +4 (12 less
// than the object's length) and the table entry count at +0x0A. The header's folded Message-ID
// value comes back unfolded at 0x07. No 0x13 entry is written for this message, and 0x11 holds the
// text length.
TEST(DbxWriterInfo, ObjectHoldsSortedIndexesAndTheFieldsTheListShows) {
    DbxWriter writer;
    DbxStoreMessage m =
        sample_message("From: x@example.org\r\nMessage-ID:\r\n <id-1@example.org>\r\n\r\nbody");
    m.subject = "Re: Fwd: Plans";
    m.recipient_address = "<to@example.org>";
    m.flags = 0x81;
    writer.add_message(m);
    Bytes b = *writer.bytes();
    std::uint32_t object = writer.layout()->messages[0].info_offset;
    std::uint32_t object_length = writer.layout()->messages[0].info_length;

    EXPECT_EQ(u32(b, object), object);
    EXPECT_EQ(u32(b, object + 4) % 4, 0u);
    EXPECT_EQ(u32(b, object + 4) + 12, object_length);
    EXPECT_EQ(u16(b, object + 8), 0u);
    EXPECT_EQ(b[object + 0x0B], 1);
    std::map<int, bool> direct;
    auto indexes = info_indexes(b, object, &direct);
    // The data area starts right after the table of 4-byte words.
    std::uint32_t data = object + 0x0C + 4u * b[object + 0x0A];
    auto text_of = [&](int index) { return cstring_at(b, data + indexes.at(index)); };

    EXPECT_TRUE(direct[0x00]);
    EXPECT_EQ(indexes[0x00], 1u);
    EXPECT_EQ(u32(b, data + indexes[0x01]), 0x81u);
    EXPECT_EQ(u64(b, data + indexes[0x02]), *m.date_time);
    EXPECT_FALSE(direct[0x04]);
    EXPECT_EQ(u32(b, data + indexes[0x04]), writer.layout()->messages[0].blocks[0]);
    // Without reply prefixes at 0x05, as the header gives it at 0x08.
    EXPECT_EQ(text_of(0x05), "Plans");
    EXPECT_EQ(text_of(0x07), "<id-1@example.org>");
    EXPECT_EQ(text_of(0x08), "Re: Fwd: Plans");
    EXPECT_EQ(text_of(0x0D), *m.sender_name);
    EXPECT_EQ(text_of(0x0E), *m.sender_address);
    EXPECT_EQ(u64(b, data + indexes[0x12]), *m.date_time);
    EXPECT_EQ(text_of(0x14), "<to@example.org>");
    EXPECT_FALSE(indexes.count(0x13));
    EXPECT_EQ(indexes[0x10], 3u);
    EXPECT_EQ(indexes[0x11], m.text.size());
}

// With the option set, the first block offset sits in the table word itself. The flag 0x80 plus
// index 0x04 gives the 0x84 of this test's name.
TEST(DbxWriterInfo, DirectBlockOffsetOptionWritesType84) {
    DbxWriter writer;
    DbxStoreMessage m = sample_message(message_text(600));
    m.direct_block_offset = true;
    writer.add_message(m);
    Bytes b = *writer.bytes();
    std::uint32_t object = writer.layout()->messages[0].info_offset;
    std::map<int, bool> direct;
    auto indexes = info_indexes(b, object, &direct);
    EXPECT_TRUE(direct[0x04]);
    EXPECT_EQ(indexes[0x04], writer.layout()->messages[0].blocks[0]);
}

// counts lists the data bytes the writer must put in each block of the chain.
struct BlockCase {
    std::size_t text_bytes;
    std::vector<std::uint16_t> counts;
};

class DbxWriterBlocks : public ::testing::TestWithParam<BlockCase> {};

// A block holds its own offset at +0, a capacity of 512 at +4, a 16-bit data count at +8, zero at
// +0x0A and the next block's offset, or 0 for the last, at +0x0C. Data starts at +0x10. For
// example, 1500 bytes give 512, 512 and 476, and an empty text gives no blocks at all.
TEST_P(DbxWriterBlocks, TextIsCutInto512ByteBlocksChainedInOrder) {
    const BlockCase& c = GetParam();
    DbxWriter writer;
    std::string text = message_text(c.text_bytes, 3);
    writer.add_message(sample_message(text, 3));
    Bytes b = *writer.bytes();
    const std::vector<std::uint32_t> blocks = writer.layout()->messages[0].blocks;
    ASSERT_EQ(blocks.size(), c.counts.size());
    std::string gathered;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::uint32_t at = blocks[i];
        EXPECT_EQ(u32(b, at), at);
        EXPECT_EQ(u32(b, at + 4), 512u);
        EXPECT_EQ(u16(b, at + 8), c.counts[i]);
        EXPECT_EQ(u16(b, at + 0x0A), 0u);
        EXPECT_EQ(u32(b, at + 0x0C), i + 1 < blocks.size() ? blocks[i + 1] : 0u);
        gathered.append(b.begin() + at + 0x10, b.begin() + at + 0x10 + c.counts[i]);
    }
    EXPECT_EQ(gathered, text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DbxWriterBlocks,
                         ::testing::Values(BlockCase{0, {}}, BlockCase{1, {1}},
                                           BlockCase{512, {512}}, BlockCase{513, {512, 1}},
                                           BlockCase{1500, {512, 512, 476}}));

// A deleted message gets no info object and no index entry, so the header counts only message 0.
// Each fragment holds its own offset, 508, 528, the next fragment and the first fragment's offset,
// and text starts at +0x14. 0x14 + 508 = 528, the same size as a text block.
TEST(DbxWriterDeleted, FragmentsCarry508TextBytesAfterAFileOffset) {
    DbxWriter writer;
    writer.add_message(sample_message(message_text(100, 1), 1));
    std::string text = message_text(1100, 2);
    DbxStoreMessage gone = sample_message(text, 2);
    gone.deleted = true;
    writer.add_message(gone);
    Bytes b = *writer.bytes();
    auto layout = writer.layout();
    EXPECT_EQ(u32(b, 0xC4), 1u);
    EXPECT_EQ(layout->indexed_messages, std::vector<int>{0});
    EXPECT_EQ(layout->messages[1].info_offset, 0u);
    const auto& fragments = layout->messages[1].blocks;
    ASSERT_EQ(fragments.size(), 3u); // 1100 = 508 + 508 + 84
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        std::uint32_t at = fragments[i];
        EXPECT_EQ(u32(b, at), at);
        EXPECT_EQ(u32(b, at + 4), 508u);
        EXPECT_EQ(u32(b, at + 8), 528u);
        EXPECT_EQ(u32(b, at + 0x0C), i + 1 < fragments.size() ? fragments[i + 1] : 0u);
        EXPECT_EQ(u32(b, at + 0x10), fragments[0]);
        std::size_t n = std::min<std::size_t>(508, text.size() - 508 * i);
        EXPECT_EQ(std::string(b.begin() + at + 0x14, b.begin() + at + 0x14 + n),
                  text.substr(508 * i, n));
    }
}

// ---- Round trips through the reader ------------------------------------------------------

TEST(DbxWriterRoundTrip, IndexWalkAndTextReaderGiveBackEveryMessage) {
    // Sizes cycle through block edges, and adding i makes every text a different length. Every
    // fifth message stores its block offset directly. Message 8 has no sender name, which must
    // read back as absent, and the reader must give no warnings at all.
    DbxWriter writer("Inbox");
    std::vector<DbxStoreMessage> specs;
    const std::size_t sizes[] = {1, 511, 512, 513, 1024, 5000, 70000, 2};
    for (int i = 0; i < 120; ++i) {
        DbxStoreMessage m =
            sample_message(message_text(sizes[i % 8] + static_cast<std::size_t>(i), i), i);
        m.direct_block_offset = i % 5 == 0;
        if (i == 7)
            m.subject = std::string(300, 'L'); // longer than one read of the text reader
        if (i == 8)
            m.sender_name.reset();
        specs.push_back(m);
        writer.add_message(m);
    }
    OpenedStore store(*writer.bytes());
    ASSERT_TRUE(store.handle);
    ASSERT_EQ(store.handle->kind, DBX_KIND_MESSAGES);
    ASSERT_EQ(store.handle->info_count, specs.size());
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
        const dbx_message_info& info = store.handle->info[i];
        EXPECT_EQ(test::record_text(*store.handle, info.subject), specs[i].subject);
        EXPECT_EQ(test::record_text(*store.handle, info.sender_name), specs[i].sender_name);
        EXPECT_EQ(test::record_text(*store.handle, info.sender_address), specs[i].sender_address);
        EXPECT_EQ(info.date_time, *specs[i].date_time);
        auto text = dbx_message_text(i, store.handle.get());
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(*text, specs[i].text) << i;
    }
    EXPECT_EQ(store.warnings.text(), "");
}

// In recover mode 1 the index is not used (info_count 0). scan[0] lists the chains still in use
// and scan[1] lists the deleted ones, each in the order they were added. With i % 3 == 1, messages
// 1, 4, 7 and 10 are deleted and the other 8 are kept.
TEST(DbxWriterRoundTrip, ScanFindsStoredChainsAndDeletedMailWithItsMarks) {
    DbxWriter writer;
    std::vector<std::string> kept, deleted;
    for (int i = 0; i < 12; ++i) {
        DbxStoreMessage m =
            sample_message(message_text(300 + 400 * static_cast<std::size_t>(i), i), i);
        m.deleted = i % 3 == 1;
        (m.deleted ? deleted : kept).push_back(m.text);
        writer.add_message(m);
    }
    OpenedStore store(*writer.bytes(), 1);
    ASSERT_TRUE(store.handle);
    EXPECT_EQ(store.handle->info_count, 0u);
    ASSERT_EQ(store.handle->scan[0].chain_count, kept.size());
    ASSERT_EQ(store.handle->scan[1].chain_count, deleted.size());
    for (std::uint32_t c = 0; c < kept.size(); ++c)
        EXPECT_EQ(dbx_chain_text(store.handle.get(), 0, c), kept[c]);
    for (std::uint32_t c = 0; c < deleted.size(); ++c) {
        auto text = dbx_chain_text(store.handle.get(), 1, c);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, deleted[c]);
    }
}

// ---- Damage ------------------------------------------------------------------------------

struct DamageCase {
    const char* name;
    std::function<void(test::DbxDamage&)> damage;
    std::uint32_t records;       // records the index walk yields (at least, with `at_least`)
    const char* warning;         // part of the first warning line, "" for none, null: not checked
    int unreadable_message = -1; // record whose text is cut short
    bool at_least = false;
};

class DbxWriterDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DbxWriterDamage, ReaderSeesTheDamageWritten) {
    const DamageCase& c = GetParam();
    // Each 1200-byte text takes three blocks, so a chain damaged after its first block leaves 512
    // readable bytes.
    DbxWriter writer = writer_with(120, 1200); // two levels: root and three leaves
    test::DbxDamage damage;
    c.damage(damage);
    std::string error;
    Bytes b = test::damaged_bytes(writer, damage, &error);
    ASSERT_EQ(error, "");
    OpenedStore store(b, 0, c.name);
    ASSERT_TRUE(store.handle);
    // A tree loop may make the walk list some records more than once, so that case checks only a
    // lower bound.
    if (c.at_least) {
        EXPECT_GE(store.handle->info_count, c.records);
    } else {
        EXPECT_EQ(store.handle->info_count, c.records);
    }
    // Every text read ends, whatever the damage.
    for (std::uint32_t i = 0; i < store.handle->info_count; ++i)
        (void)dbx_message_text(i, store.handle.get());
    if (c.unreadable_message >= 0) {
        auto text =
            dbx_message_text(static_cast<std::uint32_t>(c.unreadable_message), store.handle.get());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 512u);
    }
    std::string warnings = store.warnings.text();
    // An empty warning string demands no warnings at all. A null one leaves the warnings
    // unchecked.
    if (!c.warning) {
        // How the reader notices a loop is its own choice; it only has to end.
    } else if (*c.warning) {
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    } else {
        EXPECT_EQ(warnings, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DbxWriterDamage,
    ::testing::Values(
        DamageCase{"intact", [](test::DbxDamage&) {}, 120, ""},
        DamageCase{"root_zero", [](test::DbxDamage& d) { d.root_offset = 0; }, 0,
                   "bad seek offset 00000000"},
        DamageCase{"root_past_end", [](test::DbxDamage& d) { d.root_offset = 0x7FFFFFF0; }, 0,
                   "bad seek offset 7FFFFFF0"},
        DamageCase{"count_zero", [](test::DbxDamage& d) { d.message_count = 0; }, 0, ""},
        DamageCase{"root_bad_count", [](test::DbxDamage& d) { d.bad_count_node = 0; }, 0,
                   "bad count -128"},
        // The last leaf fails: everything before it in tree order stays listed.
        DamageCase{"last_leaf_bad_count",
                   [](test::DbxDamage& d) {
                       d.bad_count_node = 3;
                       d.bad_count_value = 0;
                   },
                   81, "bad count 0"},
        DamageCase{"broken_chain", [](test::DbxDamage& d) { d.broken_chain_message = 5; }, 120,
                   "bad block size 0000", 5},
        DamageCase{"cyclic_chain", [](test::DbxDamage& d) { d.cyclic_chain_message = 5; }, 120, ""},
        DamageCase{"cyclic_tree", [](test::DbxDamage& d) { d.cyclic_tree = true; }, 120, nullptr,
                   -1, true},
        // The index nodes come last in the file: a cut loses the whole tree.
        DamageCase{"truncated", [](test::DbxDamage& d) { d.truncate_to = 0xE000; }, 0,
                   "bad seek offset"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each damage is compared against the intact bytes, up to the shorter length. A broken chain may
// touch only the two count bytes of message 2's second block. A cyclic chain points the last block
// back at the first. A cut keeps the header's stated size. A cyclic tree points the last node's
// last entry at the root, with the full count of 60.
TEST(DbxWriterDamageBytes, EachDamageChangesOnlyItsField) {
    DbxWriter writer = writer_with(60, 1200);
    auto layout = *writer.layout();
    Bytes intact = *writer.bytes();
    auto changed = [&](const test::DbxDamage& d) {
        Bytes b = test::damaged_bytes(writer, d);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < std::min(b.size(), intact.size()); ++i)
            if (b[i] != intact[i])
                at.push_back(i);
        return at;
    };
    const auto& chain = layout.messages[2].blocks;
    test::DbxDamage broken;
    broken.broken_chain_message = 2;
    for (std::size_t at : changed(broken))
        EXPECT_TRUE(at == chain[1] + 8 || at == chain[1] + 9) << at;
    test::DbxDamage cyclic;
    cyclic.cyclic_chain_message = 2;
    Bytes b = test::damaged_bytes(writer, cyclic);
    EXPECT_EQ(u32(b, chain.back() + 0x0C), chain.front());
    test::DbxDamage cut;
    cut.truncate_to = 1000;
    EXPECT_EQ(test::damaged_bytes(writer, cut).size(), 1000u);
    EXPECT_EQ(u32(test::damaged_bytes(writer, cut), 0x7C),
              intact.size()); // the header still claims the rest
    test::DbxDamage tree;
    tree.cyclic_tree = true;
    b = test::damaged_bytes(writer, tree);
    const DbxNodePlacement& last = layout.nodes.back();
    std::uint32_t entry =
        last.offset + 0x18 + 12u * static_cast<std::uint32_t>(last.entry_count - 1);
    EXPECT_EQ(u32(b, entry + 4), layout.root_offset);
    EXPECT_EQ(u32(b, entry + 8), 60u);
}

// Four messages fit one node, so node 1 does not exist. Message 4 is out of range, message 3 has
// an empty text and so no chain, and -1 names nothing. The patch lies past the end, and an empty
// writer has no tree. Each of these must give empty bytes and a non-empty error.
TEST(DbxWriterDamageBytes, DamageNamingAMissingPartIsRefused) {
    DbxWriter writer = writer_with(3);
    writer.add_message(sample_message(""));
    const std::vector<std::function<void(test::DbxDamage&)>> cases = {
        [](test::DbxDamage& d) { d.bad_count_node = 1; },
        [](test::DbxDamage& d) { d.broken_chain_message = 4; },
        [](test::DbxDamage& d) { d.broken_chain_message = 3; }, // no text, no chain
        [](test::DbxDamage& d) { d.cyclic_chain_message = -1; },
        [](test::DbxDamage& d) {
            d.patches.push_back({0x7FFFFFFF, {1}});
        },
    };
    for (const auto& make : cases) {
        test::DbxDamage d;
        make(d);
        std::string error;
        EXPECT_TRUE(test::damaged_bytes(writer, d, &error).empty());
        EXPECT_NE(error, "");
    }
    std::string error;
    test::DbxDamage tree;
    tree.cyclic_tree = true;
    EXPECT_TRUE(test::damaged_bytes(DbxWriter(), tree, &error).empty());
    EXPECT_NE(error, "");
}

// ---- Files -------------------------------------------------------------------------------

TEST(DbxWriterFile, WritesTheSameBytesAndNeverWritesThroughAnExistingFile) {
    // write() refuses an existing path, names "exists" in its detail and leaves the file as it
    // was. With overwrite it puts a new file in place, so a hard link keeps the old bytes. Only
    // the two names are left in the directory afterwards, and a missing parent directory fails
    // with a detail.
    auto dir = test::fresh_dir("dbx_writer_file");
    auto path = dir / "out.dbx";
    DbxWriter writer = writer_with(30, 900);
    test::DbxDamage damage;
    damage.broken_chain_message = 1;

    Status first = test::write_damaged(writer, path, damage);
    ASSERT_TRUE(first.ok()) << first.error().detail;
    EXPECT_EQ(test::read_file(path), test::damaged_bytes(writer, damage));

    test::write_file(path, {1, 2, 3});
    Status refused = writer.write(path);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().detail.find("exists"), std::string::npos);
    EXPECT_EQ(test::read_file(path), (Bytes{1, 2, 3}));

    // Asked to overwrite, it replaces the file instead of writing through a second link to it.
    auto link = dir / "link.dbx";
    std::filesystem::create_hard_link(path, link);
    Status replaced = writer.write(path, true);
    ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
    EXPECT_EQ(test::read_file(path), *writer.bytes());
    EXPECT_EQ(test::read_file(link), (Bytes{1, 2, 3}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2); // no leftover temporary file

    Status no_dir = writer.write(dir / "missing" / "x.dbx");
    EXPECT_FALSE(no_dir.ok());
    EXPECT_NE(no_dir.error().detail, "");
}

TEST(DbxWriterFile, SmallSegmentsMakeSmallStoresTheReaderStillReads) {
    DbxWriter writer = writer_with(60, 700);
    // The three sizes are one object segment, three blocks and two nodes. With segments this small
    // the store stays under the bound of the header, two blocks and 0x100 bytes of info for each
    // 700-byte message, and four nodes. The reader must still list all 60 messages and read the
    // last one's text.
    writer.set_segment_sizes({0x400, 3 * 0x210, 2 * 0x27C});
    Bytes b = *writer.bytes();
    EXPECT_LT(b.size(), 0x2AD4u + 60u * (0x210u * 2 + 0x100u) + 4u * 0x27Cu);
    OpenedStore store(b, 0, "small");
    ASSERT_TRUE(store.handle);
    ASSERT_EQ(store.handle->info_count, 60u);
    EXPECT_EQ(dbx_message_text(59, store.handle.get()), message_text(700, 59));
}

} // namespace
} // namespace quill
