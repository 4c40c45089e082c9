// A whole Store Root converted in one go: the folder tree Folders.dbx gives (and the files it
// does not name), each folder recovered in its mode, written as one PST, an mbox tree, a
// Maildir++ tree or EML folders, read back by independent readers and compared with the
// single-file exports of the same folders; and hostile folder lists that must not send a file
// outside the output folder nor hang.

#include "engine/dbx_folder_list.h"
#include "engine/dbx_store_edit.h"
#include "engine/dbx_writer.h"
#include "export/eml_writer.h"
#include "export/safe_name.h"
#include "export/store_convert.h"
#include "export/store_namespace.h"
#include "recovery/listing.h"
#include "support/dbx_damage.h"
#include "support/result_check.h"
#include "support/run_program.h"
#include "support/test_support.h"

#include <atomic>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quill {
namespace {

namespace fs = std::filesystem;

// Builds one complete RFC 822 message whose sender varies with `n`. The body is padded until it
// reaches 900 + 37·n bytes, so each message has a different length; n = 1 gives at least 937 bytes
// and n = 14 at least 1418.
std::string mail(const std::string& subject, int n) {
    std::string text = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                       "@example.org>\r\nTo: reader@example.org\r\nSubject: " + subject +
                       "\r\nDate: Tue, 15 Nov 2005 08:12:31 -0500\r\n\r\n";
    // A line an mbox file must escape, and enough text for more than one block.
    text += "From the desk of " + subject + "\r\n>From quoted\r\n";
    // The loop tests the total text size, headers included, so the number of body lines is
    // whatever it takes to pass the threshold.
    for (int line = 0; text.size() < 900 + static_cast<std::size_t>(n) * 37; ++line)
        text += subject + " line " + std::to_string(line) + " of the body\r\n";
    return text;
}

// A store entry with its raw text and subject. `deleted` marks the mail the deleted-row tests
// expect the Advanced listing to report as deleted.
DbxStoreMessage stored(const std::string& subject, int n, bool deleted = false) {
    DbxStoreMessage m;
    m.text = mail(subject, n);
    m.subject = subject;
    m.deleted = deleted;
    return m;
}

// Messages are taken by value and moved into the writer, which is named after the folder.
DbxWriter store_of(const std::string& name, std::vector<DbxStoreMessage> messages) {
    DbxWriter writer(name);
    for (auto& m : messages)
        writer.add_message(std::move(m));
    return writer;
}

// One folder of the fixture: its path in the output, its file and how a single export of it
// is made.
struct FolderExpectation {
    // Slash-separated path relative to the conversion's output, as the report names folders and
    // the readback script compares them.
    std::string path;
    std::string file; // empty: a container
    // The mode Auto is expected to choose, and the mode the reference export lists and exports
    // with.
    int mode = RECOVERY_MODE_STANDARD;
    bool deleted_rows = false; // the "Recovered deleted" folder: the Advanced listing's deleted
};

// A Store Root as a mail client leaves one: the default folders, Inbox/Work/Deep nested, a
// folder of its own at the top, a truncated folder file, a folder with deleted mail and a store
// file that Folders.dbx does not name.
struct StoreRoot {
    // `dir` is the fresh test directory; `root` is the "Store Root" inside it, which is what the
    // conversion reads.
    fs::path dir, root;
    std::vector<FolderExpectation> folders;

