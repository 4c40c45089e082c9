/*
 * Checks the PST, MSG and RTF exports against fake store writers, without real files in those
 * formats. Each test writes a small store of generated messages and lists it. It then runs an
 * export over the listed rows, using a private temporary folder and writer factories that record
 * every store they make in `fakes.stores`. The checks cover the ExportResult counts, exit status
 * and reasons, the names left in the output folders, and what the fake store log holds. The
 * helpers below make messages whose subject and body name their row, so a message read back tells
 * which row it came from.
 */
#include "export/fake_store_file.h"
#include "export/library_exports.h"
#include "export/listed_store.h"
#include "export/mail_fixtures.h"
#include "export/mapi/mapi_tags.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::FakeStoreFile;
using test::names_in;

std::string subject_of(const mapi::Message* m) {
    const std::string* s = m->props.get_string(mapi::PR_SUBJECT);
    return s ? *s : "<none>";
}

// Copies the file's bytes into a string unchanged, so CR bytes and non-ASCII bytes take part in
// the comparison.
std::string read_text(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Builds a minimal message with CRLF line ends. `extra_headers` goes just before the empty line
// that ends the header, so it must end in CRLF itself. For example, plain("S1") has "Subject: S1"
// and the body "Body of S1".
std::string plain(const std::string& subject, const std::string& extra_headers = "") {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\n" +
           extra_headers + "\r\nBody of " + subject + "\r\n";
}

// Makes n messages with subjects S0 to S(n-1), so a subject read back names its zero-based row;
// subjects(3) gives S0, S1, S2.
std::vector<std::string> subjects(int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i)
        texts.push_back(plain("S" + std::to_string(i)));
    return texts;
}

TEST(PstNaming, BaseNamesAndNumbering) {
    // The pairs show the base-name rule: keep the file name only, upper-case the ASCII letters,
    // and turn every ".dbx" into ".PST" whatever its case. "a.DbX.dbx" gives "A.PST.PST", and a
    // name without the extension is only upper-cased. Bytes outside ASCII pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/x/Inbox.dbx", "INBOX.PST"},     {"/x/mail.dbx.bak", "MAIL.PST.BAK"},
        {"/x/a.DbX.dbx", "A.PST.PST"},     {"/x/Sent Items.DBX", "SENT ITEMS.PST"},
        {"/x/noextension", "NOEXTENSION"}, {"/x/Post\xC3\xA9.dbx", "POST\xC3\xA9.PST"},
    };
    // The path is streamed on failure so the failing case is named.
    for (const auto& [path, base] : cases)
        EXPECT_EQ(pst_base_name(path), base) << path;

    // A fresh folder, because any file left from an earlier run would shift the numbering checked
    // below.
    const fs::path dir = test::fresh_dir("pst_naming");
    EXPECT_EQ(pst_store_path(dir, "INBOX.PST"), dir / "INBOX.PST");
    std::ofstream(dir / "INBOX.PST") << "x";
    // Once the plain name is taken, a five-digit counter starting at 00001 is put in front of it.
    EXPECT_EQ(pst_store_path(dir, "INBOX.PST"), dir / "00001INBOX.PST");
    fs::create_directory(dir / "00001INBOX.PST");
    // A folder with the candidate name counts as taken too, so the counter moves on to 00002.
    EXPECT_EQ(pst_store_path(dir, "INBOX.PST"), dir / "00002INBOX.PST");
}

