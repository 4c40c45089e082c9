#include "cli/cli.h"
#include "engine/dbx_file.h"
#include "engine/dbx_writer.h"
#include "export/library/object_library.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quill {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int status = 0;
    std::string out, err;
};

CliRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "quillomarent-cli");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    test::CapturedStream out, err;
    CliRun result;
    result.status = run_cli(static_cast<int>(argv.size()), argv.data(), out.get(), err.get());
    result.out = out.text();
    result.err = err.text();
    return result;
}

fs::path demo_store(const std::string& name) {
    DbxWriter writer;
    for (int i = 0; i < 3; ++i) {
        DbxStoreMessage m;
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
    EXPECT_TRUE(writer.write(path, true).ok);
    return path;
}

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
        if (std::string(c.mode) == "raw") {
            EXPECT_EQ(doc["rows"][0]["status"], "Deleted");
            EXPECT_GT(doc["rows"][0]["item"].get<std::int64_t>(), 0x2000); // a file offset
        } else {
            EXPECT_EQ(doc["rows"][1]["item"], std::string(c.mode) == "advanced" ? 2 : 1);
        }
    }
}

TEST(Cli, JsonRowsWrittenAsTheyComeFormOneIndentedDocument) {
    // Rows are written one by one as the listing makes them; the output must still be the
    // document a writer of the whole would make, with no row and with several.
    fs::path store = demo_store("cli-json-stream");
    fs::path named = store.parent_path() / "a \"quoted\" \\ caf\xC3\xA9.dbx";
    fs::copy_file(store, named);
    fs::path not_a_store = store.parent_path() / "plain.txt";
    test::write_file(not_a_store, {'n', 'o', 'n', 'e'});
    struct Case {
        fs::path file;
        const char* mode;
        std::size_t rows;
    };
    const Case cases[] = {{named, "standard", 2},
                          {named, "advanced", 3},
                          {named, "raw", 3},
                          {not_a_store, "standard", 0},
                          {not_a_store, "raw", 0}};
    for (const Case& c : cases) {
        CliRun r = run({"list", "--json", "--quiet", "--mode", c.mode, c.file.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        auto doc = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(doc["file"], c.file.string());
        EXPECT_EQ(doc["rows"].size(), c.rows) << c.mode;
        EXPECT_EQ(r.out, doc.dump(2) + "\n") << c.mode;
    }
}

TEST(Cli, ExportWritesTheChosenRowsAndPrintsTheFolder) {
    fs::path store = demo_store("cli-export");
    fs::path out = test::fresh_dir("cli-export-out") / "new" / "dir";
    CliRun r = run({"export", "--rows", "1", "--out", out.string(), store.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (out / "Recoverd_As_EML").string() + "\n");
    EXPECT_TRUE(fs::exists(out / "Recoverd_As_EML" / "Recoverd_EML_00002.eml"));
    EXPECT_FALSE(fs::exists(out / "Recoverd_As_EML" / "Recoverd_EML_00001.eml"));
}

// MSG, RTF and PST through the object library: the store's path or the output folder on
// standard output, the count line on standard error, and the exit status of the rows written.
TEST(Cli, LibraryFormatsPrintTheirOutputAndCountLine) {
    if (!library::default_writers().store)
        GTEST_SKIP() << "this build has no store file writer";
    fs::path store = demo_store("cli-library");
    fs::path out = test::fresh_dir("cli-library-out");
    struct Case {
        const char* format;
        fs::path printed;
        fs::path file;
    };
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

TEST(Cli, MboxExportWritesOneFileAndNeverOverwrites) {
    fs::path store = demo_store("cli-mbox");
    fs::path out = test::fresh_dir("cli-mbox-out");
    for (const char* name : {"store.mbox", "store (2).mbox"}) {
        CliRun r = run({"export", "--format", "mbox", "--mode", "raw", "--quiet", "--out",
                        out.string(), store.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, (out / "Recoverd_As_MBOX" / name).string() + "\n");
        const auto bytes = test::read_file(out / "Recoverd_As_MBOX" / name);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.rfind("From s0@x.org Tue Nov 15 13:12:31 2005\n", 0), 0u)
            << text.substr(0, 60);
    }
}

TEST(Cli, ErrorsNameTheFileOrOptionWithTheirStatus) {
    fs::path store = demo_store("cli-errors");
    fs::path blocker = test::fresh_dir("cli-errors-out") / "file";
    test::write_file(blocker, {1});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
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
    const fs::path file = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(file.parent_path(), store);

    // The second save adds to the same subfolder.
    CliRun second = run(save);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    DbxFilePtr saved(dbx_open(file, 0, nullptr, dbx_console{nullptr, nullptr}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->info_count, 4u) << "two Standard rows, twice";

    CliRun folders = run({"folders", "--store", store.string()});
    ASSERT_EQ(folders.status, 0) << folders.err;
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

} // namespace
} // namespace quill
