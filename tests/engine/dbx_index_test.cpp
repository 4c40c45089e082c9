#include "engine/dbx_bytes.h"
#include "engine/dbx_file.h"
#include "support/test_support.h"

#include <functional>
#include <gtest/gtest.h>

namespace quill {
namespace {

using test::CapturedStream;
using test::IndexEntry;
using test::StoreBytes;

// A three-level tree whose tree order is O1..O7:
//
//            R: [O3 -> A] [O5 -> B]
//     left L: [O1] [O2]      A: [O4]      B: (left C: [O6]) [O7]
constexpr std::uint32_t NODE_R = 0x400, NODE_L = 0x600, NODE_A = 0x800, NODE_B = 0xA00,
                        NODE_C = 0xC00;
constexpr std::uint32_t object_at(int i) {
    return 0x1000 + 0x100 * static_cast<std::uint32_t>(i);
}
constexpr std::uint64_t date_of(int i) {
    return 0x01D5000000000000ull + static_cast<std::uint64_t>(i);
}

void put_info_object(StoreBytes& store, int i) {
    std::string subject = "Subject " + std::to_string(i);
    std::string name = "Sender " + std::to_string(i);
    std::string address = "s" + std::to_string(i) + "@example.org";
    std::string data = subject + '\0' + name + '\0' + address + '\0';
    std::uint32_t date_position = static_cast<std::uint32_t>(data.size());
    data.append(8, '\0');
    for (int b = 0; b < 8; ++b)
        data[date_position + b] = static_cast<char>(date_of(i) >> (8 * b));
    std::uint32_t name_position = static_cast<std::uint32_t>(subject.size() + 1);
    std::uint32_t address_position = name_position + static_cast<std::uint32_t>(name.size() + 1);
    store.object(object_at(i),
                 {{0x00, 0},
                  {0x05, 0},
                  {0x0D, name_position},
                  {0x0E, address_position},
                  {0x12, date_position}},
                 data);
}

StoreBytes three_level_tree() {
    StoreBytes store(0x1800);
    store.header(7, NODE_R);
    store.node(NODE_R, NODE_L, 2, {{object_at(3), NODE_A, 1}, {object_at(5), NODE_B, 2}});
    store.node(NODE_L, 0, 0, {{object_at(1), 0, 0}, {object_at(2), 0, 0}});
    store.node(NODE_A, 0, 0, {{object_at(4), 0, 0}});
    store.node(NODE_B, NODE_C, 1, {{object_at(7), 0, 0}});
    store.node(NODE_C, 0, 0, {{object_at(6), 0, 0}});
    for (int i = 1; i <= 7; ++i)
        put_info_object(store, i);
    return store;
}

std::vector<std::uint32_t> objects_in_order(const dbx_file& handle) {
    std::vector<std::uint32_t> out;
    for (const auto& record : handle.info)
        out.push_back(record.object_offset);
    return out;
}

std::vector<std::uint32_t> first_objects(int n) {
    std::vector<std::uint32_t> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(object_at(i));
    return out;
}

TEST(DbxIndex, OpenWalksTreeInOrderAndFillsRecords) {
    auto path = three_level_tree().write("index_intact");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    EXPECT_EQ(warnings.text(), "");
    ASSERT_EQ(handle->info_count, 7u);
    EXPECT_EQ(handle->info_capacity, 7u);
    EXPECT_EQ(objects_in_order(*handle), first_objects(7));
    for (int i = 1; i <= 7; ++i) {
        const dbx_message_info& record = handle->info[static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(test::record_text(*handle, record.subject), "Subject " + std::to_string(i));
        EXPECT_EQ(test::record_text(*handle, record.sender_name), "Sender " + std::to_string(i));
        EXPECT_EQ(test::record_text(*handle, record.sender_address),
                  "s" + std::to_string(i) + "@example.org");
        EXPECT_EQ(record.date_time, date_of(i));
    }
}

TEST(DbxIndex, RecordsBeforeDamageAreKeptAndFilled) {
    StoreBytes store = three_level_tree();
    store.put8(NODE_B + 0x11, 0x80);
    auto path = store.write("index_damaged_open");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    EXPECT_EQ(warnings.text(), test::bad_count_warning(handle->path, -128, "00000A11"));
    ASSERT_EQ(handle->info_count, 5u);
    EXPECT_EQ(objects_in_order(*handle), first_objects(5));
    EXPECT_EQ(test::record_text(*handle, handle->info[4].subject), "Subject 5");
    EXPECT_EQ(handle->info[4].date_time, date_of(5));
}

// Each case damages the tree (or lays out its own) and says where the walk must stop. The
// store is opened with a zeroed signature, so that nothing is loaded on open and the walk runs
// once, here, with its result visible.
struct WalkCase {
    const char* name;
    std::function<void(StoreBytes&)> damage;
    int result;
    std::vector<std::uint32_t> objects; // the records, in order
    std::uint32_t capacity;
    std::string warning; // with "%s" standing for the path
};

class DbxWalkTest : public ::testing::TestWithParam<WalkCase> {};

std::string seek(const char* offset) {
    return test::bad_seek_warning("%s", offset);
}
std::string count(int value, const char* offset) {
    return test::bad_count_warning("%s", value, offset);
}

TEST_P(DbxWalkTest, WalkEndsWhereTheTreeIsDamaged) {
    const WalkCase& c = GetParam();
    StoreBytes store = three_level_tree();
    c.damage(store);
    for (int i = 0; i < 16; ++i)
        store.put8(static_cast<std::size_t>(i), 0);
    auto path = store.write(std::string("walk_") + c.name);

    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->kind, DBX_KIND_NONE);
    ASSERT_EQ(handle->info_count, 0u);

    EXPECT_EQ(dbx_walk_index(handle.get()), c.result);
    EXPECT_EQ(objects_in_order(*handle), c.objects);
    EXPECT_EQ(handle->info_count, handle->info.size());
    EXPECT_EQ(handle->info_capacity, c.capacity);
    EXPECT_GE(handle->info.capacity(), handle->info_capacity);

    std::string expected = c.warning;
    if (auto at = expected.find("%s"); at != std::string::npos)
        expected.replace(at, 2, handle->path);
    EXPECT_EQ(warnings.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DbxWalkTest,
    ::testing::Values(
        WalkCase{"intact", [](StoreBytes&) {}, 1, first_objects(7), 7, ""},
        WalkCase{"message_count_zero", [](StoreBytes& s) { s.header(0, NODE_R); }, 0, {}, 0, ""},
        WalkCase{
            "message_count_negative", [](StoreBytes& s) { s.header(-5, NODE_R); }, 0, {}, 0, ""},
        WalkCase{"root_zero", [](StoreBytes& s) { s.header(7, 0); }, 0, {}, 0, seek("00000000")},
        WalkCase{"root_at_file_end",
                 [](StoreBytes& s) { s.header(7, 0x1800); },
                 0,
                 {},
                 0,
                 seek("00001800")},
        WalkCase{"root_negative",
                 [](StoreBytes& s) { s.header(7, 0x80000400); },
                 0,
                 {},
                 0,
                 seek("80000400")},
        WalkCase{"count_0x80_right_part", [](StoreBytes& s) { s.put8(NODE_B + 0x11, 0x80); }, 0,
                 first_objects(5), 5, count(-128, "00000A11")},
        WalkCase{"count_zero_leftmost",
                 [](StoreBytes& s) { s.put8(NODE_L + 0x11, 0); },
                 0,
                 {},
                 0,
                 count(0, "00000611")},
        WalkCase{"count_0xff_deepest", [](StoreBytes& s) { s.put8(NODE_C + 0x11, 0xFF); }, 0,
                 first_objects(5), 5, count(-1, "00000C11")},
        // Damage met in the middle of a node: room was made for the whole node.
        WalkCase{"right_child_past_end",
                 [](StoreBytes& s) { s.put32(NODE_R + 0x18 + 4, 0x7FFFFFF0); }, 0, first_objects(3),
                 4, seek("7FFFFFF0")},
        WalkCase{
            "right_values_zero_skips_subtree",
            [](StoreBytes& s) { s.put32(NODE_R + 0x18 + 8, 0); },
            1,
            {object_at(1), object_at(2), object_at(3), object_at(5), object_at(6), object_at(7)},
            6,
            ""},
        WalkCase{"left_values_zero_skips_subtree",
                 [](StoreBytes& s) { s.put32(NODE_R + 0x14, 0); },
                 1,
                 {object_at(3), object_at(4), object_at(5), object_at(6), object_at(7)},
                 5,
                 ""},
        // Cycles: a revisited node ends the walk like a pointer that leads nowhere.
        WalkCase{"deepest_node_points_to_root",
                 [](StoreBytes& s) {
                     s.put32(NODE_C + 0x18 + 4, NODE_R);
                     s.put32(NODE_C + 0x18 + 8, 7);
                 },
                 0, first_objects(6), 6, seek("00000400")},
        WalkCase{"left_child_is_itself",
                 [](StoreBytes& s) {
                     s.put32(NODE_L + 0x08, NODE_L);
                     s.put32(NODE_L + 0x14, 1);
                 },
                 0,
                 {},
                 0,
                 seek("00000600")},
        WalkCase{"subtree_shared_by_two_parents",
                 [](StoreBytes& s) { s.put32(NODE_B + 0x08, NODE_A); }, 0, first_objects(5), 5,
                 seek("00000800")},
        // A node near the end: its count byte lies past the end and counts as 0, not 0xFF.
        WalkCase{"count_byte_past_end",
                 [](StoreBytes& s) { s.header(7, 0x17F8); },
                 0,
                 {},
                 0,
                 count(0, "00001809")},
        // More entries than a file of this size can hold.
        WalkCase{"count_beyond_file",
                 [](StoreBytes& s) {
                     s.bytes.resize(0x200);
                     s.header(1, 0x100);
                     s.node(0x100, 0, 0, {{0x180, 0, 0}});
                     s.put8(0x111, 127);
                 },
                 0,
                 {},
                 0,
                 count(127, "00000111")},
        // Nodes every four bytes, each the left child of the one before: all distinct, so only
        // the depth bound (file size / 0x24 levels) ends the descent.
        WalkCase{"overlapping_left_chain",
                 [](StoreBytes& s) {
                     s.bytes.assign(0x8000, 0);
                     s.header(1, 0x100);
                     for (std::uint32_t p = 0x100; p < 0x8000; p += 4)
                         s.put32(p, p - 4);
                 },
                 0,
                 {},
                 0,
                 seek("00000F38")}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(DbxIndex, WalkNodeIsTheRecursiveStep) {
    StoreBytes store = three_level_tree();
    store.header(0, NODE_R); // nothing walked on open
    auto path = store.write("walk_node");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->info_count, 0u);
    EXPECT_EQ(dbx_walk_node(handle.get(), NODE_B), 1);
    EXPECT_EQ(objects_in_order(*handle), (std::vector<std::uint32_t>{object_at(6), object_at(7)}));
    EXPECT_EQ(dbx_walk_node(handle.get(), 0), 0);
    EXPECT_EQ(warnings.text(), test::bad_seek_warning(handle->path, "00000000"));
}

// One info object at the end of the file, read by dbx_fill_info.
struct FillCase {
    const char* name;
    std::vector<IndexEntry> indexes;
    std::string data;
    std::optional<std::string> subject;
    std::optional<std::string> sender_name;
    std::optional<std::string> sender_address;
    std::uint64_t date_time;
};

class DbxFillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(DbxFillTest, ObjectFieldsBecomeRecordFields) {
    const FillCase& c = GetParam();
    StoreBytes store(0x200);
    store.header(1, 0x100);
    store.node(0x100, 0, 0, {{0x200, 0, 0}});
    store.object(0x200, c.indexes, c.data);
    auto path = store.write(std::string("fill_") + c.name);

    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->info_count, 1u);
    const dbx_message_info& record = handle->info[0];
    EXPECT_EQ(record.object_offset, 0x200u);
    EXPECT_EQ(test::record_text(*handle, record.subject), c.subject);
    EXPECT_EQ(test::record_text(*handle, record.sender_name), c.sender_name);
    EXPECT_EQ(test::record_text(*handle, record.sender_address), c.sender_address);
    EXPECT_EQ(record.date_time, c.date_time);
    EXPECT_EQ(warnings.text(), "");
}

std::string z(const std::string& s) {
    return s + '\0';
}
std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Objects, DbxFillTest,
    ::testing::Values(
        FillCase{"no_indexes", {}, "", std::nullopt, std::nullopt, std::nullopt, 0},
        FillCase{"text_254", {{0x05, 0}}, z(text_of(254)), text_of(254), {}, {}, 0},
        FillCase{"text_255_two_reads", {{0x05, 0}}, z(text_of(255)), text_of(255), {}, {}, 0},
        FillCase{"text_256", {{0x05, 0}}, z(text_of(256)), text_of(256), {}, {}, 0},
        FillCase{"text_510", {{0x05, 0}}, z(text_of(510)), text_of(510), {}, {}, 0},
        FillCase{"text_1000", {{0x05, 0}}, z(text_of(1000)), text_of(1000), {}, {}, 0},
        FillCase{"text_ended_by_file_end", {{0x0D, 0}}, text_of(300), {}, text_of(300), {}, 0},
        FillCase{"empty_text_is_null",
                 {{0x05, 0}, {0x0E, 1}},
                 z("") + z("a@b"),
                 std::nullopt,
                 {},
                 "a@b",
                 0},
        FillCase{"text_with_high_bytes",
                 {{0x05, 0}},
                 z("caf\xE9 \x80\xFF"),
                 "caf\xE9 \x80\xFF",
                 {},
                 {},
                 0},
        FillCase{"later_index_wins",
                 {{0x05, 0}, {0x05, 6}},
                 z("first") + z("second"),
                 "second",
                 {},
                 {},
                 0},
        // The subject as the header gives it (0x08) is shown, whatever the order of the entries;
        // the one without reply prefixes (0x05) stands in where 0x08 gives no text.
        FillCase{"header_subject_shown",
                 {{0x08, 0}, {0x05, 6}},
                 z("Re: x") + z("x"),
                 "Re: x",
                 {},
                 {},
                 0},
        FillCase{"empty_header_subject_gives_way",
                 {{0x05, 0}, {0x08, 6}},
                 z("plain") + z(""),
                 "plain",
                 {},
                 {},
                 0},
        FillCase{"direct_header_subject_gives_way",
                 {{0x08, 6}, {0x05, 0}, {0x88, 1}},
                 z("plain") + z("Re: plain"),
                 "plain",
                 {},
                 {},
                 0},
        FillCase{"direct_entries_hold_no_value",
                 {{0x05, 0}, {0x12, 2}, {0x85, 0x123456}, {0x92, 0x10}},
                 z("s") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
                 std::nullopt,
                 {},
                 {},
                 0},
        FillCase{"other_indexes_passed_over",
                 {{0x01, 0}, {0x13, 0}, {0x14, 0}, {0x0D, 0}},
                 z("name"),
                 {},
                 "name",
                 {},
                 0},
        FillCase{"date",
                 {{0x12, 0}},
                 std::string("\x10\x32\x54\x76\x98\xBA\xDC\x01", 8),
                 {},
                 {},
                 {},
                 0x01DCBA9876543210ull},
        // The 64-bit value runs past the end: missing bytes read as 0xFF.
        FillCase{"date_cut_by_file_end",
                 {{0x12, 0}},
                 std::string("\x11\x22", 2),
                 {},
                 {},
                 {},
                 0xFFFFFFFFFFFF2211ull}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(DbxIndex, ObjectPastEndYieldsEmptyRecord) {
    StoreBytes store(0x200);
    store.header(1, 0x100);
    store.node(0x100, 0, 0, {{0x7FFF0000, 0, 0}});
    auto path = store.write("fill_object_past_end");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->info_count, 1u);
    EXPECT_EQ(test::record_text(*handle, handle->info[0].subject), std::nullopt);
    EXPECT_EQ(test::record_text(*handle, handle->info[0].sender_name), std::nullopt);
    EXPECT_EQ(handle->info[0].date_time, 0u);
    EXPECT_EQ(warnings.text(), "");
}

// Records whose objects all name one long text (a crafted store) hold no more text together
// than the file holds: the first ones whole, then what is left of the room, then none.
TEST(DbxIndex, TextsOfAllRecordsTakeNoMoreThanTheFile) {
    constexpr std::size_t RECORDS = 40, TEXT_AT = 0x1000, TEXT_BYTES = 3000;
    StoreBytes store(0x200);
    std::vector<test::NodeEntry> entries;
    for (std::size_t i = 0; i < RECORDS; ++i) {
        const std::size_t object = 0x400 + 0x20 * i;
        const std::size_t data_area = object + 0x0C + 4;
        store.object(object, {{0x05, static_cast<std::uint32_t>(TEXT_AT - data_area)}});
        entries.push_back({static_cast<std::uint32_t>(object), 0, 0});
    }
    store.header(static_cast<std::int32_t>(RECORDS), 0x100);
    store.node(0x100, 0, 0, entries);
    store.put_text(TEXT_AT, z(text_of(TEXT_BYTES)));
    auto path = store.write("texts_bounded_by_file");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->info_count, RECORDS);
    const std::size_t file_bytes = store.bytes.size();
    std::size_t total = 0;
    for (std::size_t i = 0; i < RECORDS; ++i) {
        const std::string_view subject = dbx_info_text(handle.get(), handle->info[i].subject);
        if (i < file_bytes / TEXT_BYTES)
            EXPECT_EQ(subject, text_of(TEXT_BYTES)) << i;
        else
            EXPECT_EQ(subject, text_of(subject.size())) << i;
        total += subject.size();
    }
    EXPECT_EQ(total, file_bytes);
    EXPECT_EQ(warnings.text(), "");
}

TEST(DbxIndex, ReadCstringStopsAtZeroOrFileEnd) {
    StoreBytes store(0x100);
    store.put_text(0x40, z("abc"));
    store.put_text(0x100, text_of(255)); // ends the file exactly after 255 bytes
    auto path = store.write("read_cstring");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    EXPECT_EQ(test::record_text(*handle, read_cstring(handle.get(), 0x40)), "abc");
    EXPECT_EQ(test::record_text(*handle, read_cstring(handle.get(), 0x43)), std::nullopt);
    EXPECT_EQ(test::record_text(*handle, read_cstring(handle.get(), 0x100)), text_of(255));
    EXPECT_EQ(test::record_text(*handle, read_cstring(handle.get(), 0x1FF)), std::nullopt);
    EXPECT_EQ(test::record_text(*handle, read_cstring(handle.get(), 0xFFFFFFFFFFull)),
              std::nullopt);
}

// Entries that name an info object, or a message chain, listed before are damage: each message is
// listed once, with one warning for the store. A crafted index of many such entries used to make
// a listing and an export grow with the square of the file.
TEST(DbxIndex, DuplicateEntriesAreListedOnceWithOneWarning) {
    constexpr std::uint32_t ROOT = 0x400, LEAF = 0x800, BLOCK_A = 0x3000, BLOCK_B = 0x3400;
    auto chain_object = [](StoreBytes& store, int i, std::uint32_t block) {
        std::string data(4, '\0');
        for (int b = 0; b < 4; ++b)
            data[static_cast<std::size_t>(b)] = static_cast<char>(block >> (8 * b));
        store.object(object_at(i), {{0x04, 0}}, data);
    };
    struct Case {
        const char* name;
        std::vector<test::NodeEntry> root;
        std::vector<test::NodeEntry> leaf; // the root's left child when not empty
        std::vector<std::uint32_t> objects;
        const char* warning_offset; // null: no warning
    };
    const std::uint32_t o1 = object_at(1), o2 = object_at(2), o3 = object_at(3), o4 = object_at(4);
    std::vector<test::NodeEntry> many(100, {o1, 0, 0});
    const Case cases[] = {
        {"same_object", {{o1, 0, 0}, {o1, 0, 0}, {o2, 0, 0}}, {}, {o1, o2}, "00000424"},
        // O3 names the chain O1 names: the same message a second time.
        {"same_chain", {{o1, 0, 0}, {o3, 0, 0}, {o2, 0, 0}}, {}, {o1, o2}, "00000424"},
        {"across_nodes",
         {{o2, 0, 0}, {o1, 0, 0}},
         {{o1, 0, 0}, {o4, 0, 0}},
         {o1, o4, o2},
         "00000424"}, // the leaf comes first in tree order
        {"many_one_warning", many, {}, {o1}, "00000424"},
        {"distinct", {{o1, 0, 0}, {o2, 0, 0}, {o4, 0, 0}}, {}, {o1, o2, o4}, nullptr},
        // The second of two entries naming one chain is the duplicate, wherever their objects
        // lie in the file: here O3 lies before O1 and O2 after both.
        {"same_chain_object_first_in_file",
         {{o3, 0, 0}, {o2, 0, 0}, {o1, 0, 0}},
         {},
         {o3, o2},
         "00000430"},
        // A repeated chain before a repeated object in tree order: the chain's entry is named.
        {"chain_then_object", {{o1, 0, 0}, {o3, 0, 0}, {o1, 0, 0}}, {}, {o1}, "00000424"},
        // A repeated object before a repeated chain: the object's entry is named.
        {"object_then_chain", {{o1, 0, 0}, {o1, 0, 0}, {o3, 0, 0}}, {}, {o1}, "00000424"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBytes store(0x3800);
        const auto values = static_cast<std::int32_t>(c.leaf.size());
        store.header(static_cast<std::int32_t>(c.root.size() + c.leaf.size()), ROOT);
        store.node(ROOT, c.leaf.empty() ? 0 : LEAF, values, c.root);
        if (!c.leaf.empty())
            store.node(LEAF, 0, 0, c.leaf);
        chain_object(store, 1, BLOCK_A);
        chain_object(store, 2, BLOCK_B);
        chain_object(store, 3, BLOCK_A);
        chain_object(store, 4, 0); // no text: shares nothing
        store.block(BLOCK_A, 0, "message A");
        store.block(BLOCK_B, 0, "message B");
        auto path = store.write(std::string("duplicates_") + c.name);
        CapturedStream warnings;
        auto handle = test::open_store(path, warnings);
        ASSERT_TRUE(handle);
        EXPECT_EQ(objects_in_order(*handle), c.objects);
        if (!c.warning_offset) {
            EXPECT_EQ(warnings.text(), "");
            continue;
        }
        EXPECT_EQ(warnings.text(), "warning: DBX file " + path.string() +
                                       " is corrupted (duplicate entry at offset " +
                                       c.warning_offset + ")\n" + test::hint_line());
    }
}

// A walk that meets a duplicate and then damage warns of both, in the order they lie in the
// tree, whichever is found out first: the duplicate chain is known only once the entries' objects
// are read, after the walk.
TEST(DbxIndex, DuplicateAndDamageAreWarnedInTreeOrder) {
    constexpr std::uint32_t ROOT = 0x400, BLOCK_A = 0x3000;
    constexpr std::uint32_t BAD_NODE = 0x7FFFFFF0; // past the end of the file
    StoreBytes store(0x3400);
    std::string data(4, '\0');
    for (int b = 0; b < 4; ++b)
        data[static_cast<std::size_t>(b)] = static_cast<char>(BLOCK_A >> (8 * b));
    store.object(object_at(1), {{0x04, 0}}, data);
    store.object(object_at(2), {{0x04, 0}}, data); // the chain of object 1 again
    store.block(BLOCK_A, 0, "message A");
    store.header(2, ROOT);
    store.node(ROOT, 0, 0, {{object_at(1), 0, 0}, {object_at(2), BAD_NODE, 1}});
    auto path = store.write("duplicate_then_damage");
    CapturedStream warnings;
    auto handle = test::open_store(path, warnings);
    ASSERT_TRUE(handle);
    EXPECT_EQ(objects_in_order(*handle), std::vector<std::uint32_t>{object_at(1)});
    EXPECT_EQ(warnings.text(),
              "warning: DBX file " + path.string() + " is corrupted (duplicate entry at offset " +
                  "00000424)\n" + test::hint_line() + "warning: DBX file " + path.string() +
                  " is corrupted (bad seek offset 7FFFFFF0)\n" + test::hint_line());
}

} // namespace
} // namespace quill