    // Going by the expected paths below, parent id 2 is Inbox and parent id 1 is the top level. So
    // Work lands under Inbox, Deep under Work, and Projects at the top.
    explicit StoreRoot(const std::string& name) {
        dir = test::fresh_dir(name);
        root = dir / "Store Root";
        StoreNamespace ns(root);
        EXPECT_TRUE(test::succeeded(ns.initialize()));
        const auto work = ns.create_folder(2, "Work");
        EXPECT_TRUE(test::succeeded(work));
        const auto deep = ns.create_folder(*work, "Deep");
        EXPECT_TRUE(test::succeeded(deep));
        const auto projects = ns.create_folder(1, "Projects");
        EXPECT_TRUE(test::succeeded(projects));
        // The namespace picks the store file names for created folders, so the stores must be
        // written under exactly those names to be found through Folders.dbx.
        const std::string work_file = ns.find(*work)->file_name;
        const std::string deep_file = ns.find(*deep)->file_name;
        const std::string projects_file = ns.find(*projects)->file_name;

        write(store_of("Inbox",
                       {stored("Inbox one", 1), stored("Inbox two", 2), stored("Inbox three", 3)}),
              "Inbox.dbx");
        write(store_of("Work", {stored("Work one", 4), stored("Work two", 5)}), work_file);
        // Two of Deep's four messages are deleted: the report must show 2 saved and 2 deleted, and
        // its "Recovered deleted" folder must hold 2.
        write(store_of("Deep", {stored("Deep kept", 6), stored("Deep gone", 7, true),
                                stored("Deep kept too", 8), stored("Deep gone too", 9, true)}),
              deep_file);
        // Cut inside its last message: reading it reports damage, so Auto takes Advanced.
        const DbxWriter projects_store =
            store_of("Projects", {stored("Project one", 10), stored("Project two", 11),
                                  stored("Project three", 12)});
        test::DbxDamage cut;
        // The cut offset is taken from the writer's own layout, so it lands 200 bytes past the
        // start of the third message's last block, whatever that message's size.
        cut.truncate_to = projects_store.layout()->messages[2].blocks.back() + 200;
        EXPECT_TRUE(test::write_damaged(projects_store, root / projects_file, cut, true).ok());
        // Extra.dbx gets no Folders.dbx record, so it is found only as a stray file and reported
        // as not listed.
        write(store_of("Extra", {stored("Extra one", 13), stored("Extra two", 14)}), "Extra.dbx");

        // Order matters: later code reads `folders[8]` as the Projects entry. Deep appears twice,
        // once for kept mail and once for its deleted mail.
        folders = {
            {"Inbox", "Inbox.dbx"},
            {"Inbox/Work", work_file},
            {"Inbox/Work/Deep", deep_file},
            {"Inbox/Work/Deep/Recovered deleted", deep_file, RECOVERY_MODE_ADVANCED, true},
            {"Outbox", "Outbox.dbx"},
            {"Sent Items", "Sent Items.dbx"},
            {"Deleted Items", "Deleted Items.dbx"},
            {"Drafts", "Drafts.dbx"},
            {"Projects", projects_file, RECOVERY_MODE_ADVANCED},
            {"Extra", "Extra.dbx"},
        };
    }

    // A failed write is recorded as an expectation failure rather than aborting, so the
    // constructor still finishes building the rest of the fixture.
    void write(const DbxWriter& writer, const std::string& file) const {
        const Status written = writer.write(root / file, true);
        EXPECT_TRUE(written.ok()) << written.error().detail;
    }

