#include "engine/byte_order.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_writer.h"
#include "headers/header_fields.h"
#include "recovery/listing.h"
#include "recovery/raw_carve.h"
#include "recovery/raw_text.h"
#include "recovery/text_display.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <unistd.h>

namespace quill {
namespace {

using test::ProgressEvent;

class RecordingList : public CollectingList {
  public:
    void append_row(message_row row) override {
        CollectingList::append_row(std::move(row));
        if (cancel_after && rows.size() == cancel_after)
            running->store(false);
    }
    void set_status_label(const std::string& text) override { labels.push_back(text); }
    void set_views_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
    std::vector<std::string> labels;
    std::vector<bool> enabled_calls;
    std::size_t cancel_after = 0;
    std::atomic<bool>* running = nullptr;
};

struct Harness {
    std::atomic<bool> running{true};
    RecordingList list;
    test::RecordingProgress progress;
    DbxFilePtr store;
    test::CapturedStream warnings;
    ListingContext context{running, list, &progress, store, dbx_console{warnings.get(), nullptr}};
    Harness() { list.running = &running; }
};

// FILETIME of 2005-11-15 13:12:31 UTC (1132060351 seconds after 1970).
constexpr std::uint64_t FILETIME_2005 = 116444736000000000ULL + 1132060351ULL * 10000000ULL;

std::string message_text(const std::string& from, const std::string& subject,
                         const std::string& extra = "") {
    std::string text;
    if (!from.empty())
        text += "From: " + from + "\r\n";
    text += "To: bob@example.org\r\n";
    if (!subject.empty())
        text += "Subject: " + subject + "\r\n";
    text += extra + "\r\nBody of the message.\r\n";
    return text;
}

DbxStoreMessage spec(std::string text, std::optional<std::string> subject = {},
                     std::optional<std::string> name = {}, std::optional<std::string> address = {},
                     std::optional<std::uint64_t> date = {}) {
    DbxStoreMessage m;
    m.text = std::move(text);
    m.subject = std::move(subject);
    m.sender_name = std::move(name);
    m.sender_address = std::move(address);
    m.date_time = date;
    return m;
}

std::filesystem::path write_store(const std::string& name,
                                  const std::vector<DbxStoreMessage>& messages,
                                  const test::DbxDamage& damage = {}) {
    DbxWriter writer;
    for (const auto& m : messages)
        writer.add_message(m);
    auto path = test::fresh_dir(name) / "store.dbx";
    auto result = test::write_damaged(writer, path, damage, true);
    EXPECT_TRUE(result.ok()) << result.error().detail;
    return path;
}

// Forty messages of about 6 KB each: a store large enough that its scan and listing take many
// steps, for tests that cancel or cut the file part way.
std::vector<DbxStoreMessage> forty_long_messages() {
    std::vector<DbxStoreMessage> messages;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        messages.push_back(spec(message_text("m" + n + "@x.org", "S" + n,
                                             "X-Fill: " + std::string(6000, 'a' + i % 26) + "\r\n"),
                                "S" + n, "M", "m" + n + "@x.org", FILETIME_2005));
    }
    return messages;
}

test::DbxDamage damage_signature() {
    test::DbxDamage damage;
    damage.patches.push_back({0, {0, 0, 0, 0}});
    return damage;
}

std::vector<ProgressEvent> events_after_scan(const std::vector<ProgressEvent>& events) {
    // The scan inside the open reports its own range first; keep what follows its end.
    auto scan_end = std::find_if(events.begin(), events.end(), [](const ProgressEvent& e) {
        return e.kind == ProgressEvent::Kind::End;
    });
    return {scan_end == events.end() ? events.end() : scan_end + 1, events.end()};
}

TEST(StandardListing, MakesOneCheckedRowPerRecordWithColumnTexts) {
    DbxStoreMessage full =
        spec(message_text("a@x.org", "Hello"), "Hello", "Alice", "alice@x.org", FILETIME_2005);
    DbxStoreMessage no_name = spec(message_text("b@x.org", "=?UTF-8?B?SGk=?="),
                                   "=?UTF-8?B?SGk=?=", std::nullopt, "b@x.org");
    DbxStoreMessage no_address =
        spec(message_text("c@x.org", "Third", "Content-Disposition: attachment\r\n"), std::nullopt,
             "Carol", std::nullopt, 0);
    auto path = write_store("standard-rows", {full, no_name, no_address});

    Harness h;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_STANDARD, path), 3u);
    ASSERT_EQ(h.list.rows.size(), 3u);
    const auto& r = h.list.rows;
    EXPECT_EQ(r[0].from, "\"Alice <alice@x.org>\"");
    EXPECT_EQ(r[0].subject, "Hello");
    EXPECT_EQ(r[0].date, "Tue Nov 15 13:12:31 2005");
    EXPECT_EQ(r[1].from, "");                    // no sender name: empty, whatever the address
    EXPECT_EQ(r[1].subject, "=?UTF-8?B?SGk=?="); // shown as stored, not decoded
    EXPECT_EQ(r[1].date, "(null)");              // no date index
    EXPECT_EQ(r[2].from, "\"Carol <(null)>\"");
    EXPECT_EQ(r[2].subject, "");
    EXPECT_EQ(r[2].date, "(null)"); // a time before 1970 cannot be shown
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].item_data, static_cast<std::int64_t>(i));
        EXPECT_EQ(r[i].status, "Existing");
        EXPECT_TRUE(r[i].checked);
        EXPECT_EQ(r[i].icon, ROW_IMAGE_CLOSED_ENVELOPE);
        EXPECT_EQ(r[i].attachment, i == 2);
    }
    using K = ProgressEvent::Kind;
    std::vector<ProgressEvent> expected{{K::Start, 3, ""},
                                        {K::Step, 1, "Hello"},
                                        {K::Step, 2, "=?UTF-8?B?SGk=?="},
                                        {K::Step, 3, ""} /* no subject: a null text */,
                                        {K::End, 0, ""}};
    EXPECT_EQ(h.progress.events, expected);
    EXPECT_EQ(h.running.load(), 0);
    EXPECT_EQ(h.list.labels.back(),
              " Total 3 items found. Please select the email to see the preview (" + path.string() +
                  ")...");
    EXPECT_EQ(h.list.labels.front(), " " + path.string());
    EXPECT_NE(h.store, nullptr); // kept for the preview and the writers
}

