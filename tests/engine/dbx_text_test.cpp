/*
 * Tests for reading message text out of a dbx store. dbx_message_text follows an info object's
 * index entries to a first block and walks the chain of blocks after it. dbx_chain_text and
 * dbx_chain_contains walk fragment chains of a scan, where group 0 holds stored fragments and
 * group 1 deleted ones. Small stores are laid out byte by byte with StoreBytes, so each case of
 * block counts, first-block lookup, cycles and file ends is exact. Larger stores come from
 * DbxWriter, some damaged or truncated, and the readers must give back the written texts,
 * beginnings of them, or the same warnings a lone read gives.
 */
#include "engine/dbx_bytes.h"
#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace quill {
namespace {

using test::CapturedStream;
using test::IndexEntry;
using test::StoreBytes;

// The info object of every hand-built single-message store lies here, and the first text block at
// FIRST_BLOCK.
constexpr std::uint32_t OBJECT = 0x200;
constexpr std::uint32_t FIRST_BLOCK = 0x400;
// Blocks are laid 0x210 bytes apart, 16 header bytes plus 512 text bytes, so block_at(1) is 0x610
// and block_at(2) is 0x820.
constexpr std::uint32_t block_at(int i) {
    return FIRST_BLOCK + 0x210 * static_cast<std::uint32_t>(i);
}

// Cycles through 26 letters from `first`, so text_of(3) is "abc". Block texts start from different
// letters, so a block read in the wrong place or order shows in the compared text.
std::string text_of(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(first + i % 26));
    return s;
}

// A store with one indexed message whose info object holds `indexes` (and `data`).
StoreBytes one_message(const std::vector<IndexEntry>& indexes, const std::string& data = {}) {
    // The store has a header, a node at 0x100 whose single entry names OBJECT, and the info object
    // itself. Every test that uses it then adds its own blocks.
    StoreBytes store(0x400);
    store.header(1, 0x100);
    store.node(0x100, 0, 0, {{OBJECT, 0, 0}});
    store.object(OBJECT, indexes, data);
    return store;
}

// Little-endian bytes of v, as the store keeps offsets. le32(0x400) is "\0\x04\0\0".
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Keeps the warning capture beside the handle, so warnings written while the store is open or read
// land in one stream.
struct Opened {
    CapturedStream warnings;
    DbxFilePtr handle;
};

// Every store here holds exactly one indexed message, so anything other than one info record means
// the store was misread.
void open_into(Opened& o, const StoreBytes& store, const std::string& name) {
    o.handle = test::open_store(store.write(name), o.warnings);
    ASSERT_TRUE(o.handle);
    ASSERT_EQ(o.handle->info_count, 1u);
}

// A chain of blocks laid one after the other, each with the given text count.
struct ChainCase {
    // Used both as the test suffix and as the store's file name.
    const char* name;
    std::vector<int> counts;
    // The whole expected length. A warning case stops the text at the last good block, or gives
    // null when the first block is bad.
    std::size_t text_length; // 0: null
    // Hex count and 8-digit hex offset that the expected warning names. Null means no warning is
    // expected.
    const char* warning_count;
    const char* warning_offset;
};

class DbxBlockChainTest : public ::testing::TestWithParam<ChainCase> {};