    // The single-file EML exports of every folder, in a tree of the output's paths.
    fs::path reference() const {
        // For each folder, the listing runs in its expected mode and the chosen rows are exported
        // as EML into a directory matching the output path. This tree is the standard the
        // converted output must match.
        const fs::path ref = dir / "reference";
        fs::create_directories(ref);
        for (const FolderExpectation& f : folders) {
            const fs::path out = ref / f.path;
            fs::create_directories(out);
            CollectingList list;
            DbxFilePtr store;
            std::atomic<bool> running{true};
            // The same `store` variable is later passed to the export via `store.get()`, so the
            // listing and the export share it.
            ListingContext context{running, list, nullptr, store, dbx_console{nullptr, nullptr}};
            run_listing(context, f.mode, root / f.file);
            // Mail the store holds goes into the folder, deleted mail into its subfolder.
            for (message_row& row : list.rows)
                row.checked = (row.status == ROW_STATUS_DELETED) == f.deleted_rows;
            // The flag is reset before the export, so the export starts running whatever state the
            // listing left it in.
            running = true;
            ExportState state{running, store.get(), f.mode, nullptr};
            VectorRowSource rows(list.rows);
            // The export takes every row the listing produced; only the rows marked checked above
            // are meant to be written.
            export_eml(state, rows, out, root / f.file, rows.row_count());
        }
        return ref;
    }
};

// Runs the Python readback script for one output kind. Exit status 0 means the tree it read
// matched the reference tree; otherwise its output and errors are shown.
void expect_tree_reads_back(const std::string& kind, const fs::path& tree, const fs::path& ref) {
    const auto run =
        test::run_program({"python3", std::string(QUILL_TESTS_DIR) + "/export/tree_readback.py",
                           kind, tree.string(), ref.string()},
                          tree.parent_path());
    EXPECT_EQ(run.status, 0) << kind << ": " << run.output << run.errors;
}

// Linear search by output path; returns nullptr when no folder has that path.
const ConvertFolderReport* folder_named(const ConvertReport& report, const std::string& path) {
    for (const ConvertFolderReport& f : report.folders) {
        if (f.path == path)
            return &f;
    }
    return nullptr;
}

// The same Store Root is converted four times into one destination; each run must create its own
// output folder there.
TEST(StoreConvert, EveryFormatKeepsTheTreeAndMatchesTheSingleFileExports) {
    const StoreRoot store("convert-formats");
    const fs::path ref = store.reference();
    for (ConvertFormat format :
         {ConvertFormat::Eml, ConvertFormat::Mbox, ConvertFormat::Maildir, ConvertFormat::Pst}) {
        SCOPED_TRACE(convert_format_name(format));
        ConvertOptions options;
        options.root = store.root;
        options.destination = store.dir / "out";
        options.format = format;
        // This option adds the "Recovered deleted" folders, so 10 folders are expected here, not
        // the 9 of the modes test.
        options.include_deleted = true;
        std::atomic<bool> running{true};
        const ConvertReport report = convert_store_root(options, running);
        ASSERT_TRUE(report.completed) << report.error;
        EXPECT_EQ(report.exit_status(), 0) << report.summary_line();
        EXPECT_TRUE(report.folder_list_problem.empty());

        // The modes Auto chose, the damage and the deleted mail, folder by folder.
        ASSERT_EQ(report.folders.size(), store.folders.size());
        for (const FolderExpectation& f : store.folders) {
            const ConvertFolderReport* r = folder_named(report, f.path);
            ASSERT_TRUE(r) << f.path;
            EXPECT_EQ(r->mode, f.mode == RECOVERY_MODE_ADVANCED ? "advanced" : "standard")
                << f.path;
            EXPECT_TRUE(r->error.empty()) << f.path << ": " << r->error;
            EXPECT_EQ(r->not_written, 0u) << f.path;
        }
        // Projects was truncated, so its reading reports damage; Inbox is whole and reports none.
        EXPECT_GT(folder_named(report, "Projects")->damage, 0u);
        EXPECT_EQ(folder_named(report, "Inbox")->damage, 0u);
        EXPECT_EQ(folder_named(report, "Inbox/Work/Deep")->deleted, 2u);
        EXPECT_EQ(folder_named(report, "Inbox/Work/Deep")->saved, 2u);
        EXPECT_EQ(folder_named(report, "Inbox/Work/Deep/Recovered deleted")->saved, 2u);
        // Extra.dbx is present on disk but has no Folders.dbx record.
        EXPECT_FALSE(folder_named(report, "Extra")->listed);
        // 14 = Inbox 3 + Work 2 + Deep 2 + Recovered deleted 2 + Projects 3 + Extra 2; the default
        // folders add nothing.
        EXPECT_EQ(report.saved(), 14u);

        switch (format) {
        case ConvertFormat::Eml:
            expect_tree_reads_back("eml", report.output, ref);
            break;
        case ConvertFormat::Mbox:
            expect_tree_reads_back("mbox", report.output, ref);
            // Mbox output nests a folder's children in a sibling directory with the ".sbd" suffix.
            EXPECT_TRUE(fs::is_directory(report.output / "Inbox.sbd" / "Work.sbd"));
            break;
        case ConvertFormat::Maildir:
            expect_tree_reads_back("maildir", report.output, ref);
            // Maildir++ flattens levels into dot-joined names. Each subfolder has a maildirfolder
            // marker and its own cur/new/tmp directories.
            EXPECT_TRUE(fs::is_regular_file(report.output / ".Inbox.Work" / "maildirfolder"));
            for (const char* sub : {"cur", "new", "tmp"})
                EXPECT_TRUE(fs::is_directory(report.output / ".Inbox.Work.Deep" / sub));
            break;
        case ConvertFormat::Pst: {
            const fs::path read = store.dir / "readpst";
            fs::remove_all(read);
            fs::create_directories(read);
            const auto rp = test::run_program(
                {"readpst", "-q", "-r", "-D", "-o", read.string(), report.output.string()}, read);
            ASSERT_EQ(rp.status, 0) << rp.errors;
            // readpst writes the store's folders below a folder named after the store.
            fs::path top;
            // The loop keeps the last entry seen; readpst is expected to produce a single top
            // folder here, so this is that folder.
            for (const auto& entry : fs::directory_iterator(read))
                top = entry.path();
            expect_tree_reads_back("readpst", top, ref);
            break;
        }
        }

        // The report beside the output: the JSON reads back, the page draws without a script.
        const auto json = nlohmann::json::parse(
            test::read_file(report.folder / CONVERT_REPORT_JSON), nullptr, false);
        // Parsing is called with exceptions off, so malformed JSON yields a discarded value
        // instead of throwing.
        ASSERT_FALSE(json.is_discarded());
        EXPECT_EQ(json["folders"].size(), store.folders.size());
        EXPECT_EQ(json["saved"], 14);
        const auto html_bytes = test::read_file(report.folder / CONVERT_REPORT_HTML);
        const std::string html(html_bytes.begin(), html_bytes.end());
        EXPECT_NE(html.find("<svg"), std::string::npos);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        // No address but the SVG namespace's: nothing is loaded.
        EXPECT_EQ(html.find("://"), html.find("http://www.w3.org/2000/svg") + 4);
        EXPECT_EQ(html.find("://", html.find("://") + 1), std::string::npos);
    }
    // Four conversions, four folders of their own: nothing was written over.
    std::set<std::string> made;
    // Only the destination's immediate entries are collected, one per conversion.
    for (const auto& entry : fs::directory_iterator(store.dir / "out"))
        made.insert(entry.path().filename().string());
    EXPECT_EQ(made, (std::set<std::string>{"Recoverd_Store_As_EML", "Recoverd_Store_As_MBOX",
                                           "Recoverd_Store_As_MAILDIR", "Recoverd_Store_As_PST"}));
}

// With Folders.dbx removed, every store file is converted at the top level and named after its
// file. None of them is reported as listed.
TEST(StoreConvert, ModesAndAMissingFolderListTakeEveryFileAtTheTop) {
    const StoreRoot store("convert-modes");
    fs::remove(store.root / "Folders.dbx");
    struct Case {
        ConvertMode mode;
        const char* damaged_mode; // of the truncated file
        const char* whole_mode;
    };
    // Auto picks Advanced only for the damaged file; each forced mode applies to every file, the
    // whole ones included.
    for (const Case& c : {Case{ConvertMode::Auto, "advanced", "standard"},
                          Case{ConvertMode::Standard, "standard", "standard"},
                          Case{ConvertMode::Advanced, "advanced", "advanced"},
                          Case{ConvertMode::Raw, "raw", "raw"}}) {
        SCOPED_TRACE(convert_mode_name(c.mode));
        ConvertOptions options;
        options.root = store.root;
        options.destination = store.dir / ("out-" + std::string(convert_mode_name(c.mode)));
        options.format = ConvertFormat::Eml;
        options.mode = c.mode;
        std::atomic<bool> running{true};
        const ConvertReport report = convert_store_root(options, running);
        EXPECT_FALSE(report.folder_list_problem.empty());
        // Every store file at the top, named after its file; no "Recovered deleted" without
        // the option.
        std::set<std::string> paths;
        for (const ConvertFolderReport& f : report.folders) {
            paths.insert(f.path);
            EXPECT_FALSE(f.listed);
        }
        // 9 store files: Inbox, Work, Deep, Projects, Extra and the four defaults. There is no
        // "Recovered deleted" folder because `include_deleted` is left at its default here.
        EXPECT_EQ(paths.size(), 9u);
        EXPECT_TRUE(paths.count("Inbox") && paths.count("Extra") && paths.count("Sent Items"));
        // Entry 8 is Projects; dropping the 4 characters of ".dbx" gives the top-level name it
        // receives without a folder list.
        const std::string projects =
            store.folders[8].file.substr(0, store.folders[8].file.size() - 4);
        ASSERT_TRUE(folder_named(report, projects));
        EXPECT_EQ(folder_named(report, projects)->mode, c.damaged_mode);
        EXPECT_EQ(folder_named(report, "Inbox")->mode, c.whole_mode);
        // Inbox's three whole messages are saved in every mode.
        EXPECT_EQ(folder_named(report, "Inbox")->saved, 3u);
    }

    // A Folders.dbx that does not read back is left as it is, and the files go to the top.
    const std::vector<std::uint8_t> garbage(3000, 0x5A);
    // A file of repeated bytes that does not parse as a folder list; the conversion must fall back
    // to treating every file as top-level.
    test::write_file(store.root / "Folders.dbx", garbage);
    ConvertOptions options;
    options.root = store.root;
    options.destination = store.dir / "out-damaged-list";
    std::atomic<bool> running{true};
    const ConvertReport report = convert_store_root(options, running);
    EXPECT_FALSE(report.folder_list_problem.empty());
    EXPECT_EQ(report.folders.size(), 9u);
    // The unreadable folder list must be left byte for byte as it was, not repaired or replaced.
    EXPECT_EQ(test::read_file(store.root / "Folders.dbx"), garbage);
}

// The observer clears the running flag as soon as the first folder finishes. The conversion must
// then stop before the second folder, report a stop with exit status 3, and still write its HTML
// report.
TEST(StoreConvert, ACancelStopsBetweenFoldersAndSaysSo) {
    const StoreRoot store("convert-cancel");
    struct StopAfterFirst final : ConvertObserver {
        std::atomic<bool>* running = nullptr;
        std::size_t finished = 0;
        void folder_finished(const ConvertFolderReport&) override {
            // The pre-increment makes this true only on the first call, so later callbacks change
            // nothing.
            if (++finished == 1)
                running->store(false);
        }
    } observer;
    ConvertOptions options;
    options.root = store.root;
    options.destination = store.dir / "out";
    options.format = ConvertFormat::Mbox;
    std::atomic<bool> running{true};
    observer.running = &running;
    const ConvertReport report = convert_store_root(options, running, &observer);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.folders.size(), 1u);
    EXPECT_EQ(report.exit_status(), 3);
    EXPECT_TRUE(fs::exists(report.folder / CONVERT_REPORT_HTML));
}

