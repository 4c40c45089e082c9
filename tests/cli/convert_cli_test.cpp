// The convert command: the report on standard output with --json, a line per folder on standard
// error, and the exit statuses of the exports (3 when a folder's messages were not all written).

#include "cli/cli.h"
#include "cli/cli_run.h"
#include "engine/dbx_writer.h"
#include "export/store_namespace.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

using test::CliRun;

CliRun run(std::vector<std::string> args) {
    return test::run_cli_args(std::move(args));
}

// A Store Root with the default folders and three messages in Inbox.
fs::path store_root(const fs::path& dir) {
    const fs::path root = dir / "root";
    StoreNamespace ns(root);
    EXPECT_TRUE(ns.initialize());
    EXPECT_TRUE(test::succeeded(ns.create_folder(2, "Work")));
    DbxWriter inbox("Inbox");
    for (int i = 0; i < 3; ++i) {
        DbxStoreMessage m;
        m.text = "From: s@x.org\r\nSubject: Note " + std::to_string(i) + "\r\n\r\nBody\r\n";
        m.subject = "Note " + std::to_string(i);
        inbox.add_message(m);
    }
    EXPECT_TRUE(inbox.write(root / "Inbox.dbx", true).ok());
    return root;
}

TEST(CliConvert, JsonReportAndExitStatuses) {
    const fs::path dir = test::fresh_dir("cli-convert");
    const fs::path root = store_root(dir);

    const CliRun whole = run({"convert", "--root", root.string(), "--format", "eml", "--out",
                              (dir / "out").string(), "--json", "--quiet"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    const auto report = nlohmann::json::parse(whole.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << whole.out;
    EXPECT_EQ(report["saved"], 3);
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_EQ(report["folders"][0]["path"], "Inbox");
    EXPECT_EQ(report["folders"][0]["mode"], "standard");
    EXPECT_TRUE(fs::is_directory(dir / "out" / "Recoverd_Store_As_EML" / "EML" / "Inbox" / "Work"));
    EXPECT_EQ(whole.err.substr(whole.err.rfind("wrote")), "wrote 3 of 3 messages in 6 folders\n");

    // A folder whose file is a FIFO is not read: the others are written, and the status says
    // that not all was.
    fs::remove(root / "Work.dbx");
    ASSERT_EQ(::mkfifo((root / "Work.dbx").c_str(), 0600), 0);
    const CliRun partial = run(
        {"convert", "--root", root.string(), "--format", "mbox", "--out", (dir / "out").string()});
    EXPECT_EQ(partial.status, 3) << partial.err;
    EXPECT_NE(partial.err.find("[1/6] Inbox: 3 of 3 saved (standard)"), std::string::npos)
        << partial.err;
    EXPECT_NE(partial.err.find("[2/6] Inbox/Work: not read; 'Work.dbx' is not read: a FIFO"),
              std::string::npos)
        << partial.err;
    EXPECT_EQ(partial.err.substr(partial.err.rfind("wrote")),
              "wrote 3 of 3 messages in 6 folders; 1 folder failed\n");
    EXPECT_EQ(partial.out, (dir / "out" / "Recoverd_Store_As_MBOX" / "Mail").string() + "\n");

    const CliRun missing = run({"convert", "--root", (dir / "none").string(), "--format", "pst",
                                "--out", (dir / "out").string(), "--json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(nlohmann::json::parse(missing.out)["completed"], false);

    EXPECT_EQ(run({"convert", "--root", root.string(), "--format", "eml", "--out",
                   (dir / "out").string(), "--mode", "fast"})
                  .status,
              2);
}

} // namespace
} // namespace quill
