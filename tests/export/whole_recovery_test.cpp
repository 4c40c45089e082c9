// Small stores with one kind of damage each, listed and saved in the three recovery modes: what
// each mode saves of every message, the status it shows and whether it says that a text ends
// before its message does.

#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/row_source.h"
#include "recovery/listing.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quill {
namespace {

namespace fs = std::filesystem;

// A message of `length` bytes: a header with the given subject line(s) and a body of numbered
// lines, so that every 512-byte piece differs from every other.
std::string mail(char who, const std::string& subject_line, std::size_t length) {
    std::string text = std::string("From: ") + who + " Sender <" + who + "@example.org>\r\n" +
                       "To: reader@example.org\r\n" + subject_line + "\r\n" +
                       "Date: Tue, 15 Nov 2005 08:12:31 -0500\r\n\r\n";
    for (int line = 0; text.size() < length; ++line)
        text += std::string(1, who) + " line " + std::to_string(line) + " of the body text\r\n";
    text.resize(length - 2);
    text += "\r\n";
    return text;
}

DbxStoreMessage stored(std::string text, std::string subject, bool deleted = false) {
    DbxStoreMessage m;
    m.text = std::move(text);
    m.subject = std::move(subject);
    m.deleted = deleted;
    return m;
}

std::vector<std::uint8_t> le(std::uint64_t value, std::size_t bytes) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// What one mode shows and saves of one message, found by its subject.
struct Expected {
    std::string subject;
    std::optional<std::string> text; // the saved text; nullopt: not checked
    const char* status;
    std::optional<bool> complete; // nullopt: not checked
};

struct ModeExpectation {
    int mode;
    std::size_t rows; // every row the listing makes
    std::vector<Expected> messages;
};

struct StoreCase {
    const char* name;
    std::vector<DbxStoreMessage> messages;
    // Damage written over the store, from its layout.
    std::function<std::vector<test::DbxPatch>(const DbxLayout&)> damage;
    std::vector<ModeExpectation> modes;
};

const std::string A = mail('A', "Subject: Alpha", 1300);
const std::string B = mail('B', "Subject: Bravo", 1200);
const std::string C = mail('C', "Subject: Charlie", 300);
constexpr std::size_t BLOCK = 512;

// The text count of block `b` of message `m`.
auto lost_count(int m, int b, std::uint16_t count) {
    return [=](const DbxLayout& layout) {
        const std::uint32_t at = layout.messages[static_cast<std::size_t>(m)].blocks[b];
        return std::vector<test::DbxPatch>{{at + 0x08, le(count, 2)}};
    };
}

// The next pointer of block `b` of message `m`.
auto next_pointer(int m, int b, std::function<std::uint32_t(const DbxLayout&)> to) {
    return [=](const DbxLayout& layout) {
        const std::uint32_t at = layout.messages[static_cast<std::size_t>(m)].blocks[b];
        return std::vector<test::DbxPatch>{{at + 0x0C, le(to(layout), 4)}};
    };
}

const char* const EXISTING = ROW_STATUS_EXISTING;
const char* const DELETED = ROW_STATUS_DELETED;

std::vector<StoreCase> store_cases() {
    std::vector<StoreCase> cases;
    const std::vector<DbxStoreMessage> three = {stored(A, "Alpha"), stored(B, "Bravo"),
                                                stored(C, "Charlie")};
    const auto whole = [](const char* status) {
        return std::vector<Expected>{
            {"Alpha", A, status, true}, {"Bravo", B, status, true}, {"Charlie", C, status, true}};
    };
    cases.push_back({"sound",
                     three,
                     {},
                     {{RECOVERY_MODE_STANDARD, 3, whole(EXISTING)},
                      {RECOVERY_MODE_ADVANCED, 3, whole(EXISTING)},
                      {RECOVERY_MODE_RAW, 3, whole(EXISTING)}}});

    // A deleted message is its fragments' data bytes, nothing inserted, and lists its own From.
    cases.push_back({"deleted",
                     {stored(A, "Alpha"), stored(B, "Bravo", true), stored(C, "Charlie")},
                     {},
                     {{RECOVERY_MODE_STANDARD,
                       2,
                       {{"Alpha", A, EXISTING, true}, {"Charlie", C, EXISTING, true}}},
                      {RECOVERY_MODE_ADVANCED,
                       3,
                       {{"Alpha", A, EXISTING, true},
                        {"Bravo", B, DELETED, true},
                        {"Charlie", C, EXISTING, true}}},
                      {RECOVERY_MODE_RAW,
                       3,
                       {{"Alpha", A, EXISTING, true},
                        {"Bravo", B, DELETED, true},
                        {"Charlie", C, EXISTING, true}}}}});

    // A block whose text count is lost: Standard stops there and says so; Advanced and Raw
    // take the block whole (its own offset and next pointer agree with the chain).
    cases.push_back({"lost_count_first_block",
                     three,
                     lost_count(0, 0, 0),
                     {{RECOVERY_MODE_STANDARD,
                       3,
                       {{"Alpha", "", EXISTING, false}, {"Bravo", B, EXISTING, true}}},
                      {RECOVERY_MODE_ADVANCED, 3, whole(EXISTING)},
                      {RECOVERY_MODE_RAW, 3, whole(EXISTING)}}});
    cases.push_back(
        {"lost_count_middle_block",
         three,
         lost_count(0, 1, 0x0FFF),
         {{RECOVERY_MODE_STANDARD,
           3,
           {{"Alpha", A.substr(0, BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_ADVANCED, 3, whole(EXISTING)},
          {RECOVERY_MODE_RAW, 3, whole(EXISTING)}}});
    cases.push_back(
        {"lost_count_last_block",
         three,
         lost_count(0, 2, 0),
         {{RECOVERY_MODE_STANDARD,
           3,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_ADVANCED, 3, whole(EXISTING)},
          {RECOVERY_MODE_RAW, 3, whole(EXISTING)}}});

    // A next pointer to a place where no block lies (the zeros of the file header): every mode
    // saves the blocks before it and flags the row. The block cut off is a chain of its own in
    // Advanced, a row without From or Subject.
    cases.push_back(
        {"next_pointer_to_nothing",
         three,
         next_pointer(0, 1, [](const DbxLayout&) { return 0x200u; }),
         {{RECOVERY_MODE_STANDARD,
           3,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_ADVANCED,
           4,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false},
            {"", A.substr(2 * BLOCK), EXISTING, true},
            {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_RAW,
           3,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}}}});
    // Past the end of the file: the scan refuses the block that names it, so Advanced keeps
    // the blocks before that one; Raw reads the block and stops after it.
    cases.push_back(
        {"next_pointer_past_the_end",
         three,
         next_pointer(0, 1, [](const DbxLayout&) { return 0xFFFFFF00u; }),
         {{RECOVERY_MODE_STANDARD,
           3,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_ADVANCED,
           4,
           {{"Alpha", A.substr(0, BLOCK), EXISTING, false},
            {"", A.substr(2 * BLOCK), EXISTING, true},
            {"Bravo", B, EXISTING, true}}},
          {RECOVERY_MODE_RAW,
           3,
           {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false}, {"Bravo", B, EXISTING, true}}}}});
    // Into the middle of the next message's chain: that chain keeps its block, and the chain
    // that pointed there ends before it, flagged.
    cases.push_back({"next_pointer_into_another_chain",
                     three,
                     next_pointer(0, 1, [](const DbxLayout& l) { return l.messages[1].blocks[1]; }),
                     {{RECOVERY_MODE_STANDARD, 3, {{"Bravo", B, EXISTING, true}}},
                      {RECOVERY_MODE_ADVANCED,
                       4,
                       {{"Alpha", A.substr(0, 2 * BLOCK), EXISTING, false},
                        {"", A.substr(2 * BLOCK), EXISTING, true},
                        {"Bravo", B, EXISTING, true}}},
                      {RECOVERY_MODE_RAW, 3, {{"Bravo", B, EXISTING, true}}}}});
    // A deleted message whose fragment chain is cut after its first fragment.
    cases.push_back(
        {"deleted_chain_cut",
         {stored(A, "Alpha"), stored(B, "Bravo", true), stored(C, "Charlie")},
         next_pointer(1, 0, [](const DbxLayout&) { return 0x200u; }),
         {{RECOVERY_MODE_ADVANCED,
           4,
           {{"Alpha", A, EXISTING, true},
            {"Bravo", B.substr(0, 508), DELETED, false},
            {"", B.substr(508), DELETED, true}}},
          {RECOVERY_MODE_RAW,
           3,
           {{"Alpha", A, EXISTING, true}, {"Bravo", B.substr(0, 508), DELETED, false}}}}});

    // Subjects as the mail client shows them: a folded one keeps its blank, a reply keeps "Re:".
    const std::string folded = mail('F', "Subject: Draft of the plans for\r\n the next year", 700);
    const std::string reply = mail('R', "Subject: Re: Budget", 700);
    const std::vector<DbxStoreMessage> subjects = {
        stored(folded, "Draft of the plans for the next year"), stored(reply, "Re: Budget")};
    const std::vector<Expected> shown = {
        {"Draft of the plans for the next year", folded, EXISTING, true},
        {"Re: Budget", reply, EXISTING, true}};
    cases.push_back({"subjects",
                     subjects,
                     {},
                     {{RECOVERY_MODE_STANDARD, 2, shown},
                      {RECOVERY_MODE_ADVANCED, 2, shown},
                      {RECOVERY_MODE_RAW, 2, shown}}});
    return cases;
}

struct Listed {
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr store;
};

std::string saved_text(Listed& listed, int mode, std::size_t row, const fs::path& store,
                       const fs::path& dir) {
    const fs::path file = dir / ("row" + std::to_string(row));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::atomic<bool> running{true};
    ExportState state{running, listed.store.get(), mode, nullptr};
    VectorRowSource rows(listed.list.rows);
    write_row_text(state, rows, row, store, fd);
    ::close(fd);
    const std::vector<std::uint8_t> bytes = test::read_file(file);
    return {bytes.begin(), bytes.end()};
}

const char* mode_name(int mode) {
    return mode == RECOVERY_MODE_STANDARD   ? "standard"
           : mode == RECOVERY_MODE_ADVANCED ? "advanced"
                                            : "raw";
}

TEST(WholeRecovery, EachModeSavesWhatTheStoreHoldsAndFlagsWhatItLacks) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        DbxWriter writer;
        for (const DbxStoreMessage& m : c.messages)
            writer.add_message(m);
        const auto layout = writer.layout();
        ASSERT_TRUE(layout) << layout.error().detail;
        test::DbxDamage damage;
        if (c.damage)
            damage.patches = c.damage(*layout);
        const fs::path dir = test::fresh_dir(std::string("whole-recovery-") + c.name);
        const fs::path path = dir / "store.dbx";
        ASSERT_TRUE(test::write_damaged(writer, path, damage, true).ok());

        for (const ModeExpectation& m : c.modes) {
            SCOPED_TRACE(mode_name(m.mode));
            Listed listed;
            ListingContext context{listed.running, listed.list, nullptr, listed.store,
                                   dbx_console{nullptr, nullptr}};
            run_listing(context, m.mode, path);
            const auto& rows = listed.list.rows;
            EXPECT_EQ(rows.size(), m.rows);
            for (const Expected& e : m.messages) {
                SCOPED_TRACE(e.subject);
                // The first row of that subject whose saved text is not yet matched.
                std::optional<std::size_t> found;
                for (std::size_t r = 0; r < rows.size() && !found; ++r) {
                    if (rows[r].subject == e.subject &&
                        (!e.text || e.subject != "" ||
                         saved_text(listed, m.mode, r, path, dir) == *e.text))
                        found = r;
                }
                ASSERT_TRUE(found);
                const message_row& row = rows[*found];
                if (e.text) {
                    const std::string text = saved_text(listed, m.mode, *found, path, dir);
                    EXPECT_EQ(text.size(), e.text->size());
                    EXPECT_TRUE(text == *e.text);
                }
                EXPECT_EQ(row.status, e.status);
                EXPECT_EQ(row.icon, std::string(e.status) == DELETED ? ROW_IMAGE_BROKEN_ENVELOPE
                                                                     : ROW_IMAGE_CLOSED_ENVELOPE);
                if (e.complete) {
                    EXPECT_EQ(row.complete, *e.complete);
                    EXPECT_EQ(row.incomplete_reason.empty(), *e.complete) << row.incomplete_reason;
                }
                // Rows read from the message's own header show its sender.
                if (m.mode != RECOVERY_MODE_STANDARD && e.subject != "") {
                    EXPECT_EQ(row.from.substr(1, 8), " Sender ") << row.from;
                }
            }
        }
    }
}