TEST(StandardListing, IndexStringsAreReadInTheMailClientsCodePage) {
    // Windows-1252: 0x80 is the euro sign, 0x93/0x94 quotes, 0x96 a dash; 0xE9 is e acute.
    DbxStoreMessage m = spec(message_text("a@x.org", "x"), "\x80 5 \x93special\x94 \x96 caf\xE9",
                             "Ren\xE9"
                             "e",
                             "r@x.fr", FILETIME_2005);
    auto path = write_store("standard-cp1252", {m});
    Harness h;
    ASSERT_EQ(run_listing(h.context, RECOVERY_MODE_STANDARD, path), 1u);
    EXPECT_EQ(h.list.rows[0].subject,
              "\xE2\x82\xAC 5 \xE2\x80\x9Cspecial\xE2\x80\x9D \xE2\x80\x93 caf\xC3\xA9");
    EXPECT_EQ(h.list.rows[0].from, "\"Ren\xC3\xA9"
                                   "e <r@x.fr>\"");
}

TEST(StandardListing, AttachmentMarkerAfterZeroByteIsNotSeen) {
    std::string text = message_text("a@x.org", "Zero");
    text += std::string(1, '\0') + "Content-Disposition: attachment\r\n";
    auto path = write_store("standard-zero", {spec(text, "Zero", "A", "a@x.org", FILETIME_2005)});
    Harness h;
    run_listing(h.context, RECOVERY_MODE_STANDARD, path);
    ASSERT_EQ(h.list.rows.size(), 1u);
    EXPECT_FALSE(h.list.rows[0].attachment);
}

TEST(StandardListing, AttachmentMarkerIsFoundAcrossBlockEdgesUpToTheFirstZeroByte) {
    // Message texts are stored in blocks of 512 bytes; the marker may lie across an edge, and
    // a zero byte in an earlier block hides it however far on it lies.
    const std::string marker = ATTACHMENT_MARKER;
    struct Case {
        std::size_t marker_at; // position of the marker in the text
        std::size_t zero_at;   // position of a zero byte, or npos
        bool seen;
    };
    const Case cases[] = {
        {512 - 1, std::string::npos, true},
        {512 - 30, std::string::npos, true},
        {512 - 31, std::string::npos, true},
        {1024 - 15, std::string::npos, true},
        {700, std::string::npos, true},
        {1300, 600, false},
        {505, 1200, true},
        {510, 511, false},
        {1030, 1029, false},
    };
    std::vector<DbxStoreMessage> messages;
    for (const Case& c : cases) {
        std::string text = message_text("a@x.org", "Edge") + std::string(2000, 'x');
        text.replace(c.marker_at, marker.size(), marker);
        if (c.zero_at != std::string::npos)
            text[c.zero_at] = '\0';
        messages.push_back(spec(text, "Edge", "A", "a@x.org", FILETIME_2005));
    }
    auto path = write_store("standard-edges", messages);
    Harness h;
    run_listing(h.context, RECOVERY_MODE_STANDARD, path);
    ASSERT_EQ(h.list.rows.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(h.list.rows[i].attachment, cases[i].seen) << "case " << i;
}

TEST(StandardListing, OtherKindsAndMissingFilesListNothing) {
    auto dir = test::fresh_dir("standard-kinds");
    std::vector<std::uint8_t> folders{0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F,
                                      0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};
    folders.resize(0x3000);
    test::write_file(dir / "Folders.dbx", folders);

    Harness h;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_STANDARD, dir / "Folders.dbx"), 0u);
    ASSERT_EQ(h.progress.events.size(), 1u);
    EXPECT_EQ(h.progress.events[0].kind, ProgressEvent::Kind::End);

    Harness missing;
    EXPECT_EQ(run_listing(missing.context, RECOVERY_MODE_STANDARD, dir / "absent.dbx"), 0u);
    EXPECT_TRUE(missing.progress.events.empty()); // no range was started
    EXPECT_EQ(missing.store, nullptr);
    EXPECT_TRUE(missing.list.enabled_calls.empty());
}

TEST(StandardListing, CancelStopsBeforeTheNextRow) {
    std::vector<DbxStoreMessage> messages;
    for (int i = 0; i < 5; ++i)
        messages.push_back(spec(message_text("a@x.org", "S" + std::to_string(i)),
                                "S" + std::to_string(i), "A", "a@x.org", FILETIME_2005));
    auto path = write_store("standard-cancel", messages);
    Harness h;
    h.list.cancel_after = 2;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_STANDARD, path), 2u);
    EXPECT_EQ(h.list.labels.back().substr(0, 23), " Total 2 items found. P");
    EXPECT_EQ(h.list.enabled_calls.back(), true);
}

// Rows and the warnings written so far at each row, as a listing makes them.
struct ListingRecord {
    std::vector<message_row> rows;
    std::vector<std::string> warnings_before; // the warnings written before each row
    std::string warnings;
};

ListingRecord record_standard_listing(const std::filesystem::path& path) {
    struct Recorder : RecordingList {
        const test::CapturedStream* stream = nullptr;
        std::vector<std::string> before;
        void append_row(message_row row) override {
            before.push_back(stream->text());
            RecordingList::append_row(std::move(row));
        }
    };
    std::atomic<bool> running{true};
    Recorder list;
    list.running = &running;
    test::CapturedStream warnings;
    list.stream = &warnings;
    DbxFilePtr store;
    ListingContext context{running, list, nullptr, store, dbx_console{warnings.get(), nullptr}};
    run_listing(context, RECOVERY_MODE_STANDARD, path);
    return {list.rows, list.before, warnings.text()};
}

// The same for the rows made one record at a time: the open's warnings, then for each record
// the warnings of dbx_message_contains, then its row.
ListingRecord record_one_by_one(const std::filesystem::path& path) {
    ListingRecord record;
    test::CapturedStream warnings;
    DbxFilePtr store(dbx_open(path, 0, nullptr, dbx_console{warnings.get(), nullptr}));
    if (!store)
        return record;
    for (std::uint32_t i = 0; i < store->info_count; ++i) {
        message_row row;
        row.item_data = i;
        row.attachment = dbx_message_contains(store.get(), i, ATTACHMENT_MARKER);
        record.warnings_before.push_back(warnings.text());
        record.rows.push_back(std::move(row));
    }
    record.warnings = warnings.text();
    return record;
}