// Each block is written with its own declared count next to its data. The test shows that a count
// outside 1..512 ends the chain with a warning and keeps only the blocks before it.
TEST_P(DbxBlockChainTest, BlockCountsDecideTheText) {
    const ChainCase& c = GetParam();
    StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
    std::string expected;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
        int i_int = static_cast<int>(i);
        // A next pointer of 0 ends the chain at the last block.
        std::uint32_t next = i + 1 < c.counts.size() ? block_at(i_int + 1) : 0;
        // At most 512 bytes fit in a block, so a count of 513 or 0xFFFF still has only 512 bytes
        // of data behind it.
        std::string text = text_of(static_cast<std::size_t>(std::min(c.counts[i], 512)),
                                   static_cast<char>('A' + i_int));
        store.block(block_at(i_int), next, text, c.counts[i]);
        // Blocks after a bad one are never read, so expected stops growing once it reaches
        // text_length. For "second_513" only the first 512 bytes count.
        if (expected.size() < c.text_length)
            expected += text;
    }
    Opened o;
    open_into(o, store, std::string("chain_") + c.name);

    auto text = dbx_message_text(0, o.handle.get());
    if (c.text_length == 0) {
        EXPECT_EQ(text, std::nullopt);
    } else {
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), c.text_length);
        EXPECT_EQ(*text, expected);
    }
    std::string warning;
    if (c.warning_count)
        warning = test::bad_block_warning(o.handle->path, c.warning_count, c.warning_offset);
    EXPECT_EQ(o.warnings.text(), warning);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, DbxBlockChainTest,
    ::testing::Values(ChainCase{"one_byte", {1}, 1, nullptr, nullptr},
                      ChainCase{"full_512", {512}, 512, nullptr, nullptr},
                      ChainCase{"first_513", {513}, 0, "0201", "00000408"},
                      ChainCase{"first_zero", {0}, 0, "0000", "00000408"},
                      ChainCase{"three_blocks", {512, 512, 7}, 1031, nullptr, nullptr},
                      ChainCase{"second_513", {512, 513}, 512, "0201", "00000618"},
                      ChainCase{"third_0xffff", {512, 3, 0xFFFF}, 515, "FFFF", "00000828"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// How the first block is found in the info object.
struct FirstBlockCase {
    const char* name;
    // Each entry pairs a type with a value. With 0x84 the value is the block offset itself; with
    // 0x04 it is an offset into `data` where le32 of the block offset is stored.
    std::vector<IndexEntry> indexes;
    std::string data;
    // False means a null text is expected.
    bool has_text;
};

class DbxFirstBlockTest : public ::testing::TestWithParam<FirstBlockCase> {};

TEST_P(DbxFirstBlockTest, IndexFourNamesTheFirstBlock) {
    const FirstBlockCase& c = GetParam();
    StoreBytes store = one_message(c.indexes, c.data);
    // A decoy block at block_at(2) means a wrong lookup that lands on a real block shows up as
    // "decoy", not as null.
    store.block(FIRST_BLOCK, 0, "the text");
    store.block(block_at(2), 0, "decoy");
    Opened o;
    open_into(o, store, std::string("first_block_") + c.name);
    auto text = dbx_message_text(0, o.handle.get());
    if (c.has_text)
        EXPECT_EQ(text, "the text");
    else
        EXPECT_EQ(text, std::nullopt);
    // No case warns: a missing or zero first block gives null quietly.
    EXPECT_EQ(o.warnings.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Objects, DbxFirstBlockTest,
    ::testing::Values(
        FirstBlockCase{"direct_0x84", {{0x84, FIRST_BLOCK}}, "", true},
        FirstBlockCase{"indirect_0x04", {{0x01, 0}, {0x04, 4}}, "XXXX" + le32(FIRST_BLOCK), true},
        FirstBlockCase{"other_types_passed_over",
                       {{0x05, 0}, {0x44, 0}, {0x8D, 0}, {0x84, FIRST_BLOCK}},
                       le32(block_at(2)),
                       true},
        FirstBlockCase{
            "first_match_wins", {{0x04, 0}, {0x84, block_at(2)}}, le32(FIRST_BLOCK), true},
        FirstBlockCase{"no_index_four", {{0x05, 0}, {0x12, 0}}, le32(FIRST_BLOCK), false},
        FirstBlockCase{"stored_offset_zero", {{0x04, 0}}, le32(0), false},
        FirstBlockCase{"direct_zero", {{0x84, 0}}, "", false},
        FirstBlockCase{"no_indexes", {}, "", false}),
    [](const ::testing::TestParamInfo<FirstBlockCase>& info) {
        return std::string(info.param.name);
    });

TEST(DbxMessageText, IndexCountFrom0x80CountsAsNoEntries) {
    StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
    // The single 0x84 entry stays in place, but writing 0x80 into the object's byte at 0x0A must
    // make the reader see no entries and give null.
    store.put8(OBJECT + 0x0A, 0x80);
    store.block(FIRST_BLOCK, 0, "the text");
    Opened o;
    open_into(o, store, "index_count_0x80");
    EXPECT_EQ(dbx_message_text(0, o.handle.get()), std::nullopt);
}

TEST(DbxMessageText, OutOfRangeOrNoHandleGivesNull) {
    StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
    store.block(FIRST_BLOCK, 0, "x");
    Opened o;
    open_into(o, store, "out_of_range");
    // Record indexes from info_count upward, including the largest 32-bit value, and a null handle
    // all give null, not a read.
    EXPECT_EQ(dbx_message_text(1, o.handle.get()), std::nullopt);
    EXPECT_EQ(dbx_message_text(0xFFFFFFFF, o.handle.get()), std::nullopt);
    EXPECT_EQ(dbx_message_text(0, nullptr), std::nullopt);
}

TEST(DbxMessageText, TrailingZerosAndHighBytesAreText) {
    // Zeros inside or at the end of a block's counted bytes, and bytes above 0x7F, are kept. The
    // message reader trims nothing.
    std::string text("abc\0\xFF\0\0", 7);
    StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
    store.block(FIRST_BLOCK, 0, text);
    Opened o;
    open_into(o, store, "trailing_zeros");
    auto got = dbx_message_text(0, o.handle.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 7u);
    EXPECT_EQ(*got, text);
    // The result still ends in a zero byte after its 7 counted bytes.
    EXPECT_EQ(got->c_str()[7], '\0');
}

TEST(DbxMessageText, BlockPastEndReadsCountFFFF) {
    // A first block far past the end of the file reads as count 0xFFFF. The warning names 0x7FFFF0
    // + 8 = 0x7FFFF8.
    StoreBytes store = one_message({{0x84, 0x7FFFF0}});
    Opened o;
    open_into(o, store, "block_past_end");
    EXPECT_EQ(dbx_message_text(0, o.handle.get()), std::nullopt);
    EXPECT_EQ(o.warnings.text(), test::bad_block_warning(o.handle->path, "FFFF", "007FFFF8"));
}

TEST(DbxMessageText, DataCutByFileEndGivesTheBytesThatAreThere) {
    StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
    store.block(FIRST_BLOCK, block_at(1), "first ");
    // The second block claims 100 bytes, but the file ends 40 bytes into them.
    store.block(block_at(1), 0, text_of(40), 100); // the file ends 40 bytes into the data
    // 0x610 + 0x10 + 40 makes sure the store really ends inside the data.
    ASSERT_EQ(store.bytes.size(), block_at(1) + 0x10 + 40);
    Opened o;
    open_into(o, store, "data_cut");
    // The bytes that are there are returned with no warning, unlike a bad count.
    EXPECT_EQ(dbx_message_text(0, o.handle.get()), "first " + text_of(40));
    EXPECT_EQ(o.warnings.text(), "");
}

// Chains that lead back into themselves end before the first block read twice.
TEST(DbxMessageText, CyclicChainsEnd) {
    struct Case {
        std::vector<std::uint32_t> next; // next pointer of block i
        std::string expected;
    };
    // Block i holds the single letter 'A' + i, so the expected text shows exactly which blocks
    // were read once.
    const std::vector<Case> cases = {
        {{block_at(0)}, "A"},                             // a block pointing at itself
        {{block_at(1), block_at(0)}, "AB"},               // two blocks pointing at each other
        {{block_at(1), block_at(2), block_at(1)}, "ABC"}, // a loop behind the first block
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Each case builds its own store and file, so no state carries between cases.
        SCOPED_TRACE(k);
        StoreBytes store = one_message({{0x84, FIRST_BLOCK}});
        for (std::size_t i = 0; i < cases[k].next.size(); ++i)
            store.block(block_at(static_cast<int>(i)), cases[k].next[i],
                        std::string(1, static_cast<char>('A' + i)));
        Opened o;
        open_into(o, store, "cyclic_chain_" + std::to_string(k));
        EXPECT_EQ(dbx_message_text(0, o.handle.get()), cases[k].expected);
        EXPECT_EQ(o.warnings.text(), "");
    }
}

// dbx_chain_text over scan groups filled by hand, so that each link case is exact.
class DbxChainTextTest : public ::testing::Test {
  protected:
    // G0 offsets hold a stored chain and G1 offsets deleted fragments. G1_ZERO holds only its
    // offset field, followed by zeros.
    static constexpr std::uint32_t G0_A = 0x400, G0_B = 0x800, G1_A = 0x1000, G1_B = 0x1400,
                                   G1_ZERO = 0x1800;

    void SetUp() override {
        StoreBytes store(0x2000, false);
        // Text goes 0x10 past each fragment's offset, after the 16-byte header.
        store.put_text(G0_A + 0x10, text_of(512));
        // Two zeros that the stored chain must keep, because the fragment's length of 6 counts
        // them.
        store.put_text(G0_B + 0x10, std::string("tail\0\0", 6));
        // Deleted fragments: a file offset at 0x10, text from 0x14, zero-filled at the end.
        store.put_text(G1_A + 0x10, le32(G1_A) + text_of(508, 'A'));
        store.put_text(G1_B + 0x10, le32(G1_A) + "end of it");
        store.put_text(G1_ZERO + 0x10, le32(G1_ZERO));
        handle = test::open_store(store.write("chain_text"), warnings);
        ASSERT_TRUE(handle);
        set(0, {{G0_A, G0_B, 512, 1}, {G0_B, 0, 6, -1}}, {0});
        set(1,
            {{G1_A, G1_B, 528, 1},
             {G1_B, 0, 528, -1},
             {G1_ZERO, 0, 528, -1},
             {0x7FFFFF00, 0, 528, -1}},
            {0, 2, 3});
    }

    // Replaces a scan group's tables by hand. Counts and vectors are set together, so they match.
    void set(int group, std::vector<dbx_fragment> fragments, std::vector<std::int32_t> chains) {
        dbx_scan_group& g = handle->scan[group];
        g.fragment_count = static_cast<std::uint32_t>(fragments.size());
        g.fragments.assign(fragments.begin(), fragments.end());
        g.chain_count = static_cast<std::uint32_t>(chains.size());
        g.chains = std::move(chains);
    }

    CapturedStream warnings;
    DbxFilePtr handle;
};

TEST_F(DbxChainTextTest, StoredChainKeepsEveryByte) {
    auto text = dbx_chain_text(handle.get(), 0, 0);
    ASSERT_TRUE(text);
    // Stored fragments give exactly their length in bytes, trailing zeros included: 512 + 6.
    EXPECT_EQ(*text, text_of(512) + std::string("tail\0\0", 6));
}

// The data of a deleted fragment is the 508 bytes after its offset field: the text is those
// bytes, nothing inserted and nothing of the offset field, less the zeros that end it.
TEST_F(DbxChainTextTest, DeletedChainIsItsDataBytesAlone) {
    auto text = dbx_chain_text(handle.get(), 1, 0);
    ASSERT_TRUE(text);
    // The offset field of each fragment is skipped, and G1_B's zero-filled rest after "end of it"
    // is trimmed.
    EXPECT_EQ(*text, text_of(508, 'A') + "end of it");
    EXPECT_EQ(text->c_str()[text->size()], '\0');

    // A fragment of nothing but zeros, and one past the end of the file: an empty text.
    EXPECT_EQ(dbx_chain_text(handle.get(), 1, 1), "");
    EXPECT_EQ(dbx_chain_text(handle.get(), 1, 2), "");
}

TEST_F(DbxChainTextTest, NoSuchChainGivesNull) {
    // Group 0 has one chain and group 1 has three, so indexes 1 and 3 are one past the end. Group
    // 2 and -1 are not groups.
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 1), std::nullopt);
    EXPECT_EQ(dbx_chain_text(handle.get(), 1, 3), std::nullopt);
    EXPECT_EQ(dbx_chain_text(handle.get(), 2, 0), std::nullopt);
    EXPECT_EQ(dbx_chain_text(handle.get(), -1, 0), std::nullopt);
    EXPECT_EQ(dbx_chain_text(nullptr, 0, 0), std::nullopt);
    // A chain whose start is -1, or is 2 when group 0 holds two fragments, gives null rather than
    // an empty text.
    handle->scan[0].chains[0] = -1;
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 0), std::nullopt);
    handle->scan[0].chains[0] = 2; // beyond the fragments
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 0), std::nullopt);
}

