/*
 * Tests the mbox export: the escaper that quotes From lines, the separator line built from a
 * message's headers, and export_mbox run on a DBX store. The export tests write a store of four
 * messages with DbxWriter and list it with run_listing. They then export the same rows to EML
 * files and to one mbox, and a Python script reads the mbox back and compares each message with
 * its EML file. Further cases stop the export part way through with a progress sink, uncheck rows,
 * and point the export at a folder that does not exist.
 */
#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "export/mbox_writer.h"
#include "recovery/listing.h"
#include "support/run_program.h"
#include "support/test_support.h"

#include <atomic>
#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

// Splits the input at every position into two feed calls, so the escaper must carry partial lines
// across calls. Only lines that begin with From and a space, after any number of '>', gain one
// more '>'. From with no space, Fro, '> From' and 'xFrom' stay as they are, and the trailing 'From
// ' without a newline is still quoted once finish runs.
TEST(MboxEscaper, QuotesFromLinesWhereverTheBytesAreCut) {
    const std::string in = "From a\n>From b\n>>From c\nFrom\nFro\n> From d\nxFrom e\n>x\n>\nFrom ";
    const std::string out =
        ">From a\n>>From b\n>>>From c\nFrom\nFro\n> From d\nxFrom e\n>x\n>\n>From ";
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        MboxEscaper escaper;
        std::string got;
        escaper.feed(std::string_view(in).substr(0, cut), got);
        escaper.feed(std::string_view(in).substr(cut), got);
        escaper.finish(got);
        EXPECT_EQ(got, out) << "cut at " << cut;
    }
    struct Case {
        std::string in;
        bool line_start;
    };
    // Inputs with nothing to quote come back unchanged. at_line_start tells whether the last byte
    // fed ended a line, and it is true for empty input.
    for (const Case& c : {Case{"", true}, Case{"a\n", true}, Case{"a", false}, Case{">>", false},
                          Case{"Fro", false}, Case{"a\r\n", true}}) {
        MboxEscaper escaper;
        std::string got;
        escaper.feed(c.in, got);
        escaper.finish(got);
        EXPECT_EQ(got, c.in);
        EXPECT_EQ(escaper.at_line_start(), c.line_start) << c.in;
    }
}