// A store keeps its index sorted while its messages lie where they were appended, moved or
// compacted to; the listing reads them in the order they lie in the file, in batches, but gives
// the same rows, and the same warnings before the same rows, as the same messages held in index
// order. Enough messages for several batches; damaged chains on either side of a batch's edge.
TEST(StandardListing, RowsAndWarningsDoNotDependOnWhereTheFileHoldsTheMessages) {
    constexpr int COUNT = 1100;
    const std::set<int> broken{5, 600, 1023, 1024, 1099}; // the first block's count is 0
    const std::set<int> cyclic{7, 1030};                  // the last block leads back to the first
    std::vector<DbxStoreMessage> messages;
    for (int k = 0; k < COUNT; ++k) {
        const std::string n = std::to_string(k);
        std::string extra = k % 7 == 3 ? "Content-Disposition: attachment\r\n" : "";
        std::string text = message_text("s" + n + "@x.org", "S" + n, extra) +
                           std::string(static_cast<std::size_t>(k % 5) * 300, 'x');
        if (k % 11 == 4)
            text += "Content-Disposition: attachment"; // at the end, across a block edge or not
        messages.push_back(spec(text, "S" + n, "N" + n, "s" + n + "@x.org",
                                FILETIME_2005 + static_cast<std::uint64_t>(k) * 10000000));
    }
    // file_order[p]: the message at place p of the file.
    auto identity = [] {
        std::vector<int> order(COUNT);
        for (int p = 0; p < COUNT; ++p)
            order[static_cast<std::size_t>(p)] = p;
        return order;
    };
    std::vector<int> reversed = identity();
    std::reverse(reversed.begin(), reversed.end());
    std::vector<int> halves = identity(); // the second half first
    std::rotate(halves.begin(), halves.begin() + COUNT / 2, halves.end());
    std::vector<int> scrambled = identity();
    std::uint32_t seed = 7;
    for (std::size_t k = scrambled.size(); k > 1; --k) {
        seed = seed * 1103515245u + 12345u;
        std::swap(scrambled[k - 1], scrambled[(seed >> 8) % k]);
    }
    struct Order {
        const char* name;
        std::vector<int> file_order;
    };
    const Order orders[] = {{"index", identity()},
                            {"reversed", reversed},
                            {"halves", halves},
                            {"scrambled", scrambled}};

    std::optional<ListingRecord> reference;
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        DbxWriter writer;
        std::vector<int> index_order(COUNT);
        for (int p = 0; p < COUNT; ++p) {
            const int k = order.file_order[static_cast<std::size_t>(p)];
            writer.add_message(messages[static_cast<std::size_t>(k)]);
            index_order[static_cast<std::size_t>(k)] = p;
        }
        writer.set_index_order(index_order);
        auto layout = writer.layout();
        ASSERT_TRUE(layout);
        test::DbxDamage damage;
        for (int k : broken) {
            const auto& blocks =
                layout->messages[static_cast<std::size_t>(index_order[static_cast<std::size_t>(k)])]
                    .blocks;
            damage.patches.push_back({blocks.front() + 8, {0, 0}});
        }
        for (int k : cyclic) {
            const auto& blocks =
                layout->messages[static_cast<std::size_t>(index_order[static_cast<std::size_t>(k)])]
                    .blocks;
            const std::uint32_t first = blocks.front();
            damage.patches.push_back(
                {blocks.back() + 12,
                 {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8),
                  static_cast<std::uint8_t>(first >> 16), static_cast<std::uint8_t>(first >> 24)}});
        }
        // Every store at one path, so that the warnings name the same file.
        auto path = test::fresh_dir(std::string("standard-order-") + order.name) / "store.dbx";
        auto written = test::write_damaged(writer, path, damage, true);
        ASSERT_TRUE(written.ok()) << written.error().detail;

        const ListingRecord listed = record_standard_listing(path);
        const ListingRecord one_by_one = record_one_by_one(path);
        ASSERT_EQ(listed.rows.size(), static_cast<std::size_t>(COUNT));
        ASSERT_EQ(one_by_one.rows.size(), listed.rows.size());
        // The warnings are those of the records one by one, each written before the same row.
        EXPECT_EQ(listed.warnings, one_by_one.warnings);
        EXPECT_EQ(listed.warnings_before, one_by_one.warnings_before);
        for (std::size_t i = 0; i < listed.rows.size(); ++i) {
            EXPECT_EQ(listed.rows[i].attachment, one_by_one.rows[i].attachment) << "row " << i;
            EXPECT_EQ(listed.rows[i].subject, "S" + std::to_string(i)) << "row " << i;
        }
        // Five warnings, one per damaged chain, in the order of the index.
        std::size_t warned = 0;
        for (std::size_t at = 0;
             (at = listed.warnings.find("bad block size", at)) != std::string::npos; ++at)
            ++warned;
        EXPECT_EQ(warned, broken.size());
        if (!reference) {
            reference = listed;
            continue;
        }
        // The rows are those of the messages held in index order, column by column.
        for (std::size_t i = 0; i < listed.rows.size(); ++i) {
            const message_row& a = listed.rows[i];
            const message_row& b = reference->rows[i];
            EXPECT_EQ(std::tie(a.from, a.subject, a.date, a.status, a.attachment, a.item_data),
                      std::tie(b.from, b.subject, b.date, b.status, b.attachment, b.item_data))
                << "row " << i;
        }
    }
}

TEST(AdvancedListing, ListsEveryChainOfBothGroupsWithItsStatus) {
    std::vector<DbxStoreMessage> messages;
    messages.push_back(
        spec(message_text("First <a@x.org>", "One", "Date: Tue, 15 Nov 2005 13:12:31 +0000\r\n")));
    messages.push_back(spec("X-Nothing: here\r\n\r\nNo subject, no sender.\r\n"));
    messages.push_back(spec(message_text("", "Three"))); // a subject but no From
    DbxStoreMessage gone1 = spec(message_text("gone@x.org", "Deleted one"));
    gone1.deleted = true;
    DbxStoreMessage gone2 = spec(message_text("gone@x.org", "=?iso-8859-1?Q?D=E9j=E0?="));
    gone2.deleted = true;
    messages.push_back(gone1);
    messages.push_back(gone2);
    auto path = write_store("advanced-rows", messages);

    Harness h;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_ADVANCED, path), 5u);
    ASSERT_EQ(h.list.rows.size(), 5u);
    std::vector<std::int64_t> items;
    for (const auto& row : h.list.rows)
        items.push_back(row.item_data);
    EXPECT_EQ(items, (std::vector<std::int64_t>{0, 2, 4, 1, 3}));
    EXPECT_EQ(h.list.rows[0].from, "First <a@x.org>");
    EXPECT_EQ(h.list.rows[0].date, "Tue Nov 15 13:12:31 2005");
    // A chain of text without From or Subject is mail all the same.
    EXPECT_EQ(h.list.rows[1].from, "");
    EXPECT_EQ(h.list.rows[1].subject, "");
    EXPECT_EQ(h.list.rows[2].from, "");
    EXPECT_EQ(h.list.rows[2].date, "Thu Jan  1 00:00:00 1970"); // no Date header: time 0
    // Deleted mail lists its own sender.
    EXPECT_EQ(h.list.rows[3].from, "gone@x.org");
    EXPECT_EQ(h.list.rows[4].subject, "D\xC3\xA9j\xC3\xA0"); // decoded from Latin-1 to UTF-8
    for (std::size_t i = 0; i < h.list.rows.size(); ++i) {
        const bool deleted = i >= 3;
        EXPECT_EQ(h.list.rows[i].status, deleted ? "Deleted" : "Existing") << i;
        EXPECT_EQ(h.list.rows[i].icon,
                  deleted ? ROW_IMAGE_BROKEN_ENVELOPE : ROW_IMAGE_CLOSED_ENVELOPE);
        EXPECT_TRUE(h.list.rows[i].complete);
    }

    using K = ProgressEvent::Kind;
    std::vector<ProgressEvent> expected{{K::Start, 3, ""},
                                        {K::Step, 1, "One"},
                                        {K::Step, 2, ""},
                                        {K::Step, 3, "Three"},
                                        {K::End, 0, ""},
                                        {K::Start, 2, ""},
                                        {K::Step, 1, "Deleted one"},
                                        {K::Step, 2, "D\xC3\xA9j\xC3\xA0"},
                                        {K::End, 0, ""},
                                        {K::End, 0, ""}};
    EXPECT_EQ(events_after_scan(h.progress.events), expected);
}