TEST_F(DbxChainTextTest, RingOfFragmentsEnds) {
    // The link back to fragment 0 is not followed a second time, so each fragment is read once:
    // 512 + 6 bytes.
    handle->scan[0].fragments[1].next_index = 0;
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 0), text_of(512) + std::string("tail\0\0", 6));
    // Fragment 0 linked to itself ends after its own 512 bytes, and the tail is never reached.
    handle->scan[0].fragments[0].next_index = 0; // a fragment linked to itself
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 0), text_of(512));
    handle->scan[0].fragments[0].next_index = 7; // a link beyond the table ends the chain
    EXPECT_EQ(dbx_chain_text(handle.get(), 0, 0), text_of(512));
}

// dbx_chain_contains reads the fragments in place, one by one; it must answer what the zero-
// terminated part of the text dbx_chain_text gives answers, wherever the needle lies: split at
// every place over two pieces, over three with a short middle one, behind a zero byte, across
// the mark that begins every piece of deleted mail.
TEST(DbxChainContains, AgreesWithTheWholeTextAcrossPieceEdges) {
    // 31 characters long, so every split point from 0 to 31 gets cases.
    const std::string needle = "Content-Disposition: attachment";
    const std::string marked = "ab----cd"; // a needle the deleted pieces' marks can complete
    struct Case {
        int group;
        std::string needle;
        std::vector<std::string> pieces; // a deleted piece's first four bytes become the mark
    };
    std::vector<Case> cases;
    // Per split k: head at the end of a long piece and tail at the start of the next; head cut off
    // by a zero byte; tail behind an "x"; head and tail alone; a 2-byte middle piece; and the same
    // split over deleted pieces.
    for (std::size_t k = 0; k <= needle.size(); ++k) {
        const std::string head = needle.substr(0, k);
        const std::string tail = needle.substr(k);
        cases.push_back({0, needle, {text_of(200) + head, tail + text_of(50)}});
        // Once the zero byte is in the text, only what lies before it is searched, so this case is
        // found only when the whole needle is in the head (k = 31).
        cases.push_back({0, needle, {text_of(200) + head + '\0', tail + "."}});
        cases.push_back({0, needle, {text_of(200) + head, "x" + tail}});
        if (k != 0 && k != needle.size())
            cases.push_back({0, needle, {head, tail}});
        if (k + 2 < needle.size())
            cases.push_back(
                {0, needle, {text_of(3) + head, needle.substr(k, 2), needle.substr(k + 2)}});
        // "1234" is the 4-byte mark, and 4 + (508 - k) + k = 512 bytes fill the first piece, so
        // the needle runs straight over the mark of the second.
        cases.push_back({1, needle, {"1234" + text_of(508 - k) + head, "1234" + tail}});
    }
    cases.push_back({1, needle, {"1234" + needle}});
    // "ab" and "cd" meet across a mark. The next case leaves one byte of the first piece
    // unwritten, and the last puts a piece holding only a mark between them.
    cases.push_back({1, marked, {"1234" + text_of(506) + "ab", "1234cd"}});
    cases.push_back({1, marked, {"1234" + text_of(505) + "ab", "1234cd"}});
    cases.push_back({1, marked, {"1234" + text_of(506) + "ab", "1234", "1234cd"}});

    // Every piece in a block of its own: 16 header bytes, then its text.
    constexpr std::uint32_t FIRST_PIECE = 0x400, PIECE_STRIDE = 0x210;
    // Pieces of all cases share one file, each in its own 0x210 slot from 0x400 on, so slot
    // offsets never repeat across cases.
    StoreBytes store(0x1000, false);
    std::vector<std::vector<dbx_fragment>> chains;
    std::uint32_t at = FIRST_PIECE;
    for (const Case& c : cases) {
        std::vector<dbx_fragment> fragments;
        for (std::size_t i = 0; i < c.pieces.size(); ++i, at += PIECE_STRIDE) {
            ASSERT_LE(c.pieces[i].size(), 512u);
            store.put_text(at + 0x10, c.pieces[i]);
            const auto index = static_cast<std::int32_t>(i);
            const bool last = i + 1 == c.pieces.size();
            // Stored pieces get their own length and deleted ones the 528 of a full block. Next
            // index i + 1 chains the pieces in order, and -1 ends the last.
            fragments.push_back(
                {at, last ? 0 : at + PIECE_STRIDE,
                 c.group == 0 ? static_cast<std::uint32_t>(c.pieces[i].size()) : 528u,
                 last ? -1 : index + 1});
        }
        chains.push_back(std::move(fragments));
    }
    CapturedStream warnings;
    auto handle = test::open_store(store.write("chain_contains"), warnings);
    ASSERT_TRUE(handle);

    int found = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        dbx_scan_group& group = handle->scan[cases[i].group];
        // The group is cleared and given just this case's chain as chain 0, with fragment indexes
        // starting at 0.
        group = dbx_scan_group{};
        group.fragments.assign(chains[i].begin(), chains[i].end());
        group.fragment_count = static_cast<std::uint32_t>(chains[i].size());
        group.chains = {0};
        group.chain_count = 1;
        const auto text = dbx_chain_text(handle.get(), cases[i].group, 0);
        ASSERT_TRUE(text);
        // The expected answer comes from the text only up to its first zero byte, through c_str,
        // so dbx_chain_contains must stop at the same zero.
        const bool expected =
            std::string_view(text->c_str()).find(cases[i].needle) != std::string_view::npos;
        EXPECT_EQ(dbx_chain_contains(handle.get(), cases[i].group, 0, cases[i].needle), expected);
        found += expected ? 1 : 0;
    }
    // The table holds both answers in number: split needles found, broken ones not.
    EXPECT_GE(found, 64);
    EXPECT_GE(static_cast<int>(cases.size()) - found, 64);
}

