/*
 * Tests the command line by calling run_cli in this process with captured streams, and checks its
 * exit status, standard output, standard error and the files it writes. The stores are built with
 * DbxWriter in fresh directories, some damaged on purpose, and run through the list, export,
 * folders and stores subcommands. The cases fix the exit statuses: 0 for success, 1 for a failed
 * file or output, 2 for a usage error, and 3 for an export that skipped some rows but wrote
 * others. They also fix the tab-separated and JSON listings, the names of the output folders and
 * files, and the refusal of unsuitable inputs and outputs before anything is written.
 */
#include "cli/cli.h"
#include "cli/cli_run.h"
#include "discovery/registry_fixtures.h"
#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "export/library/object_library.h"
#include "export/output_format.h"
#include "export/private_temp.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

using test::CliRun;

// Shorthand so each test passes only the arguments that come after the program name.
CliRun run(std::vector<std::string> args) {
    return test::run_cli_args(std::move(args));
}

// Builds a store of three messages that differ only in their number. The third is marked deleted,
// so Standard mode lists two rows while Advanced and Raw list three.
fs::path demo_store(const std::string& name) {
    DbxWriter writer;
    for (int i = 0; i < 3; ++i) {
        DbxStoreMessage m;
        // The header's Subject holds one undeclared 8-bit byte, and the index subject holds the
        // same text, so tests can check that both are read alike.
        m.text = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                 "@x.org>\r\nTo: r@x.org\r\nSubject: Caf\xE9 " + std::to_string(i) +
                 "\r\nDate: Tue, 15 Nov 2005 13:12:31 +0000\r\n\r\nBody\r\n";
        m.subject = "Caf\xE9 " + std::to_string(i);
        m.sender_name = "Sender";
        m.sender_address = "s@x.org";
        m.date_time = 116444736000000000ULL + 1132060351ULL * 10000000ULL;
        m.deleted = i == 2;
        writer.add_message(m);
    }
    fs::path path = test::fresh_dir(name) / "store.dbx";
    // EXPECT is used rather than ASSERT, because gtest's ASSERT cannot appear in a function that
    // returns a value. A failed write still fails the test.
    EXPECT_TRUE(writer.write(path, true).ok());
    return path;
}

// Each line holds, separated by tabs: the row, the status, a dash, the quoted sender, the subject
// as UTF-8 and the date. The deleted third message is not listed in the default mode.
TEST(Cli, ListPrintsOneTabSeparatedLinePerRow) {
    fs::path store = demo_store("cli-list");
    CliRun r = run({"list", store.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0\tExisting\t-\t\"Sender <s@x.org>\"\tCaf\xC3\xA9 0\tTue Nov 15 13:12:31 2005\n"
              "1\tExisting\t-\t\"Sender <s@x.org>\"\tCaf\xC3\xA9 1\tTue Nov 15 13:12:31 2005\n");
}

TEST(Cli, JsonNamesModeAndItemDataOfEachMode) {
    fs::path store = demo_store("cli-json");
    struct Case {
        std::vector<std::string> args;
        const char* mode;
        std::size_t rows;
    };
    // --recover selects the advanced mode, as the expected "mode" field shows.
    const Case cases[] = {{{"--mode", "standard"}, "standard", 2},
                          {{"--recover"}, "advanced", 3},
                          {{"--mode", "raw"}, "raw", 3}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"list", "--json", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(store.string());
        CliRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["mode"], c.mode);
        EXPECT_EQ(doc["file"], store.string());
        ASSERT_EQ(doc["rows"].size(), c.rows) << c.mode;
        EXPECT_EQ(doc["rows"][0]["row"], 0);
        // The same readable text in every mode: the index string and the header's undeclared
        // 8-bit byte are both read as Windows-1252.
        EXPECT_EQ(doc["rows"][0]["subject"], "Caf\xC3\xA9 0") << c.mode;
        // Rows are whole, and say so.
        for (const auto& row : doc["rows"]) {
            EXPECT_EQ(row["complete"], true) << c.mode;
        }
        // The first message is stored mail in every mode; the last, deleted, is listed as such
        // by the modes that find it.
        EXPECT_EQ(doc["rows"][0]["status"], "Existing") << c.mode;
        // Only the modes that list three rows reach the deleted third message.
        if (c.rows == 3) {
            EXPECT_EQ(doc["rows"][2]["status"], "Deleted") << c.mode;
        }
        // In Raw mode the item is a file offset past the start of the file. In the other modes it
        // is a number, and the second row's item is 1 in Standard and 2 in Advanced.
        if (std::string(c.mode) == "raw") {
            EXPECT_GT(doc["rows"][0]["item"].get<std::int64_t>(), 0x2000); // a file offset
        } else {
            EXPECT_EQ(doc["rows"][1]["item"], std::string(c.mode) == "advanced" ? 2 : 1);
        }
    }
}