TEST(AdvancedListing, RowsOfLongMessagesAreThoseOfTheirWholeTexts) {
    // The listing parses a long message's header from its first fragments and looks for the
    // attachment marker in the fragments in place; each row must be the one the whole text
    // gives, whatever the header's length, its line ends, zero bytes and the marker's place.
    const std::string marker = ATTACHMENT_MARKER;
    const std::string filler(20000, 'b');
    const std::string long_header = "X-Long: " + std::string(12000, 'h') + "\r\n";
    std::vector<std::string> texts = {
        message_text("a@x.org", "Short"),
        message_text("b@x.org", "Marker far on", "") + filler + marker + "\r\n",
        message_text("c@x.org", "Long header", long_header) + filler,
        message_text("d@x.org", "Long header, marker", long_header) + marker,
        "From: e@x.org\nSubject: bare line feeds\n\n" + filler + marker,
        "From: f@x.org\r\nSubject: folded\r\n " + std::string(9000, 'f') + "\r\n\r\nbody",
        message_text("g@x.org", "Zero first") + std::string(1, '\0') + filler + marker,
        "From: h@x.org\r\nSubject: (comment " + std::string(9000, 'c') + ")\r\n\r\n" + marker,
        "Subject: no blank line " + std::string(9000, 's'),
    };
    // Headers whose later fields and blank line fall about the edges of the prefixes read.
    for (std::size_t pad : {480, 486, 487, 488, 489, 490, 496, 1990, 2020, 2024, 2025, 2030})
        texts.push_back("From: i@x.org\r\nX-Pad: " + std::string(pad, 'p') +
                        "\r\nSubject: after the pad\r\n\r\n" + marker);
    std::vector<DbxStoreMessage> messages;
    for (const std::string& text : texts) {
        messages.push_back(spec(text));
        DbxStoreMessage gone = spec(text);
        gone.deleted = true;
        messages.push_back(gone);
    }
    auto path = write_store("advanced-long", messages);

    Harness h;
    run_listing(h.context, RECOVERY_MODE_ADVANCED, path);
    // The rows as the whole texts give them.
    struct Row {
        std::int64_t item;
        std::string from, subject;
        bool attachment;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> expected;
    for (int group = 0; group < 2; ++group) {
        for (std::uint32_t chain = 0; chain < h.store->scan[group].chain_count; ++chain) {
            const auto text = dbx_chain_text(h.store.get(), group, chain);
            ASSERT_TRUE(text);
            const header_fields fields = parse_header_fields(text->c_str(), HeaderTextForm::Utf8);
            if (text->find_first_not_of('\0') == std::string::npos)
                continue;
            expected.push_back({std::int64_t{chain} * 2 + group, fields.from.value_or(""),
                                fields.subject.value_or(""), has_attachment_marker(*text)});
        }
    }
    std::vector<Row> listed;
    for (const message_row& row : h.list.rows)
        listed.push_back({row.item_data, row.from, row.subject, row.attachment});
    EXPECT_EQ(listed, expected);
    EXPECT_GE(expected.size(), 14u);
    EXPECT_GE(
        std::count_if(expected.begin(), expected.end(), [](const Row& r) { return r.attachment; }),
        6);
}

// A message store whose messages' blocks lie in the given slots of 528 bytes after the store's
// signature, each block pointing to the next slot of its message: chains that run backwards,
// forwards and through each other.
std::vector<std::uint8_t> scattered_store(const std::vector<std::pair<std::string, bool>>& texts,
                                          std::uint32_t seed) {
    constexpr std::size_t SLOT = 528;
    constexpr std::size_t FIRST_SLOT = 0x400;
    std::vector<std::size_t> counts;
    std::size_t slots = 0;
    for (const auto& [text, deleted] : texts) {
        const std::size_t piece = deleted ? 508 : 512;
        counts.push_back(std::max<std::size_t>(1, (text.size() + piece - 1) / piece));
        slots += counts.back();
    }
    std::vector<std::size_t> order(slots);
    for (std::size_t i = 0; i < slots; ++i)
        order[i] = i;
    std::uint32_t state = seed;
    for (std::size_t k = slots; k > 1; --k) {
        state = state * 1103515245u + 12345u;
        std::swap(order[k - 1], order[(state >> 8) % k]);
    }
    std::vector<std::uint8_t> bytes(FIRST_SLOT + slots * SLOT, 0);
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put32(0, DBX_SIGNATURE_0);
    put32(4, DBX_SIGNATURE_MESSAGES_1);
    put32(8, DBX_SIGNATURE_2);
    put32(12, DBX_SIGNATURE_3);
    std::size_t next_slot = 0;
    for (std::size_t m = 0; m < texts.size(); ++m) {
        const auto& [text, deleted] = texts[m];
        const std::size_t piece = deleted ? 508 : 512;
        for (std::size_t b = 0; b < counts[m]; ++b) {
            const auto at = static_cast<std::uint32_t>(FIRST_SLOT + order[next_slot + b] * SLOT);
            const std::uint32_t next =
                b + 1 < counts[m]
                    ? static_cast<std::uint32_t>(FIRST_SLOT + order[next_slot + b + 1] * SLOT)
                    : 0;
            const std::size_t from = b * piece;
            const std::size_t length = std::min(piece, text.size() - std::min(text.size(), from));
            put32(at, at);
            put32(at + 4, deleted ? 508 : 512);
            put32(at + 8,
                  deleted ? 528 : static_cast<std::uint32_t>(std::max<std::size_t>(1, length)));
            put32(at + 12, next);
            if (deleted)
                put32(at + 16, 0);
            std::memcpy(&bytes[at + (deleted ? 20 : 16)], text.data() + from, length);
        }
        next_slot += counts[m];
    }
    return bytes;
}

TEST(AdvancedListing, RowsOfScatteredChainsAreThoseOfTheirWholeTexts) {
    // Blocks of a message spread over the file in any order: the rows are those the whole texts
    // give, for chains found front to back, back to front and through one another, with headers
    // and the attachment marker across the edges of the blocks.
    const std::string marker = ATTACHMENT_MARKER;
    std::vector<std::pair<std::string, bool>> texts;
    for (bool deleted : {false, true}) {
        for (std::size_t pad : {0, 470, 480, 490, 495, 500, 2000, 2030, 9000}) {
            texts.push_back({"From: p" + std::to_string(pad) +
                                 "@x.org\r\nX-Pad: " + std::string(pad, 'p') +
                                 "\r\nSubject: padded " + std::to_string(pad) + "\r\n\r\nbody",
                             deleted});
            texts.push_back({message_text("m@x.org", "Marker at " + std::to_string(pad)) +
                                 std::string(pad, 'b') + marker + std::string(700, 'c'),
                             deleted});
        }
        texts.push_back({message_text("z@x.org", "Zero") + std::string(3, '\0') + marker, deleted});
        texts.push_back({"Subject: no blank line " + std::string(3000, 's'), deleted});
        texts.push_back({std::string(100, '\0') + "From: late@x.org\r\n", deleted});
    }
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto path = test::fresh_dir("advanced-scattered-" + std::to_string(seed)) / "s.dbx";
        test::write_file(path, scattered_store(texts, seed));
        Harness h;
        run_listing(h.context, RECOVERY_MODE_ADVANCED, path);
        struct Row {
            std::int64_t item;
            std::string from, subject, date;
            bool attachment;
            bool operator==(const Row&) const = default;
        };
        auto show = [](const std::vector<Row>& rows) {
            std::string out;
            for (const Row& row : rows)
                out += std::to_string(row.item) + " " + row.from + " | " +
                       row.subject.substr(0, 30) + " | " + row.date + " | " +
                       (row.attachment ? "A" : "-") + "\n";
            return out;
        };
        std::vector<Row> expected;
        for (int group = 0; group < 2; ++group) {
            for (std::uint32_t chain = 0; chain < h.store->scan[group].chain_count; ++chain) {
                const auto text = dbx_chain_text(h.store.get(), group, chain);
                ASSERT_TRUE(text);
                if (text->find_first_not_of('\0') == std::string::npos)
                    continue;
                const header_fields fields =
                    parse_header_fields(text->c_str(), HeaderTextForm::Utf8);
                expected.push_back({std::int64_t{chain} * 2 + group, fields.from.value_or(""),
                                    fields.subject.value_or(""), ctime_text(fields.date),
                                    has_attachment_marker(*text)});
            }
        }
        std::vector<Row> listed;
        for (const message_row& row : h.list.rows)
            listed.push_back({row.item_data, row.from, row.subject, row.date, row.attachment});
        EXPECT_EQ(show(listed), show(expected));
        EXPECT_EQ(expected.size(), texts.size());
    }
}