// ---- Hostile folder lists ----------------------------------------------------------------------

// Every path below `dir` but for those in its folder "out", links not followed.
std::set<std::string> tree_of(const fs::path& dir) {
    // Paths are relative to `dir`. The iterator's default options do not follow directory
    // symlinks, so a link planted in the tree is listed but not entered.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().lexically_relative(dir).string();
        // The "out" entry itself is left out, and recursion into it is disabled, so none of its
        // contents are listed either.
        if (path == "out")
            it.disable_recursion_pending();
        else
            paths.insert(path);
    }
    return paths;
}

TEST(StoreConvert, HostileFolderListsWriteNothingOutsideTheOutputAndEnd) {
    // A record with an empty file name is a container folder with no store of its own.
    auto record = [](std::uint32_t id, std::uint32_t parent, std::string name,
                     std::string file = {}) {
        DbxFolderRecord r;
        r.id = id;
        r.parent_id = parent;
        r.name = std::move(name);
        r.file_name = std::move(file);
        return r;
    };
    struct Case {
        const char* what;
        std::function<std::vector<DbxFolderRecord>(const fs::path& dir)> records;
        // The fewest folders the report must still contain for this case; 0 for the parent loop,
        // since no folder in it reaches the top.
        std::size_t min_folders; // folders the conversion must still make
        // The formats written; the tree formats all, but for ten thousand folders, whose
        // folders cost the file system time to make and remove, one.
        std::vector<ConvertFormat> formats = {ConvertFormat::Eml, ConvertFormat::Mbox,
                                              ConvertFormat::Maildir};
    };
    const std::vector<Case> cases = {
        {"names that are paths",
         [&](const fs::path& dir) {
             // Each name tries to leave the output or to collide with another. "x.sbd" matches the
             // directory mbox makes for "x"'s children, and "x"/"X" collide on a case-insensitive
             // file system. Record 55 sits at the top level (parent 1) with an absolute path into
             // the test directory.
             return std::vector<DbxFolderRecord>{record(50, 2, "../../escape", "Inbox.dbx"),
                                                 record(51, 2, "/tmp/absolute"),
                                                 record(52, 2, ".."),
                                                 record(53, 2, "."),
                                                 record(54, 2, "a\\b\\..\\c"),
                                                 record(55, 1, (dir / "victim").string()),
                                                 record(56, 2, "x.sbd"),
                                                 record(57, 2, "x"),
                                                 record(58, 2, "X"),
                                                 record(59, 2, ".hidden.name")};
         },
         10},
        {"control characters and markup",
         [&](const fs::path&) {
             return std::vector<DbxFolderRecord>{record(50, 2, "In\nbox\x01\x7f"),
                                                 record(51, 2, "<script>alert(1)</script>"),
                                                 record(52, 2, std::string(400, 'n'))};
         },
         3},
        {"files that are not files of the root",
         [&](const fs::path& dir) {
             // Store files named by absolute path, by a path that climbs out of the root, and by a
             // case-changed spelling of Inbox.dbx. The victim's message must never reach the
             // output.
             return std::vector<DbxFolderRecord>{
                 record(50, 2, "Abs", (dir / "outside" / "victim.dbx").string()),
                 record(51, 2, "Up", "../outside/victim.dbx"), record(52, 2, "Twice", "INBOX.dbx")};
         },
         3},
        {"parents in a loop",
         [&](const fs::path&) {
             // 50 and 51 each name the other as parent, so neither reaches the top; the conversion
             // must still end.
             return std::vector<DbxFolderRecord>{record(50, 51, "Loop"), record(51, 50, "Back")};
         },
         0},
        {"a chain 5,000 deep",
         [&](const fs::path&) {
             std::vector<DbxFolderRecord> chain;
             for (std::uint32_t i = 0; i < 5000; ++i)
                 chain.push_back(record(100 + i, i == 0 ? 2 : 99 + i, std::string(100, 'd')));
             return chain;
         },
         STORE_FOLDER_MAX_DEPTH - 2},
        {"10,000 folders of one name",
         [&](const fs::path&) {
             std::vector<DbxFolderRecord> many;
             // All 10,000 folders are siblings under Inbox with the same name, so nearly all of
             // them need a numbered name.
             for (std::uint32_t i = 0; i < 10000; ++i)
                 many.push_back(record(100 + i, 2, "same"));
             return many;
         },
         10000,
         {ConvertFormat::Mbox}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = test::fresh_dir("convert-hostile");
        const fs::path root = dir / "root";
        {
            // The namespace lives only inside this block, so it is gone before Folders.dbx is
            // reopened for editing below.
            StoreNamespace ns(root);
            ASSERT_TRUE(ns.initialize());
            ASSERT_TRUE(test::succeeded(ns.create_folder(2, "Kept")));
        }
        ASSERT_TRUE(
            store_of("Inbox", {stored("Inbox one", 1)}).write(root / "Inbox.dbx", true).ok());
        fs::create_directories(dir / "outside");
        // The victim store lies outside the root, where the hostile file records try to reach it.
        ASSERT_TRUE(
            store_of("Victim", {stored("Victim", 2)}).write(dir / "outside" / "victim.dbx").ok());
        {
            // The hostile records are appended straight into Folders.dbx, bypassing the
            // namespace's own folder creation; nothing is written until `commit`.
            auto opened = DbxStoreEdit::open(root / "Folders.dbx", DBX_KIND_FOLDERS);
            ASSERT_TRUE(test::succeeded(opened));
            DbxStoreEdit& edit = **opened;
            for (const DbxFolderRecord& r : c.records(dir))
                ASSERT_TRUE(test::succeeded(edit.append_record(dbx_folder_record_fields(r), r.id)));
            ASSERT_TRUE(test::succeeded(edit.commit()));
        }
        // Snapshots of the tree (minus "out") and of the folder list, compared after every
        // conversion to show that nothing else was touched.
        const auto before = tree_of(dir);
        const auto folder_list = test::read_file(root / "Folders.dbx");
        for (ConvertFormat format : c.formats) {
            SCOPED_TRACE(convert_format_name(format));
            // Every name of the plan is one the file system takes, once among its siblings.
            const StorePlan plan = plan_store_folders(root, format, true);
            std::set<std::pair<int, std::string>> siblings;
            for (const PlannedFolder& f : plan.folders) {
                // Each planned name must come back unchanged from the sanitizer, meaning it is
                // already a safe file name.
                EXPECT_EQ(make_safe_file_name(f.out_name), f.out_name);
                // " (10000)" is exactly 8 bytes, the longest number suffix the 10,000-sibling case
                // can need on top of the base name limit.
                EXPECT_LE(f.out_name.size(), CONVERT_NAME_MAX_BYTES + 8);
                std::string lowered = f.out_name;
                // Only ASCII letters are lowered, so "x" and "X" count as one name, as they would
                // on a case-insensitive file system.
                for (char& ch : lowered)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                // The key is (parent index, lowered name); a failed insert means two siblings
                // would land on the same file.
                EXPECT_TRUE(siblings.insert({f.parent, lowered}).second) << f.out_name;
            }
            ConvertOptions options;
            options.root = root;
            // Each format writes below dir/out, which `tree_of` skips, so the before/after
            // comparison sees only changes elsewhere.
            options.destination = dir / "out" / convert_format_name(format);
            options.format = format;
            std::atomic<bool> running{true};
            const ConvertReport report = convert_store_root(options, running);
            EXPECT_TRUE(report.completed) << report.error;
            EXPECT_GE(report.folders.size(), c.min_folders);
            // Only the output folder is new; the store is as it was.
            EXPECT_EQ(tree_of(dir), before);
            EXPECT_EQ(test::read_file(root / "Folders.dbx"), folder_list);
            // Nothing in the output is a link, and the victim's message is nowhere in it.
            for (auto it = fs::recursive_directory_iterator(report.folder);
                 it != fs::recursive_directory_iterator(); ++it) {
                EXPECT_FALSE(it->is_symlink()) << it->path();
                if (it->is_regular_file() && format == ConvertFormat::Eml) {
                    const auto bytes = test::read_file(it->path());
                    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("Subject: Victim"),
                              std::string::npos)
                        << it->path();
                }
            }
            const auto html = test::read_file(report.folder / CONVERT_REPORT_HTML);
            // A folder named "<script>alert(1)</script>" must not appear as live markup in the
            // report page.
            EXPECT_EQ(std::string(html.begin(), html.end()).find("<script>"), std::string::npos);
        }
    }
}