// A message whose second block lost its text count: Standard saves its first block and says so
// in the JSON listing and in the export's summary, with the warning as before and status 0.
TEST(Cli, IncompleteRowsAreFlaggedInJsonAndCountedInTheSummary) {
    // Each body is 1500 bytes, long enough for the message to take more than one block, so
    // breaking the chain still leaves a first block to save.
    DbxWriter writer;
    for (int i = 0; i < 2; ++i) {
        DbxStoreMessage m;
        m.text = "From: a@x.org\r\nSubject: Message " + std::to_string(i) + "\r\n\r\n" +
                 std::string(1500, 'b') + "\r\n";
        m.subject = "Message " + std::to_string(i);
        writer.add_message(m);
    }
    test::DbxDamage damage;
    // Index 1 puts the broken chain in the second message.
    damage.broken_chain_message = 1;
    const fs::path store = test::fresh_dir("cli-incomplete") / "store.dbx";
    ASSERT_TRUE(test::write_damaged(writer, store, damage, true).ok());

    CliRun list = run({"list", "--json", "--quiet", store.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    const auto doc = nlohmann::json::parse(list.out);
    ASSERT_EQ(doc["rows"].size(), 2u);
    EXPECT_EQ(doc["rows"][0]["complete"], true);
    EXPECT_FALSE(doc["rows"][0].contains("incomplete_reason"));
    EXPECT_EQ(doc["rows"][1]["complete"], false);
    // rfind at position 0 tests that the reason starts with this text, whatever offset follows it.
    EXPECT_EQ(
        doc["rows"][1]["incomplete_reason"].get<std::string>().rfind("bad block size 0000", 0), 0u);
    // The listing also warns on standard error, and still exits with 0.
    EXPECT_NE(list.err.find("is corrupted (bad block size 0000 at offset"), std::string::npos)
        << list.err;

    const fs::path out = test::fresh_dir("cli-incomplete-out");
    CliRun save = run({"export", "--quiet", "--out", out.string(), store.string()});
    EXPECT_EQ(save.status, 0) << save.err;
    // The summary counts the incomplete row among those written and names it as incomplete.
    EXPECT_NE(save.err.find("wrote 2 of 2 messages; 1 of them incomplete"), std::string::npos)
        << save.err;
}

TEST(Cli, JsonRowsWrittenAsTheyComeFormOneIndentedDocument) {
    // Rows are written one by one as the listing makes them; the output must still be the
    // document a writer of the whole would make, with no row and with several.
    fs::path store = demo_store("cli-json-stream");
    // A file name with quotes, a backslash and 8-bit bytes makes the streamed JSON escape the
    // "file" field the way a whole-document serializer would.
    fs::path named = store.parent_path() / "a \"quoted\" \\ caf\xC3\xA9.dbx";
    fs::copy_file(store, named);
    // An empty store checks the streamed form with an empty "rows" array.
    const fs::path empty = store.parent_path() / "empty.dbx";
    ASSERT_TRUE(DbxWriter().write(empty, true).ok());
    struct Case {
        fs::path file;
        const char* mode;
        std::size_t rows;
    };
    const Case cases[] = {{named, "standard", 2},
                          {named, "advanced", 3},
                          {named, "raw", 3},
                          {empty, "standard", 0},
                          {empty, "raw", 0}};
    for (const Case& c : cases) {
        CliRun r = run({"list", "--json", "--quiet", "--mode", c.mode, c.file.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // ordered_json keeps the keys in the order they were read, so dumping with an indent of 2
        // gives back the exact text only if the streamed output matches a whole-document writer,
        // final newline included.
        auto doc = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(doc["file"], c.file.string());
        EXPECT_EQ(doc["rows"].size(), c.rows) << c.mode;
        EXPECT_EQ(r.out, doc.dump(2) + "\n") << c.mode;
    }
}

TEST(Cli, ExportWritesTheChosenRowsAndPrintsTheFolder) {
    fs::path store = demo_store("cli-export");
    fs::path out = test::fresh_dir("cli-export-out") / "new" / "dir";
    // File numbers are the row plus one, so row 1 becomes file 00002. The --out folder is created
    // together with its missing parents, and standard output names the format's folder inside it.
    CliRun r = run({"export", "--rows", "1", "--out", out.string(), store.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (out / "Recoverd_As_EML").string() + "\n");
    EXPECT_TRUE(fs::exists(out / "Recoverd_As_EML" / "Recoverd_EML_00002.eml"));
    EXPECT_FALSE(fs::exists(out / "Recoverd_As_EML" / "Recoverd_EML_00001.eml"));
}

// MSG, RTF and PST through the object library: the store's path or the output folder on
// standard output, the count line on standard error, and the exit status of the rows written.
TEST(Cli, LibraryFormatsPrintTheirOutputAndCountLine) {
    // The library formats need the store writer, so the whole test is skipped without it.
    if (!library::default_writers().store)
        GTEST_SKIP() << "this build has no store file writer";
    fs::path store = demo_store("cli-library");
    fs::path out = test::fresh_dir("cli-library-out");
    struct Case {
        const char* format;
        fs::path printed;
        fs::path file;
    };
    // PST prints the store file it wrote, while MSG and RTF print their folder; the expected file
    // names are matched exactly.
    const Case cases[] = {
        {"pst", out / "Recoverd_As_PST" / "STORE.PST", out / "Recoverd_As_PST" / "STORE.PST"},
        {"msg", out / "Recoverd_As_MSG", out / "Recoverd_As_MSG" / "Recoverd_MSG_ 00002.msg"},
        {"rtf", out / "Recoverd_As_RTF", out / "Recoverd_As_RTF" / "Recoverd_RTF_00002.rtf"},
    };
    for (const Case& c : cases) {
        CliRun r = run(
            {"export", "--format", c.format, "--rows", "1", "--out", out.string(), store.string()});
        EXPECT_EQ(r.status, 0) << c.format << ": " << r.err;
        EXPECT_EQ(r.out, c.printed.string() + "\n");
        EXPECT_NE(r.err.find("wrote 1 of 1 message"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_regular_file(c.file)) << c.file;
    }
    // A second PST export of the same file gets the next number.
    CliRun again = run({"export", "--format", "pst", "--out", out.string(), store.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, (out / "Recoverd_As_PST" / "00001STORE.PST").string() + "\n");
}

// The exports through temporary messages keep them in a private folder of the run and leave
// nothing behind in the temporary directory; a folder a crashed run left there goes too.
TEST(Cli, TemporaryFilesGoWithTheRun) {
    const fs::path source = demo_store("cli-temp");
    const fs::path out = test::fresh_dir("cli-temp-out");
    const fs::path tmp = test::fresh_dir("cli-temp-tmpdir");
    // Imitates a folder left by a crashed run: it has this user's private-folder prefix, a message
    // inside, owner-only permissions and a modification time one hour in the past.
    const fs::path crashed = tmp / (PrivateTempFolder::name_prefix(::getuid()) + "Cr4sh3");
    fs::create_directories(crashed / "InfoTemp");
    ::chmod(crashed.c_str(), 0700);
    test::write_file(crashed / "InfoTemp" / "0.eml", {'m'});
    fs::last_write_time(crashed, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // TMPDIR is pointed at a fresh directory, so the emptiness check sees only what this test
    // left. The old value is restored afterwards, or the variable removed if it was unset.
    const char* saved = std::getenv("TMPDIR");
    const std::string old_tmpdir = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    std::vector<std::vector<std::string>> exports = {{"export", "--format", "dbx", "--quiet",
                                                      "--store", (out / "Store").string(),
                                                      source.string()}};
    // The library formats are added only when their writer exists.
    if (library::default_writers().store) {
        for (const char* format : {"pst", "msg", "rtf"})
            exports.push_back(
                {"export", "--format", format, "--quiet", "--out", out.string(), source.string()});
    }
    for (const auto& args : exports) {
        CliRun r = run(args);
        EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
        // An empty directory after each export means that both the run's own folder and the stale
        // folder are gone.
        EXPECT_TRUE(fs::is_empty(tmp)) << args[2];
    }
    if (saved)
        ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(Cli, MboxExportWritesOneFileAndNeverOverwrites) {
    fs::path store = demo_store("cli-mbox");
    fs::path out = test::fresh_dir("cli-mbox-out");
    // Two exports of the same store: the first writes store.mbox, and the second writes store
    // (2).mbox rather than overwriting the first.
    for (const char* name : {"store.mbox", "store (2).mbox"}) {
        CliRun r = run({"export", "--format", "mbox", "--mode", "raw", "--quiet", "--out",
                        out.string(), store.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, (out / "Recoverd_As_MBOX" / name).string() + "\n");
        const auto bytes = test::read_file(out / "Recoverd_As_MBOX" / name);
        const std::string text(bytes.begin(), bytes.end());
        // Each file starts with the separator line built from the first message's sender address
        // and date.
        EXPECT_EQ(text.rfind("From s0@x.org Tue Nov 15 13:12:31 2005\n", 0), 0u)
            << text.substr(0, 60);
    }
}

TEST(Cli, ErrorsNameTheFileOrOptionWithTheirStatus) {
    fs::path store = demo_store("cli-errors");
    // A regular file stands where a folder is needed, so an output folder under it cannot be
    // created.
    fs::path blocker = test::fresh_dir("cli-errors-out") / "file";
    test::write_file(blocker, {1});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // A missing input and an output that cannot be made give status 1. An unknown option, a bad
    // mode, a missing subcommand and a row past the end of the three-message store are usage
    // errors with status 2. No case prints anything on standard output.
    const Case cases[] = {
        {{"list", "/nonexistent/x.dbx"}, 1, "/nonexistent/x.dbx"},
        {{"list", "--bogus", store.string()}, 2, "--bogus"},
        {{"list", "--mode", "fast", store.string()}, 2, "fast"},
        {{}, 2, "subcommand"},
        {{"export", "--rows", "7", "--out", blocker.parent_path().string(), store.string()},
         2,
         "row 7"},
        {{"export", "--out", (blocker / "sub").string(), store.string()}, 1, "Recoverd_As_EML"},
    };
    for (const Case& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, DbxExportFillsAStoreFolderThatFoldersLists) {
    const fs::path source = demo_store("cli-dbx");
    const fs::path store = source.parent_path() / "Store";
    const std::vector<std::string> save = {"export",  "--format",     "dbx",          "--quiet",
                                           "--store", store.string(), source.string()};
    CliRun first = run(save);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_FALSE(first.out.empty());
    // Standard output minus its trailing newline is the path of the store file written.
    const fs::path file = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(file.parent_path(), store);

    // The second save adds to the same subfolder.
    CliRun second = run(save);
    ASSERT_EQ(second.status, 0) << second.err;
    // The same path both times shows that the second save added to the first file rather than
    // making a new one.
    EXPECT_EQ(second.out, first.out);
    DbxFilePtr saved(dbx_open(file, 0, nullptr, dbx_console{nullptr, nullptr}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->info_count, 4u) << "two Standard rows, twice";

    CliRun folders = run({"folders", "--store", store.string()});
    ASSERT_EQ(folders.status, 0) << folders.err;
    // folders prints a number, a parent number, the folder path and the file name on each line.
    // The saved folder's parent number is Inbox's 2, and the folder is named after the source
    // path.
    EXPECT_NE(folders.out.find("2\t1\tLocal Folders/Inbox\tInbox.dbx\n"), std::string::npos);
    EXPECT_NE(folders.out.find("7\t2\tLocal Folders/Inbox/" + source.string() + "\t" +
                               file.filename().string() + "\n"),
              std::string::npos)
        << folders.out;

    struct Refused {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // A folder path the store lacks is refused with status 1, and an EML export without --out is a
    // usage error.
    const Refused refused[] = {
        {{"export", "--format", "dbx", "--quiet", "--store", store.string(), "--folder",
          "Local Folders/Nowhere", source.string()},
         1,
         "Local Folders/Nowhere"},
        {{"export", "--format", "eml", "--quiet", source.string()}, 2, "--out"},
    };
    for (const Refused& r : refused) {
        CliRun run_result = run(r.args);
        EXPECT_EQ(run_result.status, r.status);
        EXPECT_NE(run_result.err.find(r.says), std::string::npos) << run_result.err;
    }
}

// A Wine prefix with one identity whose store folder holds a store, a subfolder and a file
// name with a tab; only the given root is searched.
TEST(Cli, StoresPrintsIdentityAndStorePerLineAndAsJson) {
    const fs::path prefix = test::fresh_dir("cli-stores") / "prefix";
    const fs::path folder = prefix / "drive_c" / "Mail";
    test::touch(folder / "Inbox.DBX");
    test::touch(folder / "Odd\tname.dbx");
    // A directory whose name looks like a store is not listed as one.
    fs::create_directories(folder / "Old.dbx");
    // A registry file names identity {A}, its user name and a store root on drive C, which the
    // search maps into the prefix's drive_c.
    test::write_text(prefix / "user.reg",
                     "WINE REGISTRY Version 2\n"
                     "[Identities] 1\n\"Default User ID\"=\"{A}\"\n"
                     "[Identities\\\\{A}] 1\n\"Username\"=\"Main\"\n"
                     "[Identities\\\\{A}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1\n"
                     "\"Store Root\"=\"C:\\\\Mail\"\n");
    // canonical resolves any links in the fresh directory's path, because the listed paths are
    // compared in that resolved form.
    const fs::path drive_c = fs::canonical(prefix / "drive_c");

    CliRun r = run({"stores", "--only-roots", "--root", prefix.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The plain listing shows the tab in the file name as '?', so each line keeps two fields; the
    // JSON keeps the tab.
    EXPECT_EQ(r.out, "{A}\t" + (drive_c / "Mail" / "Inbox.DBX").string() + "\n{A}\t" +
                         (drive_c / "Mail" / "Odd?name.dbx").string() + "\n");

    r = run({"stores", "--only-roots", "--root", prefix.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["identities"].size(), 1u);
    const auto& identity = doc["identities"][0];
    EXPECT_EQ(identity["identity"], "{A}");
    EXPECT_EQ(identity["version"], "5.0");
    EXPECT_EQ(identity["store_root"], "C:\\Mail");
    EXPECT_EQ(identity["registry"], (prefix / "user.reg").string());
    EXPECT_EQ(identity["files"][1], (drive_c / "Mail" / "Odd\tname.dbx").string());

    // With --only-roots and no --root there is nothing to search, so the output is empty and the
    // status is 0.
    r = run({"stores", "--only-roots"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Builds a store with one message per subject. Entries of `texts` replace the generated text of
// the first messages, and an empty entry gives a message with no stored text.
fs::path store_of(const std::string& name, const std::vector<std::string>& subjects,
                  const std::vector<std::string>& texts = {}) {
    DbxWriter writer;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        DbxStoreMessage m;
        m.text = i < texts.size() ? texts[i]
                                  : "From: a@x.org\r\nSubject: " + subjects[i] + "\r\n\r\nBody\r\n";
        m.subject = subjects[i];
        m.sender_name = "Sender";
        m.sender_address = "s@x.org";
        writer.add_message(m);
    }
    fs::path path = test::fresh_dir(name) / "store.dbx";
    EXPECT_TRUE(writer.write(path, true).ok());
    return path;
}

// Returns the last line without its newline: a trailing '\n' is set aside first, and the newline
// before it marks the start. Example: "a\nb\n" gives end 3 and start 1, so "b"; text with no
// newline is returned whole.
std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n')
        --end;
    std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

TEST(Cli, RowsAreDecimalNumbersAndRangesOnly) {
    fs::path store = store_of("cli-rows", {"a", "b", "c", "d"});
    struct Case {
        const char* rows;
        int status;
        const char* err_part;     // for usage errors: the bad item, quoted
        std::vector<int> written; // file numbers written (row + 1)
    };
    // Accepted lists are decimal rows and low-high ranges joined by commas. Signs, hex, spaces,
    // empty items, open or reversed ranges and rows past the last one (3) are refused, and the
    // error quotes the bad item.
    const Case cases[] = {
        {"1", 0, "", {2}},         {"0-1,3", 0, "", {1, 2, 4}},
        {"2-2", 0, "", {3}},       {"", 2, "\"\"", {}},
        {"-1", 2, "\"-1\"", {}},   {"0x2", 2, "\"0x2\"", {}},
        {"1,,2", 2, "\"\"", {}},   {"3-", 2, "\"3-\"", {}},
        {"3-1", 2, "\"3-1\"", {}}, {"+1", 2, "\"+1\"", {}},
        {"1 ", 2, "\"1 \"", {}},   {"2-9", 2, "\"2-9\"", {}}, // past the last row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        fs::path out = test::fresh_dir("cli-rows-out");
        CliRun r =
            run({"export", "--quiet", "--rows", c.rows, "--out", out.string(), store.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find(std::string("--rows")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
            // A refused list writes nothing, checked by the absence of the first file.
            EXPECT_FALSE(fs::exists(out / "Recoverd_As_EML" / "Recoverd_EML_00001.eml"));
            continue;
        }
        std::size_t files = 0;
        for (int n : c.written) {
            char name[32];
            std::snprintf(name, sizeof name, "Recoverd_EML_%05d.eml", n);
            EXPECT_TRUE(fs::exists(out / "Recoverd_As_EML" / name)) << name;
            ++files;
        }
        // The folder holds exactly the expected files, so no other row was written.
        EXPECT_EQ(std::distance(fs::directory_iterator(out / "Recoverd_As_EML"),
                                fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(files));
    }
}

// A FIFO used to block the program for ever in open(); a device was read as a store.
TEST(Cli, OnlyRegularFilesThatCanBeReadAreOpened) {
    fs::path dir = test::fresh_dir("cli-not-regular");
    fs::path fifo = dir / "pipe.dbx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* err_part;
    };
    // A FIFO, a device and a directory are refused before any read, and a missing file is refused
    // with the system's message.
    std::vector<Case> cases = {
        {fifo.string(), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.string(), "not a regular file"},
        {(dir / "missing.dbx").string(), "No such file"},
    };
    // A file the system lists as regular but whose reads fail.
    if (fs::exists("/proc/self/mem"))
        cases.push_back({"/proc/self/mem", "cannot read"});
    for (const Case& c : cases) {
        for (const char* command : {"list", "export"}) {
            SCOPED_TRACE(c.path + " " + command);
            std::vector<std::string> args{command, "--quiet"};
            if (std::string(command) == "export")
                args.insert(args.end(), {"--out", (dir / "out").string()});
            args.push_back(c.path);
            CliRun r = run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
            // These inputs are refused as files that cannot be opened or read, never as files in
            // the wrong format.
            EXPECT_EQ(r.err.find("not a DBX message store"), std::string::npos) << r.err;
        }
    }
}

TEST(Cli, OutputThatCannotBeWrittenFails) {
    // On Linux, /dev/full can be opened but fails every write with "No space left on device".
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    fs::path store = demo_store("cli-full");
    fs::path out_dir = test::fresh_dir("cli-full-out");
    const std::vector<std::vector<std::string>> commands = {
        {"list", store.string()},
        {"list", "--json", store.string()},
        {"export", "--quiet", "--out", out_dir.string(), store.string()},
    };
    for (const auto& args : commands) {
        std::vector<std::string> full = args;
        full.insert(full.begin(), "quillomarent-cli");
        std::vector<const char*> argv;
        for (const auto& a : full)
            argv.push_back(a.c_str());
        // run_cli is called directly rather than through run_cli_args, so that standard output can
        // be /dev/full.
        std::FILE* out = std::fopen("/dev/full", "w");
        ASSERT_NE(out, nullptr);
        test::CapturedStream err;
        int status = run_cli(static_cast<int>(argv.size()), argv.data(), out, err.get());
        std::fclose(out);
        EXPECT_EQ(status, 1) << args[0];
        EXPECT_NE(err.text().find("cannot write to standard output: No space left on device"),
                  std::string::npos)
            << err.text();
    }
}

// Subjects holding escape sequences used to retitle and colour the terminal.
TEST(Cli, ControlCharactersFromMessagesNeverReachTheTerminal) {
    // The index subject (in the mail client's code page) for Standard rows; the header's
    // encoded word, which decodes to C1 controls as well, for Advanced rows.
    const std::string hostile = "\x1b]0;owned\x07\x1b[31mred\x7f\x01"
                                "end \"q\\\x1f";
    // The same kind of text as an encoded word in the header, which is what Advanced mode reads.
    const std::string text =
        "From: a@x.org\r\nSubject: =?utf-8?Q?=1B]0;owned=07=C2=9B2J=7F_=22q=5C=08=0C?=\r\n"
        "\r\nBody\r\n";
    fs::path store = store_of("cli-control", {hostile}, {text});
    // The UTF-8 form of U+FFFD, the replacement character that is shown on the terminal in place
    // of each control character.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* mode;
        std::string shown;   // on the terminal
        std::string subject; // in the JSON document, every byte kept
    };
    const Case cases[] = {
        {"standard", fffd + "]0;owned" + fffd + fffd + "[31mred" + fffd + fffd + "end \"q\\" + fffd,
         hostile},
        {"advanced", fffd + "]0;owned" + fffd + fffd + "2J" + fffd + " \"q\\" + fffd + fffd,
         "\x1b]0;owned\x07\xC2\x9B"
         "2J\x7f \"q\\\b\f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CliRun r = run({"list", "--quiet", "--mode", c.mode, store.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        // Every byte shown must be printable, a tab or a newline. No C0 control and no DEL may
        // appear, and no C1 control either, whose UTF-8 form is 0xC2 followed by a byte from 0x80
        // to 0x9F.
        for (std::size_t i = 0; i < r.out.size(); ++i) {
            const auto byte = static_cast<unsigned char>(r.out[i]);
            EXPECT_TRUE(byte >= 0x20 || byte == '\t' || byte == '\n') << "byte " << int(byte);
            EXPECT_NE(byte, 0x7F);
            if (byte == 0xC2 && i + 1 < r.out.size()) { // U+0080..U+009F
                EXPECT_GT(static_cast<unsigned char>(r.out[i + 1]), 0x9F);
            }
        }
        // JSON keeps the characters, escaped.
        CliRun json = run({"list", "--json", "--quiet", "--mode", c.mode, store.string()});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_NE(json.out.find("\\u001b]0;owned"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
        const auto doc = nlohmann::json::parse(json.out);
        EXPECT_EQ(doc["rows"][0]["subject"].get<std::string>(), c.subject);
    }
}

TEST(Cli, ExportEndsWithTheSummaryLineAndItsStatus) {
    const std::string message = "From: a@x.org\r\nSubject: S\r\n\r\nBody\r\n";
    fs::path whole = store_of("cli-summary-whole", {"a", "b"});
    // The middle message has empty text, so the store holds no text for it.
    fs::path one_empty = store_of("cli-summary-empty", {"a", "b", "c"}, {message, "", message});
    fs::path out = test::fresh_dir("cli-summary-out");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* last;
    };
    // The status is 0 when every chosen row was written, 3 when some were skipped and others
    // written, and 1 when none was written. The summary is always the last line of standard error.
    const Case cases[] = {
        {{"export", "--quiet", "--out", (out / "1").string(), whole.string()},
         0,
         "wrote 2 of 2 messages"},
        {{"export", "--quiet", "--rows", "1", "--out", (out / "2").string(), whole.string()},
         0,
         "wrote 1 of 1 message"},
        {{"export", "--quiet", "--out", (out / "3").string(), one_empty.string()},
         3,
         "wrote 2 of 3 messages; 1 skipped: the store holds no text for it"},
        {{"export", "--quiet", "--rows", "1", "--out", (out / "4").string(), one_empty.string()},
         1,
         "wrote 0 of 1 message; 1 skipped: the store holds no text for it"},
    };
    for (const Case& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(last_line(r.err), c.last) << r.err;
    }
}

// A file that is not a message store is refused in every mode, by list and by export, and
// nothing is made for it; an empty store is a store, and so is a store whose signature is
// damaged when a scan finds messages in it.
TEST(Cli, AFileThatIsNotAStoreIsRefused) {
    const fs::path dir = test::fresh_dir("cli-not-a-store");
    const fs::path text = dir / "passwd";
    const std::string lines = "root:x:0:0:root:/root:/bin/bash\nuser:x:1000:1000::/home/user:\n";
    test::write_file(text, std::vector<std::uint8_t>(lines.begin(), lines.end()));
    const fs::path nothing = dir / "nothing.dbx";
    test::write_file(nothing, {});
    const fs::path empty = dir / "empty.dbx";
    ASSERT_TRUE(DbxWriter().write(empty, true).ok());
    const fs::path damaged = demo_store("cli-not-a-store-damaged");
    {
        auto bytes = test::read_file(damaged);
        // Zeroing the first four bytes breaks the file's signature and leaves its messages in
        // place.
        std::fill(bytes.begin(), bytes.begin() + 4, 0);
        test::write_file(damaged, bytes);
    }
    struct Case {
        fs::path file;
        const char* mode;
        int status; // 0: a store
    };
    const Case cases[] = {
        {text, "standard", 1},
        {text, "advanced", 1},
        {text, "raw", 1},
        {nothing, "standard", 1},
        {nothing, "advanced", 1},
        {nothing, "raw", 1},
        {empty, "standard", 0},
        {empty, "advanced", 0},
        {empty, "raw", 0},
        // The scan of the damaged store finds its messages in Raw mode only.
        {damaged, "standard", 1},
        {damaged, "advanced", 1},
        {damaged, "raw", 0},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "out";
        const fs::path store_folder = dir / "Store";
        const std::vector<std::vector<std::string>> commands = {
            {"list", "--quiet", "--mode", c.mode, c.file.string()},
            {"export", "--quiet", "--mode", c.mode, "--out", out.string(), c.file.string()},
            {"export", "--quiet", "--mode", c.mode, "--format", "dbx", "--store",
             store_folder.string(), c.file.string()},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(c.file.filename().string() + " " + c.mode + " " + args[0] + " " +
                         args.back());
            // Both outputs are removed before each run, so their absence afterwards shows that a
            // refused run made nothing.
            fs::remove_all(out);
            fs::remove_all(store_folder);
            CliRun r = run(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            const bool refused =
                r.err.find("not an Outlook Express message store") != std::string::npos;
            EXPECT_EQ(refused, c.status != 0) << r.err;
            if (c.status != 0) {
                EXPECT_EQ(r.out, "");
                EXPECT_FALSE(fs::exists(out));
                EXPECT_FALSE(fs::exists(store_folder));
            }
        }
    }
}

// An output folder that is a symbolic link is refused for every format; nothing is written
// where it points.
TEST(Cli, AnOutputFolderThatIsALinkIsRefused) {
    const fs::path store = demo_store("cli-link");
    const fs::path dir = test::fresh_dir("cli-link-out");
    for (const char* format : {"eml", "msg", "rtf", "pst", "mbox"}) {
        SCOPED_TRACE(format);
        // Formats other than EML and MBOX need the store writer and are skipped without it.
        if (std::string(format) != "eml" && std::string(format) != "mbox" &&
            !library::default_writers().store)
            continue;
        const fs::path out = dir / format;
        const fs::path elsewhere = dir / (std::string(format) + "-elsewhere");
        fs::create_directories(out);
        fs::create_directories(elsewhere);
        const auto name = output_folder_name(*output_format_from_name(format));
        // The format's own folder inside --out is a link to another directory. The export must
        // fail and leave both the link and its target untouched.
        fs::create_directory_symlink(elsewhere, out / name);
        CliRun r =
            run({"export", "--quiet", "--format", format, "--out", out.string(), store.string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_symlink(out / name));
    }
}

TEST(Cli, FormatsWithoutAWriterAreRefusedBeforeAnythingIsWritten) {
    fs::path store = demo_store("cli-formats");
    fs::path out = test::fresh_dir("cli-formats-out");
    for (const char* format : {"msg", "rtf", "pst"}) {
        CliRun r = run({"export", "--format", format, "--out", out.string(), store.string()});
        // A format whose writer exists exports as usual and is not checked here.
        if (r.status == 0)
            continue; // the format's writer exists
        EXPECT_EQ(r.status, 1) << format;
        EXPECT_NE(r.err.find("not available"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << format;
    }
    CliRun r = run({"export", "--format", "doc", "--out", out.string(), store.string()});
    // An unknown format name is a usage error, with status 2.
    EXPECT_EQ(r.status, 2);
}

} // namespace
} // namespace quill