TEST(AdvancedListing, DamagedSignatureScansThenListsNothing) {
    auto path =
        write_store("advanced-kind", {spec(message_text("a@x.org", "One"))}, damage_signature());
    Harness h;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_ADVANCED, path), 0u);
    ASSERT_GE(h.progress.events.size(), 3u);
    EXPECT_EQ(h.progress.events.front().kind, ProgressEvent::Kind::Start);
    EXPECT_EQ(events_after_scan(h.progress.events),
              (std::vector<ProgressEvent>{{ProgressEvent::Kind::End, 0, ""}}));
}

// Raw-mode stores are plain byte files: the scan does not look at the store format.
std::filesystem::path write_bytes(const std::string& name, const std::string& bytes) {
    auto path = test::fresh_dir(name) / "raw.dbx";
    test::write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return path;
}

TEST(RawListing, RowsShowTheirOwnHeaderDecoded) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t rows;
        std::string from, subject, date;
    };
    const Case cases[] = {
        // The From line is not the first: the header starts at its first line.
        {"from-after-subject",
         "Received: by mx\r\n\tMon, 1 Jan 2007\r\nDate: Mon, 1 Jan 2007 10:00:00 +0100\r\n"
         "Subject: Hi there\r\nFrom: Ann <ann@x.org>\r\nTo: b@y\r\n\r\nbody\r\n",
         1, "Ann <ann@x.org>", "Hi there", "Mon Jan  1 09:00:00 2007"},
        {"bare-address", "From: ann@x.org\r\nTo: b@y\r\n", 1, "ann@x.org", "", ""},
        {"no-at", "From: nobody\r\nTo: b\r\n", 0, "", "", ""},
        {"folded-subject", "From: a@b\r\nSubject: one\r\n two\r\n", 1, "a@b", "one two", ""},
        {"encoded-latin1",
         "From: =?iso-8859-1?Q?Ren=E9e?= <r@x.fr>\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n", 1,
         "Ren\xC3\xA9"
         "e <r@x.fr>",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         ""},
        {"encoded-koi8-and-split-utf8",
         "From: a@b\r\nSubject: =?koi8-r?B?8NLJ18XU?= =?utf-8?B?w7w=?= =?utf-8?Q?=C3?= "
         "=?utf-8?Q?=9F?=\r\n",
         1, "a@b", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xC3\xBC\xC3\x9F", ""},
        {"undeclared-windows-1252", "From: a@b\r\nSubject: \x80 \x93quoted\x94 caf\xE9\r\n", 1,
         "a@b", "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9", ""},
        {"undeclared-utf8", "From: a@b\r\nSubject: caf\xC3\xA9\r\n", 1, "a@b", "caf\xC3\xA9", ""},
        // A header the parser cannot read falls back to the texts cut out at the scan's offsets.
        {"fallback-cut-texts",
         "xxFrom: Ann <ann@x.org>\r\nTo: b@y\r\nSubject: Hi there\r\nMIME-Version: 1.0\r\n", 1,
         " Ann <ann@x.org>", "Hi there", ""},
        {"none", "no header lines at all", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        run_listing(h.context, RECOVERY_MODE_RAW,
                    write_bytes(std::string("raw-") + c.name, c.bytes));
        ASSERT_EQ(h.list.rows.size(), c.rows);
        if (c.rows == 0)
            continue;
        const message_row& row = h.list.rows[0];
        EXPECT_EQ(row.from, c.from);
        EXPECT_EQ(row.subject, c.subject);
        EXPECT_EQ(row.date, c.date);
        EXPECT_EQ(row.status, "Deleted");
        EXPECT_EQ(row.icon, ROW_IMAGE_BROKEN_ENVELOPE);
        ASSERT_TRUE(row.hit);
        EXPECT_EQ(row.item_data, static_cast<std::int64_t>(row.hit->start_offset));
    }
}

// A message in the store's blocks is listed whatever its first line: a field other than From, an
// mbox "From " line or a byte-order mark, with or without a sender, with or without an "@".
TEST(RawListing, StartsAMessageAtEveryBlockThatBeginsAsOne) {
    const std::vector<std::string> texts = {
        "Received: by mx.example.org\r\nSubject: No sender\r\n\r\nbody one\r\n",
        "From someone@example.org Mon Jan  1 10:00:00 2007\r\nFrom: a@x.org\r\n"
        "Subject: Mbox line\r\n\r\nbody two\r\n",
        "\xEF\xBB\xBFSubject: With a mark\r\n\r\nbody three\r\n",
        "From: Nobody\r\nSubject: Local sender\r\n\r\nbody four\r\n",
        message_text("Ann <ann@x.org>", "Plain"),
    };
    std::vector<DbxStoreMessage> messages;
    for (const std::string& text : texts)
        messages.push_back(spec(text, "s"));
    messages[2].deleted = true;
    auto path = write_store("raw-block-heads", messages);

    for (int mode : {RECOVERY_MODE_ADVANCED, RECOVERY_MODE_RAW}) {
        SCOPED_TRACE(mode);
        Harness h;
        run_listing(h.context, mode, path);
        std::vector<std::string> subjects;
        for (const message_row& row : h.list.rows) {
            subjects.push_back(row.subject);
            EXPECT_EQ(row.status, row.subject == "With a mark" ? "Deleted" : "Existing");
            EXPECT_TRUE(row.complete);
        }
        std::sort(subjects.begin(), subjects.end());
        EXPECT_EQ(subjects, (std::vector<std::string>{"Local sender", "Mbox line", "No sender",
                                                      "Plain", "With a mark"}));
    }
}

TEST(RawListing, ListsEveryHitInOrderIncludingTheLast) {
    std::string bytes =
        "junk From: one@x.org\r\nSubject: First\r\nContent-Disposition: attachment\r\n"
        "body\r\nFrom: two@x.org\r\nSubject: Second\r\nbody two";
    Harness h;
    auto path = write_bytes("raw-two", bytes);
    run_listing(h.context, RECOVERY_MODE_RAW, path);
    ASSERT_EQ(h.list.rows.size(), 2u);
    EXPECT_EQ(h.list.rows[0].hit->from_offset, 5u);
    EXPECT_EQ(h.list.rows[0].hit->start_offset, 5u); // "junk " is no field name
    EXPECT_TRUE(h.list.rows[0].attachment);
    EXPECT_EQ(h.list.rows[0].hit->subject_offset, bytes.find("Subject: First"));
    EXPECT_EQ(h.list.rows[1].hit->start_offset, bytes.find("From: two"));
    EXPECT_FALSE(h.list.rows[1].attachment);
    EXPECT_EQ(h.list.rows[1].subject, "Second");
}

TEST(RawListing, ProgressCoversTheWholeFirstWindow) {
    Harness h;
    run_listing(h.context, RECOVERY_MODE_RAW, write_bytes("raw-progress", "0123456789"));
    const auto& e = h.progress.events;
    ASSERT_EQ(e.front(), (ProgressEvent{ProgressEvent::Kind::Start, 10, ""}));
    ASSERT_EQ(e.back().kind, ProgressEvent::Kind::End);
    const std::size_t steps = e.size() - 2;
    EXPECT_EQ(steps, (RAW_WINDOW_BYTES + 9999) / 10000);
    EXPECT_EQ(e[1].value, 0u);
    EXPECT_EQ(e[2].value, 10000u);
    EXPECT_EQ(e[e.size() - 2].value, (steps - 1) * 10000);
    EXPECT_EQ(e[1].text, RAW_LISTING_STEP_TEXT);
}

TEST(RawListing, CancelStopsTheScanAndMakesNoFurtherRows) {
    std::string bytes;
    for (int i = 0; i < 5; ++i)
        bytes += "From: m" + std::to_string(i) + "@x.org\r\nSubject: s\r\n\r\nbody\r\n";
    Harness h;
    h.list.cancel_after = 2;
    EXPECT_EQ(run_listing(h.context, RECOVERY_MODE_RAW, write_bytes("raw-cancel", bytes)), 2u);
    EXPECT_EQ(h.progress.events.back().kind, ProgressEvent::Kind::End);
}

// Cancel during the recovery scan of an Advanced load (the window's Yes to its question): the
// scan stops where it is, instead of running through the rest of the file first, and no row is
// listed.
TEST(AdvancedListing, CancelDuringTheScanStopsTheScan) {
    const std::vector<DbxStoreMessage> messages = forty_long_messages();
    const auto path = write_store("advanced-cancel", messages);
    struct CancellingProgress final : ProgressSink {
        void start(std::uint32_t) override {}
        void step(const char*, std::uint64_t position) override {
            if (running->load() && position > 4096)
                running->store(false);
            else if (!running->load())
                ++steps_after_cancel;
            last = std::max(last, position);
        }
        void end() override {}
        std::atomic<bool>* running = nullptr;
        std::uint64_t last = 0;
        std::size_t steps_after_cancel = 0;
    } progress;
    std::atomic<bool> running{true};
    progress.running = &running;
    RecordingList list;
    list.running = &running;
    DbxFilePtr store;
    test::CapturedStream warnings;
    ListingContext context{running, list, &progress, store, dbx_console{warnings.get(), nullptr}};
    EXPECT_EQ(run_listing(context, RECOVERY_MODE_ADVANCED, path), 0u);
    EXPECT_TRUE(list.rows.empty());
    // A scan that ran on would have stepped through all of the file's 240 KB.
    EXPECT_LT(progress.last, std::filesystem::file_size(path) / 4);
    EXPECT_LT(progress.steps_after_cancel, 4096u);
    EXPECT_EQ(running.load(), 0);
}

// Another program cuts the store short in the middle of a listing (once the first row is
// made, or at the scan's first step): the listing reads the missing part as the end of the file
// and ends normally with the rows it could make, instead of the process ending on SIGBUS.
class CuttingProgress final : public ProgressSink {
  public:
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t) override {
        if (!path.empty() && !cut) {
            cut = true;
            const int status = ::truncate(path.c_str(), 16 * 1024);
            EXPECT_EQ(status, 0);
        }
    }
    void end() override {}
    std::filesystem::path path;
    bool cut = false;
};