// The save's summary counts the incomplete rows it wrote; the exit status stays that of the rows
// written.
TEST(WholeRecovery, ExportSummarySaysHowManyWrittenRowsAreIncomplete) {
    std::vector<message_row> rows(4);
    rows[1].complete = false;
    rows[2].complete = false;
    rows[2].checked = false;
    rows[3].complete = false;
    VectorRowSource source(rows);

    ExportResult all;
    all.requested = 3;
    all.written = 3;
    all.count_incomplete(source, rows.size());
    EXPECT_EQ(all.incomplete, 2u);
    EXPECT_EQ(all.summary_line(), "wrote 3 of 3 messages; 2 of them incomplete");
    EXPECT_EQ(all.notice_line(), all.summary_line());
    EXPECT_EQ(all.exit_status(), 0);

    // A row that failed is not among those written.
    ExportResult failed;
    failed.requested = 3;
    failed.written = 2;
    failed.add_problem(3, RowOutcome::Failed, "No space left on device");
    failed.count_incomplete(source, rows.size());
    EXPECT_EQ(failed.incomplete, 1u);
    EXPECT_EQ(failed.summary_line(),
              "wrote 2 of 3 messages; 1 of them incomplete; 1 failed: No space left on device");
    EXPECT_EQ(failed.exit_status(), 3);

    // Stopped after the first row: only that one was written.
    ExportResult stopped;
    stopped.requested = 3;
    stopped.written = 1;
    stopped.stopped = true;
    stopped.count_incomplete(source, rows.size());
    EXPECT_EQ(stopped.incomplete, 0u);
    EXPECT_EQ(stopped.summary_line(), "wrote 1 of 3 messages; stopped before the end");
}

} // namespace
} // namespace quill