TEST(ExportPst, OneStorePerExportWithTheRowsInRecoveryFolder) {
    const fs::path dir = test::fresh_dir("export_pst_fake");
    const auto temp = test::private_temp(dir / "tmp");
    fs::create_directories(dir / "out");
    test::ListedStore listed(dir, "Inbox.dbx", subjects(5));
    // Only checked rows are exported, so three messages are expected, S0, S2 and S3, in row order.
    listed.check_only({0, 2, 3});
    test::FakeWriters fakes;
    const LibraryExportSetup setup{*temp, fakes.writers()};
    VectorRowSource rows(listed.list.rows);

    // All three runs write into the same folder and every earlier store stays, so the file names
    // go INBOX.PST, 00001INBOX.PST, 00002INBOX.PST.
    for (int run = 0; run < 3; ++run) {
        auto state = listed.state();
        ExportResult result =
            export_pst(state, rows, dir / "out", listed.path, rows.row_count(), setup);
        EXPECT_TRUE(result.all_written()) << result.summary_line();
        EXPECT_EQ(result.written, 3u);
        EXPECT_EQ(result.exit_status(), 0);
        const char* names[] = {"INBOX.PST", "00001INBOX.PST", "00002INBOX.PST"};
        EXPECT_EQ(result.output, dir / "out" / names[run]);
        // One store per export, so after run k there are k+1 logs and the newest one belongs to
        // this run.
        ASSERT_EQ(fakes.stores.size(), static_cast<std::size_t>(run + 1));
        const test::FakeStoreLog& log = *fakes.stores.back();
        // The display name is built from the base name, not the numbered file name, so it is the
        // same in every run.
        EXPECT_EQ(log.display_name, "Quillomarent_INBOX.PST");
        EXPECT_TRUE(log.finished);
        // folder_named gives 0 when no such folder exists, hence the check against 0 before the
        // lookup.
        auto folder = log.folder_named(FakeStoreFile::IPM, "Recovery Folder");
        ASSERT_NE(folder, 0u);
        EXPECT_EQ(log.folders.at(folder).folder_class, "IPF.Note");
        auto messages = log.messages_in(folder);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(subject_of(messages[0]), "S0");
        EXPECT_EQ(subject_of(messages[1]), "S2");
        EXPECT_EQ(subject_of(messages[2]), "S3");
        // The unsent flag must be clear, so the rows are stored as sent mail and not as drafts.
        EXPECT_EQ(*messages[0]->props.get_int32(mapi::PR_MESSAGE_FLAGS) & mapi::MSGFLAG_UNSENT, 0);
        // Rows go only to the Recovery Folder and never into the store's Inbox.
        EXPECT_TRUE(log.messages_in(FakeStoreFile::INBOX).empty());
    }
    // No temporary message stays behind.
    EXPECT_TRUE(names_in(*temp / "InfoTemp").empty());
}

TEST(ExportPst, StopFailuresAndUnusableStores) {
    const fs::path dir = test::fresh_dir("export_pst_problems");
    const auto temp = test::private_temp(dir / "tmp");
    fs::create_directories(dir / "out");
    test::ListedStore listed(dir, "Inbox.dbx", subjects(6));
    VectorRowSource rows(listed.list.rows);
    test::FakeWriters fakes;
    const LibraryExportSetup setup{*temp, fakes.writers()};

    // Cancel during row 2: rows 0..2 are in a complete store, the rest are not visited.
    test::StopAtRow stop(listed.running, 2);
    // StopAtRow clears `running` when the step for position 2 arrives, so row 2 is still finished
    // and rows 3 to 5 are never visited.
    auto state = listed.state(&stop);
    ExportResult stopped =
        export_pst(state, rows, dir / "out", listed.path, rows.row_count(), setup);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.written, 3u);
    EXPECT_EQ(stopped.requested, 6u);
    // Exit status 3 marks a partial result: fewer rows written than requested.
    EXPECT_EQ(stopped.exit_status(), 3);
    // Even when stopped, the store is finished, so the three messages sit in a complete file.
    EXPECT_TRUE(fakes.stores.back()->finished);
    EXPECT_EQ(fakes.stores.back()->messages.size(), 3u);
    // StopAtRow left `running` false, and every later export here would stop at once without this
    // reset.
    listed.running = true;

    // A row the store refuses is reported with the store's reason; the others go on.
    fakes.stores.clear();
    // Wraps the fake store factory: the original runs first and records the new log, and only then
    // can `fakes.stores.back()` be told to refuse the message added at index 1.
    auto failing = fakes.writers();
    auto store_factory = failing.store;
    failing.store = [&](const library::StoreFileTarget& t, const std::string& n) {
        auto made = store_factory(t, n);
        fakes.stores.back()->fail_add_message_at = 1;
        return made;
    };
    auto state2 = listed.state();
    ExportResult partly = export_pst(state2, rows, dir / "out", listed.path, rows.row_count(),
                                     LibraryExportSetup{*temp, failing});
    // Six rows with one refused give five written. The single problem carries the row and the
    // reason string the store gave.
    EXPECT_EQ(partly.written, 5u);
    ASSERT_EQ(partly.problems.size(), 1u);
    EXPECT_EQ(partly.problems[0].row, 1u);
    EXPECT_EQ(partly.problems[0].reason, "disk full (test)");
    // A refused row yields the same exit status 3 as a stop.
    EXPECT_EQ(partly.exit_status(), 3);
    EXPECT_NE(partly.summary_line().find("1 failed: disk full (test)"), std::string::npos);

    // No store: the export as a whole fails and says why.
    fakes.fail_store_creation = 1;
    // With store creation failing, nothing is exported. `completed` is false, the exit status is
    // 1, and the error holds the factory's reason.
    auto state3 = listed.state();
    ExportResult none = export_pst(state3, rows, dir / "out", listed.path, rows.row_count(), setup);
    EXPECT_FALSE(none.completed);
    EXPECT_EQ(none.exit_status(), 1);
    EXPECT_NE(none.error.find("cannot create (test)"), std::string::npos);

    // A build without a store writer says so instead of asking for another program.
    auto state4 = listed.state();
    // Default-constructed Writers hold no store factory, and the export reports that as its error.
    ExportResult no_writer = export_pst(state4, rows, dir / "out", listed.path, rows.row_count(),
                                        LibraryExportSetup{*temp, library::Writers{}});
    EXPECT_FALSE(no_writer.completed);
    EXPECT_NE(no_writer.error.find("no store file writer"), std::string::npos);
}