// Whole stores from the store writer: the readers give back what was written.
TEST(DbxStoreRoundTrip, TextsOfStoredAndDeletedMessages) {
    DbxWriter writer;
    std::vector<std::string> texts;
    for (std::size_t length : {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                               std::size_t{1024}, std::size_t{5000}}) {
        std::string text = "Subject: n" + std::to_string(length) + "\r\n\r\n";
        // The filler brings the text to `length`. Length 512 has a 17-byte header, so 495 letters;
        // length 1 is shorter than its header and gets one letter.
        text += text_of(length > text.size() ? length - text.size() : 1);
        texts.push_back(text);
        DbxStoreMessage spec;
        spec.text = text;
        spec.subject = "n" + std::to_string(length);
        // Only the 513-byte message uses the writer's direct_block_offset option, so both ways of
        // naming the first block are read back.
        spec.direct_block_offset = length == 513;
        writer.add_message(spec);
    }
    DbxStoreMessage deleted;
    deleted.text = "From: gone@example.org\r\n\r\n" + text_of(900);
    deleted.deleted = true;
    writer.add_message(deleted);

    auto path = test::fresh_dir("round_trip_texts") / "store.dbx";
    ASSERT_TRUE(writer.write(path).ok());
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    // The deleted message is written but is not an info record, so only the six stored texts are
    // counted.
    ASSERT_EQ(handle->info_count, texts.size());
    for (std::uint32_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(dbx_message_text(i, handle.get()), texts[i]) << i;

    // Opened again with the extra argument 1, the store gets scan groups: one stored chain per
    // written message in group 0 and the deleted one in group 1.
    auto scanned = test::open_store(path, warnings, 1);
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->scan[0].chain_count, texts.size());
    for (std::uint32_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(dbx_chain_text(scanned.get(), 0, i), texts[i]) << i;
    ASSERT_EQ(scanned->scan[1].chain_count, 1u);
    EXPECT_EQ(dbx_chain_text(scanned.get(), 1, 0), deleted.text);
    EXPECT_EQ(warnings.text(), "");
}

TEST(DbxStoreRoundTrip, DamagedChainsEnd) {
    DbxWriter writer;
    // 17 header bytes plus 1500 letters need three 512-byte blocks.
    std::string long_text = "Subject: long\r\n\r\n" + text_of(1500);
    for (int i = 0; i < 3; ++i) {
        DbxStoreMessage spec;
        spec.text = long_text;
        writer.add_message(spec);
    }
    test::DbxDamage damage;
    damage.broken_chain_message = 0;
    damage.cyclic_chain_message = 1;
    auto path = test::fresh_dir("round_trip_damaged_chains") / "store.dbx";
    ASSERT_TRUE(test::write_damaged(writer, path, damage).ok());
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->info_count, 3u);

    // Message 0's chain breaks at its second block, so only the first block's 512 bytes come back.
    EXPECT_EQ(dbx_message_text(0, handle.get()), long_text.substr(0, 512));
    auto layout = writer.layout();
    ASSERT_TRUE(layout);
    char offset[16];
    // The warning offset is the second block's offset plus 8, printed as 8 hex digits like the
    // expected warning.
    std::snprintf(offset, sizeof offset, "%08X", layout->messages[0].blocks[1] + 8);
    EXPECT_EQ(warnings.text(), test::bad_block_warning(handle->path, "0000", offset));

    EXPECT_EQ(dbx_message_text(1, handle.get()), long_text); // the loop back is not followed
    EXPECT_EQ(dbx_message_text(2, handle.get()), long_text);
}