TEST(Listings, AStoreCutShortDuringTheListingEndsTheListingWithoutACrash) {
    const std::vector<DbxStoreMessage> messages = forty_long_messages();
    for (int mode : {RECOVERY_MODE_STANDARD, RECOVERY_MODE_ADVANCED, RECOVERY_MODE_RAW}) {
        for (bool during_scan : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (during_scan ? " scan" : ""));
            auto path = write_store("cut-" + std::to_string(mode), messages);
            std::atomic<bool> running{true};
            CuttingProgress progress;
            struct CuttingList final : RecordingList {
                void append_row(message_row row) override {
                    RecordingList::append_row(std::move(row));
                    if (rows.size() == 1 && !cut_path.empty()) {
                        EXPECT_EQ(::truncate(cut_path.c_str(), 16 * 1024), 0);
                    }
                }
                std::filesystem::path cut_path;
            } list;
            (during_scan ? progress.path : list.cut_path) = path;
            DbxFilePtr store;
            test::CapturedStream warnings;
            ListingContext context{running, list, &progress, store,
                                   dbx_console{warnings.get(), nullptr}};
            const std::size_t rows = run_listing(context, mode, path);
            EXPECT_EQ(std::filesystem::file_size(path), 16u * 1024);
            EXPECT_LE(rows, messages.size());
            if (!during_scan) {
                ASSERT_GE(rows, 1u);
                EXPECT_NE(list.rows[0].subject.find("S0"), std::string::npos);
            }
        }
    }
}