TEST(ExportMsgRtf, NamesScratchStoreAndAttachmentFolders) {
    const fs::path dir = test::fresh_dir("export_msg_rtf_fake");
    const auto temp = test::private_temp(dir / "tmp");
    std::vector<std::string> texts = subjects(3);
    // The fixture with two attachments is added as row 3 after the three plain rows.
    for (const auto& f : test::mail_fixtures()) {
        if (f.name == "encoded_names")
            texts.push_back(f.eml); // row 3: two attachments
    }
    test::ListedStore listed(dir, "Inbox.dbx", texts);
    VectorRowSource rows(listed.list.rows);
    test::FakeWriters fakes;
    const LibraryExportSetup setup{*temp, fakes.writers()};
    fs::create_directories(*temp / "InfoTemp");
    std::ofstream(*temp / "InfoTemp" / "Tartmp.pst") << "left over";

    // MSG: rows 0 and 2 give files 00001 and 00003, with the space; the scratch store goes.
    fs::create_directories(dir / "msg");
    // File numbers are row+1, so rows 0 and 2 give 00001 and 00003. The MSG prefix ends in a
    // space.
    listed.check_only({0, 2});
    auto state = listed.state();
    ExportResult msg = export_msg(state, rows, dir / "msg", listed.path, rows.row_count(), setup);
    EXPECT_TRUE(msg.all_written()) << msg.summary_line();
    EXPECT_EQ(msg.output, dir / "msg");
    EXPECT_EQ(names_in(dir / "msg"),
              (std::vector<std::string>{"Recoverd_MSG_ 00001.msg", "Recoverd_MSG_ 00003.msg"}));
    // The fake MSG writer writes "MSG" and the subject, so file 00003 holds row 2's message S2.
    EXPECT_EQ(read_text(dir / "msg" / "Recoverd_MSG_ 00003.msg"), "MSG S2\n");
    EXPECT_EQ(fakes.stores.back()->path, *temp / "InfoTemp" / "Tartmp.pst");
    // Each message is in the scratch store only while it is converted, so none remains once the
    // export ends.
    EXPECT_TRUE(fakes.stores.back()->messages.empty())
        << "the scratch store holds no message between rows";
    EXPECT_TRUE(names_in(*temp / "InfoTemp").empty());

    // RTF: a file and its attachment folder share one number, the first free for both; a
    // message without attachments has no folder; the scratch store stays.
    fs::create_directories(dir / "rtf");
    // A file already holds 00004. Row 1 gives 00002, but row 3 cannot use 00004 and moves to
    // 00005, the first number free for both the file and its attachment folder.
    std::ofstream(dir / "rtf" / "Recoverd_RTF_00004.rtf") << "earlier";
    listed.check_only({1, 3});
    auto state2 = listed.state();
    ExportResult rtf = export_rtf(state2, rows, dir / "rtf", listed.path, rows.row_count(), setup);
    EXPECT_TRUE(rtf.all_written()) << rtf.summary_line();
    EXPECT_EQ(
        names_in(dir / "rtf"),
        (std::vector<std::string>{"Recoverd_RTF_00002.rtf", "Recoverd_RTF_00004.rtf",
                                  "Recoverd_RTF_00005.rtf", "Recoverd_RTF_00005_Attachment"}));
    // The fake RTF writer writes "RTF" and the subject of the fixture message.
    EXPECT_EQ(read_text(dir / "rtf" / "Recoverd_RTF_00005.rtf"), "RTF Documents\n");
    EXPECT_EQ(names_in(dir / "rtf" / "Recoverd_RTF_00005_Attachment"),
              (std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9.txt", "\xC3\xBC"
                                                                    "ber Plan.pdf"}));
    // Unlike the MSG export, the RTF export leaves the scratch store file in place.
    EXPECT_EQ(names_in(*temp / "InfoTemp"), (std::vector<std::string>{"Tartmp.pst"}));

    // No scratch store: nothing is written and the export says why.
    fakes.fail_store_creation = 1;
    // With no scratch store, nothing is written: the MSG folder still holds only the two files
    // from above.
    auto state3 = listed.state();
    ExportResult none = export_msg(state3, rows, dir / "msg", listed.path, rows.row_count(), setup);
    EXPECT_FALSE(none.completed);
    EXPECT_EQ(none.exit_status(), 1);
    EXPECT_EQ(names_in(dir / "msg").size(), 2u);
}