// Return-Path wins over From for the sender, and an empty Return-Path or no header at all gives
// MAILER-DAEMON. The time comes from the first Received header (unfolded, after its ';') or else
// from Date, converted to UTC: 11:00 at +0100 gives 10:00, and 08:00 at -0200 gives 10:00. With
// neither, the fallback of 1000 seconds gives 00:16:40 on the epoch day. A comment after the
// address and a blank inside it are dropped.
TEST(MboxFromLine, SenderAndTimeFromTheHeader) {
    struct Case {
        const char* name;
        std::string head;
        std::string line;
    };
    const Case cases[] = {
        {"return-path-and-received",
         "Return-Path: <bounce@list.example>\r\nReceived: from a by b;\r\n\tTue, 2 Mar 2004 "
         "11:00:00 +0100\r\n"
         "Received: from c by d; Mon, 1 Mar 2004 09:00:00 +0000\r\nFrom: Ann <ann@x.org>\r\n"
         "Date: Sun, 29 Feb 2004 08:00:00 +0000\r\n\r\nbody",
         "From bounce@list.example Tue Mar  2 10:00:00 2004\n"},
        {"from-with-name-and-date",
         "From: \"Ann A.\" <ann@x.org>\nDate: Sun, 29 Feb 2004 08:00:00 -0200\n\n",
         "From ann@x.org Sun Feb 29 10:00:00 2004\n"},
        {"bare-address", "From: ann@x.org (Ann)\r\n\r\n",
         "From ann@x.org Thu Jan  1 00:16:40 1970\n"},
        {"empty-return-path", "Return-Path: <>\r\nSubject: x\r\n\r\n",
         "From MAILER-DAEMON Thu Jan  1 00:16:40 1970\n"},
        {"nothing", "", "From MAILER-DAEMON Thu Jan  1 00:16:40 1970\n"},
        {"blank-inside-address", "From: <a b@x.org>\r\n\r\n",
         "From ab@x.org Thu Jan  1 00:16:40 1970\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mbox_from_line(c.head, 1000), c.line) << c.name;
}

// Stops the export after `after` rows have begun.
class StopAfter final : public ProgressSink {
  public:
    // Positions count from 0, so with after = 2 the flag drops when row 1 begins. The tests still
    // expect two rows written, so the row already begun completes.
    StopAfter(std::atomic<bool>& running, std::size_t after) : m_running(running), m_after(after) {}
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t position) override {
        if (position + 1 >= m_after)
            m_running.store(false);
    }
    void end() override {}

  private:
    std::atomic<bool>& m_running;
    std::size_t m_after;
};

// Four messages: a plain one, one with From lines at line starts that need quoting, one without a
// final line break, and one with LF line ends and no Received header.
std::vector<std::string> mbox_texts() {
    const std::string head = "Received: from mx by pop; Mon, 1 Mar 2004 10:00:00 +0000\r\n"
                             "From: Ann <ann@x.org>\r\nTo: bob@y.org\r\n";
    return {head + "Subject: plain\r\n\r\nHello.\r\n",
            head + "Subject: from lines\r\n\r\nFrom the start of a line\r\n>From quoted\r\n>>From "
                   "twice\r\n"
                   "From\r\n",
            head + "Subject: no final line break\r\n\r\nlast line without a break",
            "From: nobody@x.org\nSubject: LF only\n\nFrom here\n"};
}

// Each text goes in as one message with subject s. The file is named Inbox.dbx, and the expected
// mbox name Inbox.mbox follows from it.
fs::path write_mbox_store(const std::string& name) {
    DbxWriter writer;
    for (const std::string& text : mbox_texts()) {
        DbxStoreMessage m;
        m.text = text;
        m.subject = "s";
        writer.add_message(m);
    }
    const fs::path path = test::fresh_dir(name) / "Inbox.dbx";
    EXPECT_TRUE(writer.write(path).ok());
    return path;
}

// Python's mailbox module reads the file; the script compares each message with the EML files.
int read_back(const fs::path& mbox, const fs::path& emls) {
    // Runs in the mbox's folder. A non-zero status fails the test, printing the script's output
    // and error text, and is also returned.
    const test::ProgramRun run =
        test::run_program({"python3", std::string(QUILL_TESTS_DIR) + "/export/mbox_readback.py",
                           mbox.string(), emls.string()},
                          mbox.parent_path());
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    return run.status;
}

TEST(ExportMbox, ReadsBackAsTheEmlExportInEveryMode) {
    const fs::path store = write_mbox_store("mbox-modes");
    // In every recovery mode the listing must find all four messages, and the exported mbox must
    // match the EML export of the same rows.
    for (int mode : {RECOVERY_MODE_STANDARD, RECOVERY_MODE_ADVANCED, RECOVERY_MODE_RAW}) {
        SCOPED_TRACE(mode);
        std::atomic<bool> running{true};
        CollectingList list;
        DbxFilePtr current;
        ListingContext context{running, list, nullptr, current, dbx_console{nullptr, nullptr}};
        ASSERT_EQ(run_listing(context, mode, store), mbox_texts().size());

        const fs::path out = test::fresh_dir("mbox-modes-" + std::to_string(mode));
        fs::create_directories(out / "eml");
        std::atomic<bool> export_running{true};
        // The export reads through the store that the listing left open in current.
        ExportState state{export_running, current.get(), mode, nullptr};
        VectorRowSource rows(list.rows);
        ASSERT_TRUE(export_eml(state, rows, out / "eml", store, rows.row_count()).completed);
        const ExportResult result = export_mbox(state, rows, out, store, rows.row_count());
        EXPECT_TRUE(result.all_written()) << result.summary_line();
        EXPECT_EQ(result.output, out / "Inbox.mbox");
        EXPECT_EQ(read_back(result.output, out / "eml"), 0);

        // A second export gets a name of its own.
        const ExportResult again = export_mbox(state, rows, out, store, rows.row_count());
        // The second file holds byte for byte the same contents as the first.
        EXPECT_EQ(again.output, out / "Inbox (2).mbox");
        EXPECT_EQ(test::read_file(again.output), test::read_file(result.output));
    }
}

// Lists `store` in Standard mode into `list`, leaving it open in `current`; the rows listed.
// The open store keeps a pointer to `running`, which outlives it.
std::size_t list_standard(const fs::path& store, std::atomic<bool>& running, CollectingList& list,
                          DbxFilePtr& current) {
    ListingContext context{running, list, nullptr, current, dbx_console{nullptr, nullptr}};
    return run_listing(context, RECOVERY_MODE_STANDARD, store);
}

TEST(ExportMbox, StoppedPartWayLeavesTheMessagesWritten) {
    const fs::path store = write_mbox_store("mbox-stop");
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr current;
    ASSERT_EQ(list_standard(store, running, list, current), 4u);

    const fs::path out = test::fresh_dir("mbox-stop-out");
    fs::create_directories(out / "eml");
    std::atomic<bool> export_running{true};
    StopAfter stop(export_running, 2);
    ExportState state{export_running, current.get(), RECOVERY_MODE_STANDARD, &stop};
    VectorRowSource rows(list.rows);
    // Stopping when row 1 begins gives a stopped result with two messages written.
    const ExportResult result = export_mbox(state, rows, out, store, rows.row_count());
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.written, 2u);

    // The EML files of the same two rows.
    std::atomic<bool> eml_running{true};
    ExportState eml_state{eml_running, current.get(), RECOVERY_MODE_STANDARD, nullptr};
    // EML files for just the first two rows, the ones the stopped mbox should hold.
    std::vector<message_row> first_two(list.rows.begin(), list.rows.begin() + 2);
    VectorRowSource two(first_two);
    ASSERT_TRUE(export_eml(eml_state, two, out / "eml", store, two.row_count()).completed);
    EXPECT_EQ(read_back(result.output, out / "eml"), 0);
}