TEST(RawRegion, BoundsTheLastRowAndBackwardRows) {
    EXPECT_EQ(raw_region_end(100, 500, 1000), 500u);
    EXPECT_EQ(raw_region_end(100, std::nullopt, 1000), 1000u);
    EXPECT_EQ(raw_region_end(0, std::nullopt, 0x600000), 0x500000u);
    EXPECT_EQ(raw_region_end(10, std::nullopt, 0x50000A), 0x50000Au);
    EXPECT_EQ(raw_region_end(500, 100, 1000),
              1000u); // next row before this one: to the end of the file
    EXPECT_EQ(raw_region_end(100, 5000, 1000), 1000u); // never past the end of the file
}

// The set against a map of every position, for sequences of ranges as runs of blocks add them:
// one after the other, adjacent or with gaps, going back, overlapping, inside others.
TEST(RawRangeSet, HoldsWhatWasAddedAsMergedRanges) {
    constexpr std::uint64_t SPAN = 4000;
    struct Reference {
        std::vector<bool> held = std::vector<bool>(SPAN, false);
        void add(std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i)
                held[i] = true;
        }
        std::size_t runs() const {
            std::size_t count = 0;
            for (std::uint64_t i = 0; i < SPAN; ++i)
                count += held[i] && (i == 0 || !held[i - 1]);
            return count;
        }
    };
    auto agree = [](const RawRangeSet& set, const Reference& reference, const std::string& what) {
        for (std::uint64_t i = 0; i < SPAN; ++i)
            ASSERT_EQ(set.contains(i), static_cast<bool>(reference.held[i])) << what << " at " << i;
        EXPECT_EQ(set.range_count(), reference.runs()) << what;
        EXPECT_EQ(set.empty(), reference.runs() == 0) << what;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    std::mt19937 random(26);
    auto scattered = [&](std::uint64_t longest) {
        Ranges ranges;
        for (int i = 0; i < 60; ++i) {
            const std::uint64_t begin = random() % (SPAN - longest);
            ranges.emplace_back(begin, begin + random() % longest);
        }
        return ranges;
    };
    auto stepping = [](std::uint64_t first, std::int64_t step, std::uint64_t length, int count) {
        Ranges ranges;
        for (int i = 0; i < count; ++i) {
            const auto begin =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(first) + i * step);
            ranges.emplace_back(begin, begin + length);
        }
        return ranges;
    };
    const std::pair<std::string, Ranges> cases[] = {
        {"adjacent forward", stepping(10, 100, 100, 30)},
        {"forward with gaps", stepping(10, 120, 100, 30)},
        {"backward, adjacent", stepping(3500, -100, 100, 30)},
        {"backward with gaps", stepping(3500, -130, 100, 25)},
        {"overlapping forward", stepping(0, 50, 100, 70)},
        {"empty and inside", {{5, 5}, {100, 200}, {120, 130}, {150, 150}, {90, 95}, {95, 100}}},
        {"one across many", {{10, 20}, {30, 40}, {50, 60}, {70, 80}, {15, 75}, {80, 81}}},
        {"scattered short", scattered(20)},
        {"scattered long", scattered(400)},
    };
    for (const auto& [name, ranges] : cases) {
        RawRangeSet set;
        Reference reference;
        for (const auto& [begin, end] : ranges) {
            set.add(begin, end);
            reference.add(begin, end);
        }
        agree(set, reference, name);
    }
}

// Bytes in memory, read as a file.
class MemorySource final : public RawByteSource {
  public:
    explicit MemorySource(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    bool failed() const override { return false; }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= m_bytes.size())
            return 0;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_bytes.size() - offset));
        std::memcpy(out.data(), m_bytes.data() + offset, n);
        return n;
    }

  private:
    const std::vector<std::uint8_t>& m_bytes;
};