// Two top-level folders, "a.b" and "A_b", which differ as written but collide once Maildir++
// naming replaces the dot.
TEST(StoreConvert, PlanNamesAreSafeAndUniqueAmongSiblings) {
    const fs::path dir = test::fresh_dir("convert-plan");
    const fs::path root = dir / "root";
    {
        StoreNamespace ns(root);
        ASSERT_TRUE(ns.initialize());
        ASSERT_TRUE(ns.create_folder(1, "a.b"));
    }
    auto opened = DbxStoreEdit::open(root / "Folders.dbx", DBX_KIND_FOLDERS);
    ASSERT_TRUE(opened);
    DbxStoreEdit& edit = **opened;
    DbxFolderRecord r;
    r.id = 90;
    r.parent_id = 1;
    // Added through the folder list directly, so it bypasses whatever name checks the namespace's
    // `create_folder` makes.
    r.name = "A_b";
    ASSERT_TRUE(edit.append_record(dbx_folder_record_fields(r), r.id));
    ASSERT_TRUE(edit.commit());

    const StorePlan maildir = plan_store_folders(root, ConvertFormat::Maildir, true);
    std::vector<std::string> names;
    for (const PlannedFolder& f : maildir.folders) {
        // A negative parent index marks a top-level planned folder.
        if (f.parent < 0)
            names.push_back(f.out_name);
    }
    // Dots separate Maildir++ levels: "a.b" becomes "a_b", and "A_b" then takes a number.
    EXPECT_NE(std::find(names.begin(), names.end(), "a_b"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "A_b (2)"), names.end());
    // Each folder with a file has its "Recovered deleted" folder right after it.
    for (std::size_t i = 0; i < maildir.folders.size(); ++i) {
        // Each folder that has a store file and is not itself a deleted-mail folder must be
        // followed immediately by its deleted-mail folder, whose parent is index `i`.
        if (!maildir.folders[i].file.empty() && !maildir.folders[i].deleted_of) {
            ASSERT_LT(i + 1, maildir.folders.size());
            EXPECT_TRUE(maildir.folders[i + 1].deleted_of);
            EXPECT_EQ(maildir.folders[i + 1].parent, static_cast<int>(i));
        }
    }
}

} // namespace
} // namespace quill