// Records asked for one after the other are read ahead in the order they lie in the file; every
// way of asking gives each record's text, and each damaged chain's warning when its record is
// asked for, as a record read on its own does. The messages lie in the file in another order
// than the index's, some chains broken, enough records for read-aheads of many records.
TEST(DbxMessageText, ReadAheadGivesTheTextsAndWarningsOfRecordsReadAlone) {
    // Enough records that read-ahead covers runs of many records, with four text lengths (1, 401,
    // 801, 1201) taken in turn.
    constexpr int COUNT = 3000;
    DbxWriter writer;
    std::vector<int> index_order(COUNT);
    for (int p = 0; p < COUNT; ++p) {
        // Place p of the file holds the message the index lists at (p * 7) % COUNT.
        const int k = (p * 7) % COUNT;
        DbxStoreMessage spec;
        spec.text = "Subject: m" + std::to_string(k) + "\r\n\r\n" +
                    text_of(static_cast<std::size_t>(k % 4) * 400 + 1);
        writer.add_message(spec);
        // index_order maps an index position to the file place of its message.
        index_order[static_cast<std::size_t>(k)] = p;
    }
    writer.set_index_order(index_order);
    auto layout = writer.layout();
    ASSERT_TRUE(layout);
    test::DbxDamage damage;
    // Includes the first record, one in the middle, the neighbours 2047 and 2048, and the last.
    // The patch zeroes the two bytes at first block + 8, the offset the warnings report.
    for (int k : {3, 1500, 2047, 2048, 2999}) // the first block's count is 0
        damage.patches.push_back(
            {layout->messages[static_cast<std::size_t>(index_order[static_cast<std::size_t>(k)])]
                     .blocks.front() +
                 8,
             {0, 0}});
    auto path = test::fresh_dir("read_ahead") / "store.dbx";
    ASSERT_TRUE(test::write_damaged(writer, path, damage).ok());

    // Each record read on its own: the read-ahead let go before every read.
    CapturedStream alone_warnings;
    auto alone = test::open_store(path, alone_warnings);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->info_count, static_cast<std::uint32_t>(COUNT));
    struct Read {
        std::optional<std::string> text;
        std::string warnings;
    };
    std::vector<Read> expected;
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        const std::size_t before = alone_warnings.text().size();
        // Dropping the read-ahead before every read makes each record a lone read, whose text and
        // new warnings become the reference.
        alone->read_ahead.reset();
        Read read;
        read.text = dbx_message_text(i, alone.get());
        read.warnings = alone_warnings.text().substr(before);
        expected.push_back(read);
    }
    int warned = 0;
    for (const Read& read : expected)
        warned += read.warnings.empty() ? 0 : 1;
    // Exactly the five patched records warn.
    EXPECT_EQ(warned, 5);

    auto run = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> records;
        for (std::uint32_t i = from; i < to; ++i)
            records.push_back(i);
        return records;
    };
    auto join = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<std::uint32_t> every_other, backwards = run(0, COUNT);
    for (std::uint32_t i = 0; i < COUNT; i += 2)
        every_other.push_back(i);
    std::reverse(backwards.begin(), backwards.end());
    struct Pattern {
        const char* name;
        std::vector<std::uint32_t> records;
    };
    // Forward, twice over, a step back into records already read, a jump forward, every second
    // record, and backwards. Each read must match the lone read's text and warnings.
    const Pattern patterns[] = {
        {"all", run(0, COUNT)},
        {"all_twice", join(run(0, COUNT), run(0, COUNT))},
        {"back_into_what_was_read", join(join(run(0, 1200), run(1000, 1100)), run(1100, COUNT))},
        {"forward_past_what_was_read", join(run(0, 600), run(2000, COUNT))},
        {"every_other", every_other},
        {"backwards", backwards},
    };
    for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        CapturedStream warnings;
        // A fresh handle per pattern, so no read-ahead from one pattern serves the next.
        auto handle = test::open_store(path, warnings);
        ASSERT_TRUE(handle);
        for (std::uint32_t i : pattern.records) {
            const std::size_t before = warnings.text().size();
            const auto text = dbx_message_text(i, handle.get());
            ASSERT_EQ(text, expected[i].text) << "record " << i;
            ASSERT_EQ(warnings.text().substr(before), expected[i].warnings) << "record " << i;
        }
    }
}