// A run of blocks laid out as a store lays them (each at its own offset, its next pointer naming
// the next), in file order, scattered forwards, backwards and into a loop: the text ranges it
// covers and the damage where it ends.
TEST(RawRunText, CoversTheTextOfEachBlockOfTheRunAndStopsWhereItEnds) {
    constexpr std::uint64_t SLOT = DBX_BLOCK_BYTES;
    constexpr std::uint64_t BASE = 0x100; // slot 0; the file begins with other bytes
    struct Link {
        int slot;
        std::uint32_t count; // text bytes
        int next;            // slot of the next block, -1 for none, -2 for a place with no block
    };
    struct Piece {
        int first_slot; // the text from this block's start
        int last_slot;  // to this block's start plus `count`
        int count;
    };
    struct Case {
        std::string name;
        std::vector<Link> blocks;
        std::vector<Piece> ranges;
        std::optional<dbx_damage_kind> cut;
    };
    auto text_begin = [&](int slot) { return BASE + slot * SLOT + DBX_BLOCK_DATA; };
    const Case cases[] = {
        {"adjacent, whole blocks", {{0, 512, 1}, {1, 512, 2}, {2, 100, -1}}, {{0, 2, 100}}, {}},
        {"adjacent, a short block between",
         {{0, 512, 1}, {1, 30, 2}, {2, 40, -1}},
         {{0, 1, 30}, {2, 2, 40}},
         {}},
        {"forward with gaps",
         {{0, 512, 2}, {2, 512, 5}, {5, 7, -1}},
         {{0, 0, 512}, {2, 2, 512}, {5, 5, 7}},
         {}},
        {"backward",
         {{6, 512, 4}, {4, 512, 1}, {1, 9, -1}},
         {{6, 6, 512}, {4, 4, 512}, {1, 1, 9}},
         {}},
        {"backward, adjacent",
         {{3, 512, 2}, {2, 512, 1}, {1, 9, -1}},
         {{3, 3, 512}, {2, 2, 512}, {1, 1, 9}},
         {}},
        {"into itself", {{0, 512, 1}, {1, 512, 1}}, {{0, 1, 512}}, dbx_damage_kind::chain_cut},
        {"back into the stretch it is in",
         {{0, 512, 1}, {1, 512, 2}, {2, 512, 1}},
         {{0, 2, 512}},
         dbx_damage_kind::chain_loop},
        {"back to the first stretch",
         {{0, 512, 1}, {1, 512, 4}, {4, 512, 5}, {5, 512, 1}},
         {{0, 1, 512}, {4, 5, 512}},
         dbx_damage_kind::chain_loop},
        {"back to the start",
         {{2, 512, 5}, {5, 512, 2}},
         {{2, 2, 512}, {5, 5, 512}},
         dbx_damage_kind::chain_loop},
        {"to no block", {{0, 512, 1}, {1, 512, -2}}, {{0, 1, 512}}, dbx_damage_kind::chain_cut},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> file(BASE + 8 * SLOT, 'x');
        for (const Link& link : c.blocks) {
            const std::uint64_t at = BASE + link.slot * SLOT;
            const std::uint64_t next = link.next == -1   ? 0
                                       : link.next == -2 ? BASE + 7 * SLOT + 8
                                                         : BASE + link.next * SLOT;
            put_u32(file, at + DBX_BLOCK_SELF, static_cast<std::uint32_t>(at));
            put_u32(file, at + DBX_BLOCK_DATA_SIZE, DBX_BLOCK_TEXT_BYTES);
            put_u32(file, at + DBX_BLOCK_TEXT_COUNT, link.count);
            put_u32(file, at + DBX_BLOCK_NEXT, static_cast<std::uint32_t>(next));
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (const Piece& piece : c.ranges)
            expected.emplace_back(text_begin(piece.first_slot),
                                  text_begin(piece.last_slot) + piece.count);
        const std::uint64_t start = text_begin(c.blocks.front().slot);
        MemorySource source(file);
        std::optional<dbx_damage> cut;
        const RawRangeSet text = raw_run_text(source, start, &cut);
        for (std::uint64_t at = 0; at < file.size(); ++at) {
            const bool inside = std::any_of(expected.begin(), expected.end(), [&](const auto& r) {
                return at >= r.first && at < r.second;
            });
            ASSERT_EQ(text.contains(at), inside) << c.name << " at " << at;
        }
        EXPECT_EQ(text.range_count(), expected.size()) << c.name;
        const std::optional<dbx_damage_kind> cut_kind =
            cut ? std::optional(cut->kind) : std::nullopt;
        EXPECT_EQ(cut_kind, c.cut) << c.name;
    }
}

TEST(TerminalText, ControlCharactersBecomeTheReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"tab\tline\r\nend", "tab line  end"},
        {"\x1b[31m", fffd + "[31m"},                                      // C0: ESC
        {std::string("a\0b", 3), "a" + fffd + "b"},                       // C0: NUL
        {"\x07\x7f", fffd + fffd},                                        // BEL, DEL
        {"\xC2\x80\xC2\x9B\xC2\x9F", fffd + fffd + fffd},                 // C1
        {"\xC2\xA0\xC3\xA9\xE2\x80\xBA", "\xC2\xA0\xC3\xA9\xE2\x80\xBA"}, // letters stay
        {"\x80 \xff \xC3", fffd + " " + fffd + " " + fffd},               // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(terminal_text(c.in), c.out) << c.in;
    // Each kind of byte at every place of a text longer than two eight-byte words, so that it
    // falls in a word looked at whole, at its edges and in the tail.
    const std::pair<char, std::string> kinds[] = {
        {'\0', fffd},   {'\t', " "},    {'\x1f', fffd}, {'\x7f', fffd},
        {'\x80', fffd}, {'\xff', fffd}, {' ', " "},     {'~', "~"},
    };
    for (const auto& [byte, shown] : kinds) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string in(20, 'a');
            in[at] = byte;
            const std::string out = std::string(at, 'a') + shown + std::string(19 - at, 'a');
            EXPECT_EQ(terminal_text(in), out) << static_cast<int>(byte) << " at " << at;
        }
    }
}

TEST(TimeText, IsWhatTheCLibraryWrites) {
    // Days of one and two digits, every hour and minute width, the first and last times shown.
    const std::int64_t DAY = 86400;
    std::vector<std::int64_t> times = {0,          59,         3599,       43200 + 61, 951782400,
                                       1000000000, 1167642000, 2147483647, 2147483648, 32535215999};
    for (std::int64_t day = 0; day < 62; day += 3)
        times.push_back(1104537600 + day * DAY + day * 3671);
    for (std::int64_t t : times) {
        const std::time_t seconds = static_cast<std::time_t>(t);
        std::tm local{};
        ASSERT_NE(localtime_r(&seconds, &local), nullptr);
        char expected[64];
        ASSERT_GT(std::strftime(expected, sizeof expected, "%a %b %e %H:%M:%S %Y", &local), 0u);
        EXPECT_EQ(ctime_text(t), expected) << t;
    }
    EXPECT_EQ(ctime_text(-1), "(null)");
    EXPECT_EQ(ctime_text(32535216000), "(null)");
}

} // namespace
} // namespace quill