// A cancel that comes after the last checked row has been written stops nothing: every row
// asked for is in the mailbox, and the export is not reported as stopped.
TEST(ExportMbox, ACancelAfterTheLastCheckedRowIsNoStop) {
    const fs::path store = write_mbox_store("mbox-late-stop");
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr current;
    ASSERT_EQ(list_standard(store, running, list, current), 4u);
    // Only rows 0 and 1 stay checked, so the stop at row 1 falls on the last row exported.
    for (std::size_t row = 2; row < list.rows.size(); ++row)
        list.rows[row].checked = false;

    const fs::path out = test::fresh_dir("mbox-late-stop-out");
    std::atomic<bool> export_running{true};
    StopAfter stop(export_running, 2);
    ExportState state{export_running, current.get(), RECOVERY_MODE_STANDARD, &stop};
    VectorRowSource rows(list.rows);
    const ExportResult result = export_mbox(state, rows, out, store, rows.row_count());
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.all_written()) << result.summary_line();
    EXPECT_EQ(result.written, 2u);
}

TEST(ExportMbox, MissingFolderIsReportedNotWritten) {
    const fs::path store = write_mbox_store("mbox-no-folder");
    std::atomic<bool> running{true};
    // No open store and no rows, and the output folder is a subfolder of a fresh directory that
    // nothing creates, so the export must fail with an error instead of completing.
    ExportState state{running, nullptr, RECOVERY_MODE_RAW, nullptr};
    std::vector<message_row> none;
    VectorRowSource rows(none);
    const ExportResult result =
        export_mbox(state, rows, test::fresh_dir("mbox-no-folder-out") / "gone", store, 0);
    EXPECT_FALSE(result.completed);
    EXPECT_FALSE(result.error.empty());
}

} // namespace
} // namespace quill