// The store cut at every structure boundary: every reader ends, and every text it gives is a
// beginning of the message written.
TEST(DbxStoreRoundTrip, TruncatedStoresGiveBeginningsOfTexts) {
    DbxWriter writer;
    // Small segments make the store's structures fall across several segment starts, which gives
    // more places to cut.
    writer.set_segment_sizes({0x400, 0x210 * 3, 0x27C * 2});
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
        DbxStoreMessage spec;
        spec.text = "Subject: m" + std::to_string(i) + "\r\n\r\n" +
                    text_of(200 + 400 * static_cast<std::size_t>(i));
        spec.subject = "m" + std::to_string(i);
        // Message 4 is deleted, so at most five info records remain after any cut.
        spec.deleted = i == 4;
        texts.push_back(spec.text);
        writer.add_message(spec);
    }
    auto layout = writer.layout();
    ASSERT_TRUE(layout);
    // Cuts inside each node, info object and block are taken from the writer's layout, at small
    // distances past their offsets.
    std::vector<std::uint64_t> cuts = {0, 10, 16, 0xC8, 0xE8};
    for (const auto& segment : layout->segments)
        cuts.push_back(segment.start);
    for (const auto& node : layout->nodes)
        for (std::uint64_t d : {0x11, 0x12, 0x18, 0x20})
            cuts.push_back(node.offset + d);
    for (const auto& message : layout->messages) {
        for (std::uint64_t d : {0x0B, 0x10, 0x20})
            cuts.push_back(message.info_offset + d);
        for (std::uint32_t block : message.blocks)
            for (std::uint64_t d : {0x0A, 0x10, 0x11, 0x14, 0x100})
                cuts.push_back(block + d);
    }

    auto dir = test::fresh_dir("round_trip_truncated");
    // A text counts if it begins any written text, and an empty text always does.
    auto is_beginning_of_some_text = [&](const std::string& text, bool) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const std::string& full = texts[k];
            if (full.compare(0, text.size(), text) == 0)
                return true;
        }
        return false;
    };
    for (std::uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        test::DbxDamage damage;
        damage.truncate_to = cut;
        auto path = dir / ("cut_" + std::to_string(cut) + ".dbx");
        // Each cut gets its own file in the same directory.
        ASSERT_TRUE(test::write_damaged(writer, path, damage, true).ok());
        CapturedStream warnings;
        auto handle = test::open_store(path, warnings);
        ASSERT_TRUE(handle);
        // A cut may remove info records but must never make up more than the five stored messages.
        ASSERT_LE(handle->info_count, 5u);
        for (std::uint32_t i = 0; i < handle->info_count; ++i) {
            auto text = dbx_message_text(i, handle.get());
            if (text) {
                EXPECT_TRUE(is_beginning_of_some_text(*text, false)) << i;
            }
        }
        auto scanned = test::open_store(path, warnings, 1);
        ASSERT_TRUE(scanned);
        for (int group = 0; group < 2; ++group)
            for (std::uint32_t c = 0; c < scanned->scan[group].chain_count; ++c) {
                auto text = dbx_chain_text(scanned.get(), group, c);
                // Every chain the scan lists must give a text, even in a cut file.
                ASSERT_TRUE(text);
                EXPECT_TRUE(is_beginning_of_some_text(*text, group == 1)) << group << " " << c;
            }
    }
}

} // namespace
} // namespace quill