TEST(ExportRtf, RowsWithoutTextAreSkippedAndOthersGoOn) {
    const fs::path dir = test::fresh_dir("export_rtf_skip");
    const auto temp = test::private_temp(dir / "tmp");
    fs::create_directories(dir / "out");
    test::ListedStore listed(dir, "Inbox.dbx", subjects(3));
    // Row 1 names a message record that does not exist: no text, no file.
    listed.list.rows[1].item_data = 999;
    VectorRowSource rows(listed.list.rows);
    test::FakeWriters fakes;
    auto state = listed.state();
    ExportResult result = export_rtf(state, rows, dir / "out", listed.path, rows.row_count(),
                                     LibraryExportSetup{*temp, fakes.writers()});
    // Three rows with one skipped: two written, one problem at row 1. The remaining files keep
    // their row numbers, so 00002 is absent.
    EXPECT_EQ(result.written, 2u);
    EXPECT_EQ(result.skipped_count(), 1u);
    EXPECT_EQ(result.problems[0].row, 1u);
    EXPECT_EQ(names_in(dir / "out"),
              (std::vector<std::string>{"Recoverd_RTF_00001.rtf", "Recoverd_RTF_00003.rtf"}));
}

// Attachment names from a hostile message land inside the attachment folder, safe, each with
// its own bytes; a name given twice keeps both files.
TEST(ExportRtf, HostileAttachmentNamesStayInTheirFolder) {
    const fs::path dir = test::fresh_dir("export_rtf_hostile");
    const auto temp = test::private_temp(dir / "tmp");
    fs::create_directories(dir / "out");
    // Covers a parent reference, an absolute path, a name of only dots, control characters, a name
    // longer than 255 bytes, and one name used twice with different contents.
    const std::pair<std::string, std::string> attachments[] = {
        {"../evil.txt", "dot dot"},
        {"/etc/passwd", "absolute"},
        {"..", "only dots"},
        {"bell\x07tab\tname.txt", "controls"},
        {std::string(300, 'n') + ".pdf", "long"},
        {"same.txt", "first"},
        {"same.txt", "second"},
    };
    std::string eml = "From: a@example.org\r\nSubject: Hostile\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\nbody\r\n";
    // Each attachment becomes a base64 part whose file name is a quoted string.
    for (const auto& [name, data] : attachments) {
        std::string quoted;
        for (char c : name)
            quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        eml += "--b\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"" +
               quoted +
               "\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               test::base64_lines(data);
    }
    eml += "--b--\r\n";
    test::ListedStore listed(dir, "Inbox.dbx", {eml});
    VectorRowSource rows(listed.list.rows);
    test::FakeWriters fakes;
    auto state = listed.state();
    ExportResult result = export_rtf(state, rows, dir / "out", listed.path, rows.row_count(),
                                     LibraryExportSetup{*temp, fakes.writers()});
    ASSERT_TRUE(result.all_written()) << result.summary_line();
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"Recoverd_RTF_00001.rtf",
                                                               "Recoverd_RTF_00001_Attachment"}));
    // The test folder holds only its own three entries, so no attachment was written outside the
    // output folder.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"Inbox.dbx", "out", "tmp"}));

    const fs::path folder = dir / "out" / "Recoverd_RTF_00001_Attachment";
    const std::vector<std::string> names = names_in(folder);
    // One file per attachment, the duplicate included: seven names.
    ASSERT_EQ(names.size(), std::size(attachments));
    std::multiset<std::string> contents;
    for (const std::string& name : names) {
        // Each name must fit in 255 bytes and contain no slash, no "..", and no byte below 0x20.
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) {
            return c < 0x20;
        })) << name;
        // symlink_status does not follow links, so a symbolic link would fail this check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name)));
        contents.insert(read_text(folder / name));
    }
    // Every content appears exactly once, so no attachment overwrote another.
    for (const auto& [name, data] : attachments)
        EXPECT_EQ(contents.count(data), 1u) << data;
    EXPECT_EQ(read_text(folder / "same.txt"), "first");
    // The second same.txt gets " (2)" before its extension, and the first keeps its name.
    EXPECT_EQ(read_text(folder / "same (2).txt"), "second");
}

} // namespace
} // namespace quill
