// Save as DBX and the folder listing over store folders that work against them: folder lists
// that name files outside the store, links, FIFOs and loops; a full disk; a save killed part way;
// two saves at once. Each run of the command line is a child process, as a user runs it, so that
// a run that blocks or dies is seen as such; every file inside and outside the store folder is
// compared before and after.

#include "cli/cli.h"
#include "discovery/store_discovery.h"
#include "engine/dbx_file.h"
#include "engine/dbx_folder_list.h"
#include "engine/dbx_store_edit.h"
#include "engine/dbx_writer.h"
#include "export/dbx_export.h"
#include "export/private_temp.h"
#include "export/store_namespace.h"
#include "recovery/listing.h"
#include "support/result_check.h"
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;

// ---- Running the command line in a child ------------------------------------------------------

struct ChildRun {
    int status = -1; // the exit status; -1 when the child died of a signal (a hang is killed)
    std::string out, err;
};

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs `body` in a child whose standard output goes to `out_path` (a file of `dir` when empty)
// and standard error to a pipe (which no limit on file sizes stops); a child still running after
// a minute is killed.
ChildRun run_child(const fs::path& dir, const std::function<int()>& body,
                   const fs::path& out_path = {}) {
    static int serial = 0;
    const fs::path out_file =
        out_path.empty()
            ? dir / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(++serial))
            : out_path;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(pipe_fds[1], 2) < 0)
            ::_exit(120);
        ::alarm(60);
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    ChildRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        run.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int wait_status = 0;
    if (child > 0 && ::waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    if (out_path.empty()) {
        run.out = read_text(out_file);
        fs::remove(out_file);
    }
    return run;
}

int cli_main(std::vector<std::string> args) {
    args.insert(args.begin(), "quillomarent-cli");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return run_cli(static_cast<int>(argv.size()), argv.data(), stdout, stderr);
}

ChildRun run_cli_child(const fs::path& dir, const std::vector<std::string>& args,
                       const fs::path& out_path = {}) {
    return run_child(
        dir, [&] { return cli_main(args); }, out_path);
}

// ---- Fixtures ---------------------------------------------------------------------------------

std::string message_text(const std::string& tag, int i) {
    std::string text = "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + tag +
                       " " + std::to_string(i) + "\r\nDate: Mon, 2 Mar 2009 09:00:00 +0000\r\n\r\n";
    for (int k = 0; k < 40 + 97 * (i % 23); ++k)
        text += static_cast<char>('a' + (k + i) % 26);
    return text + "\r\n";
}

// A source store of `count` messages whose subjects begin with `tag`.
fs::path source_store(const fs::path& path, const std::string& tag, int count) {
    DbxWriter writer;
    for (int i = 0; i < count; ++i) {
        DbxStoreMessage m;
        m.text = message_text(tag, i);
        m.subject = tag + " " + std::to_string(i);
        writer.add_message(m);
    }
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(writer.write(path).ok());
    return path;
}

// Every entry below `dir`: its kind and its bytes (a file), its target (a link) or nothing.
using Tree = std::map<std::string, std::pair<char, std::vector<std::uint8_t>>>;
Tree tree_of(const fs::path& dir, const std::function<bool(const fs::path&)>& skip = {}) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        if (skip && skip(path)) {
            std::error_code ec;
            if (it->is_directory(ec) && !it->is_symlink(ec))
                it.disable_recursion_pending();
            continue;
        }
        const std::string key = fs::relative(path, dir).string();
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        if (S_ISLNK(st.st_mode)) {
            const std::string target = fs::read_symlink(path).string();
            out[key] = {'l', {target.begin(), target.end()}};
        } else if (S_ISREG(st.st_mode)) {
            out[key] = {'f', test::read_file(path)};
        } else {
            out[key] = {S_ISDIR(st.st_mode) ? 'd' : S_ISFIFO(st.st_mode) ? 'p' : '?', {}};
        }
    }
    return out;
}

// The message texts of a message store, through the engine's Standard reading.
std::vector<std::string> stored_texts(const fs::path& path) {
    DbxFilePtr store(dbx_open(path, 0, nullptr, dbx_console{nullptr, nullptr}));
    std::vector<std::string> out;
    if (!store)
        return {"<cannot open " + path.string() + ">"};
    for (std::uint32_t i = 0; i < store->info_count; ++i)
        out.push_back(dbx_message_text(i, store.get()).value_or("<no text>"));
    return out;
}

// The store reads whole: its folder list and the message store of every folder that has a
// plain file name, strictly. Returns the records.
std::vector<DbxFolderRecord> expect_store_whole(const fs::path& store) {
    auto records = dbx_read_folder_list(store / "Folders.dbx");
    EXPECT_TRUE(test::succeeded(records));
    if (!records)
        return {};
    for (const DbxFolderRecord& r : *records) {
        if (r.file_name.empty() || store_file_name_problem(r.file_name))
            continue;
        struct stat st {};
        if (::lstat((store / r.file_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        EXPECT_TRUE(test::succeeded(dbx_check_store(store / r.file_name, DBX_KIND_MESSAGES)));
    }
    return *records;
}

const DbxFolderRecord* record_named(const std::vector<DbxFolderRecord>& records,
                                    const std::string& name) {
    for (const DbxFolderRecord& r : records)
        if (r.name == name)
            return &r;
    return nullptr;
}

std::vector<std::string> working_copies(const fs::path& store) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(store))
        if (dbx_is_working_copy_name(entry.path().filename().string()))
            found.push_back(entry.path().filename().string());
    return found;
}

// A test folder holding a store made by a save (the default folders and "Kept" below Inbox),
// a source store to save from, and a folder outside the store with a store file in it.
struct StoreFixture {
    fs::path dir, store, outside, victim, source;

    explicit StoreFixture(const std::string& name, int messages = 3) {
        dir = test::fresh_dir(name);
        store = dir / "Store";
        outside = dir / "outside";
        source = source_store(dir / "src" / "mail.dbx", "Saved", messages);
        victim = source_store(outside / "victim.dbx", "Victim", 2);
        StoreNamespace ns(store);
        EXPECT_TRUE(test::succeeded(ns.initialize()));
        EXPECT_TRUE(test::succeeded(ns.create_folder(2, "Kept")));
    }

    // Appends records to Folders.dbx with the store editor.
    void add_records(const std::vector<DbxFolderRecord>& records) const {
        auto opened = DbxStoreEdit::open(store / "Folders.dbx", DBX_KIND_FOLDERS);
        ASSERT_TRUE(test::succeeded(opened));
        DbxStoreEdit& edit = **opened;
        for (const DbxFolderRecord& r : records)
            ASSERT_TRUE(test::succeeded(edit.append_record(dbx_folder_record_fields(r), r.id)));
        ASSERT_TRUE(test::succeeded(edit.commit()));
    }

    // The folder a save of the source makes below Inbox, naming `file`.
    DbxFolderRecord subfolder(const std::string& file, std::uint32_t id = 50,
                              std::uint32_t parent = 2) const {
        DbxFolderRecord r;
        r.id = id;
        r.parent_id = parent;
        r.name = dbx_subfolder_name(source.string());
        r.file_name = file;
        return r;
    }

    std::vector<std::string> save_args(const std::string& folder = "Local Folders/Inbox") const {
        return {"export",       "--format", "dbx",  "--quiet",      "--store",
                store.string(), "--folder", folder, source.string()};
    }
    // The tree below the test folder but for the runs' own output files.
    Tree everything() const {
        return tree_of(dir, [&](const fs::path& p) {
            const std::string name = p.filename().string();
            return p.parent_path() == dir && name.starts_with("out-");
        });
    }
};

// ---- Hostile folder lists ---------------------------------------------------------------------

TEST(StoreSafety, HostileFolderListsAreRefusedOrBoundedAndNothingOutsideTheStoreChanges) {
    enum class Outcome {
        Refused,      // the save is refused, with `reason` in its error; nothing changes at all
        NoSuchFolder, // the folder saved into is not reachable; nothing changes at all
        Saved         // the save works; only files of the store change, and it reads whole
    };
    struct Case {
        const char* what;
        std::function<void(StoreFixture&)> make;
        Outcome outcome;
        std::string reason; // in `folders` ("refused: 'X' is REASON") and in the refusal
        std::string folder = "Local Folders/Inbox";
    };
    auto naming = [](std::function<std::string(const StoreFixture&)> file) {
        return [file](StoreFixture& f) { f.add_records({f.subfolder(file(f))}); };
    };
    auto plain = [&](std::string file) {
        return naming([file](const StoreFixture&) { return file; });
    };
    const std::vector<Case> cases = {
        {"an absolute name", naming([](const StoreFixture& f) { return f.victim.string(); }),
         Outcome::Refused, "a path, not a file name"},
        {"a name with ..", plain("../outside/victim.dbx"), Outcome::Refused,
         "a path, not a file name"},
        {"a name with backslashes", plain("..\\outside\\victim.dbx"), Outcome::Refused,
         "a path, not a file name"},
        {"the name ..", plain(".."), Outcome::Refused, "a path, not a file name"},
        {"the name .", plain("."), Outcome::Refused, "a path, not a file name"},
        {"a control character", plain("In\nbox.dbx"), Outcome::Refused,
         "a name with control characters"},
        {"a name of 300 bytes", plain(std::string(296, 'n') + ".dbx"), Outcome::Refused,
         "a name longer than 255 bytes"},
        {"the folder list", plain("Folders.dbx"), Outcome::Refused, "the folder list's own file"},
        {"a working copy's name", plain(".Inbox.dbx.AbC123"), Outcome::Refused,
         "the name of a working copy"},
        {"a FIFO",
         [](StoreFixture& f) {
             ASSERT_EQ(::mkfifo((f.store / "pipe.dbx").c_str(), 0600), 0);
             f.add_records({f.subfolder("pipe.dbx")});
         },
         Outcome::Refused, "a FIFO"},
        {"a link to a store outside",
         [](StoreFixture& f) {
             fs::create_symlink(f.victim, f.store / "link.dbx");
             f.add_records({f.subfolder("link.dbx")});
         },
         Outcome::Refused, "a symbolic link"},
        {"a folder",
         [](StoreFixture& f) {
             fs::create_directory(f.store / "dir.dbx");
             f.add_records({f.subfolder("dir.dbx")});
         },
         Outcome::Refused, "a folder"},
        {"the file of another folder", plain("Inbox.dbx"), Outcome::Refused,
         "the file of folder 2 too"},
        {"another folder's file by another case", plain("INBOX.dbx"), Outcome::Refused,
         "the file of folder 2 too"},
        {"parents in a loop",
         [](StoreFixture& f) {
             DbxFolderRecord a = f.subfolder("", 50, 51), b = f.subfolder("", 51, 50);
             a.name = "Loop";
             b.name = "Back";
             f.add_records({a, b});
         },
         Outcome::NoSuchFolder, "", "Local Folders/Inbox/Loop"},
        {"a chain 20,000 deep",
         [](StoreFixture& f) {
             std::vector<DbxFolderRecord> chain;
             for (std::uint32_t i = 0; i < 20000; ++i) {
                 DbxFolderRecord r;
                 r.id = 100 + i;
                 r.parent_id = i == 0 ? 2 : 99 + i;
                 r.name = "d";
                 chain.push_back(r);
             }
             f.add_records(chain);
         },
         Outcome::Saved, ""},
        {"a folder below 20,000 levels",
         [](StoreFixture& f) {
             std::vector<DbxFolderRecord> chain;
             std::string path = "Local Folders/Inbox";
             for (std::uint32_t i = 0; i < 20000; ++i) {
                 DbxFolderRecord r;
                 r.id = 100 + i;
                 r.parent_id = i == 0 ? 2 : 99 + i;
                 r.name = "d";
                 r.file_name = "Inbox.dbx";
                 chain.push_back(r);
             }
             f.add_records(chain);
         },
         Outcome::NoSuchFolder, "",
         "Local Folders/Inbox" +
             [] {
                 std::string deep;
                 for (int i = 0; i < STORE_FOLDER_MAX_DEPTH + 2; ++i)
                     deep += "/d";
                 return deep;
             }()},
        {"10,000 folders",
         [](StoreFixture& f) {
             std::vector<DbxFolderRecord> many;
             for (std::uint32_t i = 0; i < 10000; ++i) {
                 DbxFolderRecord r;
                 r.id = 100 + i;
                 r.parent_id = 2;
                 r.name = "f" + std::to_string(i);
                 many.push_back(r);
             }
             f.add_records(many);
         },
         Outcome::Saved, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture f("store-hostile");
        c.make(f);
        const Tree before = f.everything();

        const ChildRun folders = run_cli_child(f.dir, {"folders", "--store", f.store.string()});
        EXPECT_EQ(folders.status, 0) << folders.err;
        EXPECT_NE(folders.out.find("2\t1\tLocal Folders/Inbox\tInbox.dbx\n"), std::string::npos)
            << folders.out.substr(0, 2000);
        if (!c.reason.empty()) {
            EXPECT_NE(folders.out.find("' is " + c.reason + "\n"), std::string::npos)
                << folders.out.substr(0, 2000);
        }
        EXPECT_EQ(f.everything(), before) << "`folders` changed a file";

        const ChildRun save = run_cli_child(f.dir, f.save_args(c.folder));
        switch (c.outcome) {
        case Outcome::Refused:
            EXPECT_EQ(save.status, 1) << save.err;
            EXPECT_NE(save.err.find("which is not a file of this store (" + c.reason + ")"),
                      std::string::npos)
                << save.err;
            EXPECT_NE(save.err.find("wrote 0 of 3"), std::string::npos) << save.err;
            EXPECT_EQ(f.everything(), before);
            break;
        case Outcome::NoSuchFolder:
            EXPECT_EQ(save.status, 1) << save.err;
            EXPECT_NE(save.err.find("has no folder"), std::string::npos) << save.err;
            EXPECT_EQ(f.everything(), before);
            break;
        case Outcome::Saved: {
            EXPECT_EQ(save.status, 0) << save.err;
            const auto outside = [&](const fs::path& p) {
                return p.string().starts_with(f.store.string() + "/") || p == f.store;
            };
            Tree outside_before = before;
            std::erase_if(outside_before, [&](const auto& e) { return outside(f.dir / e.first); });
            EXPECT_EQ(tree_of(f.dir,
                              [&](const fs::path& p) {
                                  const std::string name = p.filename().string();
                                  return outside(p) ||
                                         (p.parent_path() == f.dir && name.starts_with("out-"));
                              }),
                      outside_before);
            const auto records = expect_store_whole(f.store);
            const DbxFolderRecord* made = record_named(records, dbx_subfolder_name(f.source));
            ASSERT_TRUE(made);
            EXPECT_EQ(stored_texts(f.store / made->file_name).size(), 3u);
            const Tree store_after = tree_of(f.store);
            for (const auto& [name, entry] : before) {
                if (name.starts_with("Store/") && name != "Store/Folders.dbx") {
                    ASSERT_TRUE(store_after.count(name.substr(6))) << name;
                    EXPECT_EQ(store_after.at(name.substr(6)), entry) << name;
                }
            }
            break;
        }
        }
    }
}

TEST(StoreSafety, AFolderListThatIsNoFileIsRefusedWithoutWaiting) {
    const struct {
        const char* what;
        std::function<void(const StoreFixture&)> make;
    } cases[] = {
        {"a FIFO",
         [](const StoreFixture& f) {
             fs::remove(f.store / "Folders.dbx");
             ASSERT_EQ(::mkfifo((f.store / "Folders.dbx").c_str(), 0600), 0);
         }},
        {"a link to a folder list outside",
         [](const StoreFixture& f) {
             fs::rename(f.store / "Folders.dbx", f.outside / "Folders.dbx");
             fs::create_symlink(f.outside / "Folders.dbx", f.store / "Folders.dbx");
         }},
        {"a folder",
         [](const StoreFixture& f) {
             fs::remove(f.store / "Folders.dbx");
             fs::create_directory(f.store / "Folders.dbx");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture f("store-list-not-a-file");
        c.make(f);
        const Tree before = f.everything();
        const ChildRun folders = run_cli_child(f.dir, {"folders", "--store", f.store.string()});
        EXPECT_EQ(folders.status, 1) << folders.err;
        EXPECT_NE(folders.err.find("not a folder list; the store is left as it is"),
                  std::string::npos)
            << folders.err;
        const ChildRun save = run_cli_child(f.dir, f.save_args());
        EXPECT_EQ(save.status, 1) << save.err;
        EXPECT_NE(save.err.find("not a folder list"), std::string::npos) << save.err;
        EXPECT_EQ(f.everything(), before);
    }
}

TEST(StoreSafety, NewFolderFilesGetNamesOfTheStoreFolder) {
    // A source whose path holds what a file name must not: the subfolder's file is still a
    // plain name of the store folder.
    StoreFixture f("store-new-names");
    const fs::path odd = source_store(f.dir / "src" / "..dbx" / "a\\b" / ".." / "x.dbx", "Odd", 2);
    const ChildRun save = run_cli_child(
        f.dir, {"export", "--format", "dbx", "--quiet", "--store", f.store.string(), odd.string()});
    ASSERT_EQ(save.status, 0) << save.err;
    const auto records = expect_store_whole(f.store);
    const DbxFolderRecord* made = record_named(records, dbx_subfolder_name(odd));
    ASSERT_TRUE(made);
    EXPECT_FALSE(store_file_name_problem(made->file_name)) << made->file_name;
    EXPECT_TRUE(fs::is_regular_file(f.store / made->file_name));
    EXPECT_EQ(stored_texts(f.store / made->file_name).size(), 2u);
}

TEST(StoreSafety, TheEditorWritesOnlyIntoTheFolderItOpened) {
    // The store folder is moved away while a file of it is being changed, and a link to a
    // store outside takes its place: the change lands in the folder that was opened.
    StoreFixture f("store-moved");
    auto opened = DbxStoreEdit::open(f.store / "Inbox.dbx", DBX_KIND_MESSAGES);
    ASSERT_TRUE(test::succeeded(opened));
    std::unique_ptr<DbxStoreEdit>& edit = *opened;
    DbxStoreMessage m;
    m.text = message_text("Moved", 1);
    ASSERT_TRUE(test::succeeded(edit->append_message(m)));
    const fs::path moved = f.dir / "Moved";
    fs::rename(f.store, moved);
    fs::create_directories(f.store);
    fs::create_symlink(f.victim, f.store / "Inbox.dbx");
    const Tree outside_before = tree_of(f.outside);
    ASSERT_TRUE(test::succeeded(edit->commit()));
    edit.reset();
    EXPECT_EQ(tree_of(f.outside), outside_before);
    EXPECT_TRUE(fs::is_symlink(f.store / "Inbox.dbx"));
    EXPECT_EQ(fs::directory_iterator(f.store)->path().filename(), "Inbox.dbx");
    EXPECT_EQ(stored_texts(moved / "Inbox.dbx"), std::vector<std::string>{m.text});
    EXPECT_TRUE(working_copies(moved).empty());
}

// ---- Faults while saving ----------------------------------------------------------------------

TEST(StoreSafety, AFullDiskLeavesTheStoreAsItWasOrHoldingWhatTheCountSays) {
    // File size limits from nothing at all, through enough to copy the folder list (Folders.dbx
    // holds 74,720 bytes here) but not the messages, to nearly enough for all 40 messages
    // (139,376 bytes).
    for (const rlim_t limit : {rlim_t{0}, rlim_t{4096}, rlim_t{74720}, rlim_t{80000},
                               rlim_t{100000}, rlim_t{120000}, rlim_t{139000}}) {
        SCOPED_TRACE(limit);
        StoreFixture f("store-full-disk", 40);
        ASSERT_EQ(fs::file_size(f.store / "Folders.dbx"), 74720u);
        const Tree before = f.everything();
        const ChildRun save = run_child(f.dir, [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit bound{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &bound);
            return cli_main(f.save_args());
        });
        ASSERT_TRUE(save.status == 1 || save.status == 3) << save.status << "\n" << save.err;
        const std::string last_line =
            save.err.substr(save.err.rfind('\n', save.err.size() - 2) + 1);
        EXPECT_TRUE(last_line.starts_with("wrote ")) << save.err;
        EXPECT_TRUE(working_copies(f.store).empty());
        if (save.status == 1) {
            EXPECT_NE(save.err.find("wrote 0 of 40"), std::string::npos) << save.err;
            EXPECT_EQ(f.everything(), before);
        } else {
            // Some messages were stored: the store holds exactly them, whole.
            const std::size_t written = std::stoul(last_line.substr(6));
            const auto records = expect_store_whole(f.store);
            const DbxFolderRecord* made = record_named(records, dbx_subfolder_name(f.source));
            ASSERT_TRUE(made);
            EXPECT_EQ(stored_texts(f.store / made->file_name).size(), written);
        }
    }
}

// Kills its own process (kill -9) at the given row of a save.
class KillAtStep : public ProgressSink {
  public:
    explicit KillAtStep(int at) : m_at(at) {}
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t) override {
        if (++m_steps == m_at)
            ::raise(SIGKILL);
    }
    void end() override {}

  private:
    int m_at;
    int m_steps = 0;
};

// A save through the export itself, killed at row `kill_at`.
int killed_save(const fs::path& store, const fs::path& source, int kill_at) {
    std::atomic<bool> running{true};
    CollectingList list;
    DbxFilePtr opened;
    ListingContext context{running, list, nullptr, opened, dbx_console{nullptr, nullptr}};
    run_listing(context, RECOVERY_MODE_STANDARD, source);
    running = true;
    KillAtStep kill(kill_at);
    ExportState state{running, opened.get(), RECOVERY_MODE_STANDARD, &kill};
    VectorRowSource rows(list.rows);
    const auto temp = PrivateTempFolder::create();
    StoreNamespace ns(store);
    if (!temp || !ns.initialize())
        return 100;
    export_dbx(state, ns, 2, source, rows, rows.row_count(), **temp);
    return 101; // not killed
}

TEST(StoreSafety, AKilledSaveLeavesTheStoreWholeAndTheNextSaveClearsItsLeftovers) {
    for (const int kill_at : {1, 4}) {
        SCOPED_TRACE(kill_at);
        StoreFixture f("store-killed", 6);
        const ChildRun first =
            run_child(f.dir, [&] { return killed_save(f.store, f.source, kill_at); });
        ASSERT_EQ(first.status, -1) << "the save was not killed: " << first.err;
        // The store reads whole, as last committed: the subfolder made, with no message.
        auto records = expect_store_whole(f.store);
        const DbxFolderRecord* made = record_named(records, dbx_subfolder_name(f.source));
        ASSERT_TRUE(made);
        EXPECT_TRUE(stored_texts(f.store / made->file_name).empty());
        EXPECT_FALSE(working_copies(f.store).empty()) << "the killed save left no working copy";

        // A save killed between making a folder's file and recording the folder leaves that
        // file with no record naming it.
        const fs::path other = source_store(f.dir / "src" / "other.dbx", "Other", 2);
        const std::string orphan = store_file_name_for(dbx_subfolder_name(other),
                                                       [](const std::string&) { return false; });
        test::write_file(f.store / orphan, *DbxWriter(dbx_subfolder_name(other)).bytes());

        const Tree outside_before = tree_of(f.outside);
        for (const fs::path& source : {f.source, other}) {
            const ChildRun next =
                run_cli_child(f.dir, {"export", "--format", "dbx", "--quiet", "--store",
                                      f.store.string(), source.string()});
            EXPECT_EQ(next.status, 0) << next.err;
        }
        EXPECT_TRUE(working_copies(f.store).empty());
        records = expect_store_whole(f.store);
        made = record_named(records, dbx_subfolder_name(f.source));
        ASSERT_TRUE(made);
        EXPECT_EQ(stored_texts(f.store / made->file_name).size(), 6u);
        const DbxFolderRecord* adopted = record_named(records, dbx_subfolder_name(other));
        ASSERT_TRUE(adopted);
        EXPECT_EQ(adopted->file_name, orphan);
        EXPECT_EQ(stored_texts(f.store / orphan).size(), 2u);
        for (const auto& entry : fs::directory_iterator(f.store))
            EXPECT_EQ(entry.path().filename().string().find(" (2)"), std::string::npos)
                << entry.path();
        EXPECT_EQ(tree_of(f.outside), outside_before);
    }
}

TEST(StoreSafety, AStoreMadePartWayIsFinishedByTheNextSave) {
    // A save into a folder without a store, killed after the first folders' files were made.
    const fs::path dir = test::fresh_dir("store-made-part-way");
    const fs::path store = dir / "Store";
    fs::create_directories(store);
    for (const char* name : {"Inbox", "Outbox"})
        test::write_file(store / (std::string(name) + ".dbx"), *DbxWriter(name).bytes());
    const fs::path source = source_store(dir / "src" / "mail.dbx", "Saved", 2);
    const ChildRun save = run_cli_child(
        dir, {"export", "--format", "dbx", "--quiet", "--store", store.string(), source.string()});
    ASSERT_EQ(save.status, 0) << save.err;
    const auto records = expect_store_whole(store);
    ASSERT_TRUE(record_named(records, "Inbox"));
    EXPECT_EQ(record_named(records, "Inbox")->file_name, "Inbox.dbx");
    const DbxFolderRecord* made = record_named(records, dbx_subfolder_name(source));
    ASSERT_TRUE(made);
    EXPECT_EQ(stored_texts(store / made->file_name).size(), 2u);
}

TEST(StoreSafety, SavesAtOnceAllReachTheStore) {
    StoreFixture f("store-at-once", 1);
    const fs::path a = source_store(f.dir / "a" / "mail.dbx", "A", 30);
    const fs::path b = source_store(f.dir / "b" / "mail.dbx", "B", 30);
    // Two saves of one file go into one subfolder.
    const std::vector<fs::path> sources = {a, b, a};
    std::vector<pid_t> children;
    const fs::path log = f.dir / "logs";
    fs::create_directories(log);
    std::fflush(nullptr);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int err = ::open((log / std::to_string(i)).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (err < 0 || null < 0 || ::dup2(err, 2) < 0 || ::dup2(null, 1) < 0)
                ::_exit(120);
            ::alarm(60);
            const int status = cli_main({"export", "--format", "dbx", "--quiet", "--store",
                                         f.store.string(), sources[i].string()});
            std::fflush(nullptr);
            ::_exit(status);
        }
        children.push_back(child);
    }
    std::map<std::string, std::size_t> expected; // subfolder → messages of the saves that worked
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status));
        const std::string err = read_text(log / std::to_string(i));
        if (WEXITSTATUS(status) == 0)
            expected[dbx_subfolder_name(sources[i])] += 30;
        else
            EXPECT_NE(err.find("another save is writing into"), std::string::npos) << err;
    }
    EXPECT_FALSE(expected.empty());
    const auto records = expect_store_whole(f.store);
    for (const auto& [name, count] : expected) {
        const DbxFolderRecord* r = record_named(records, name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(stored_texts(f.store / r->file_name).size(), count) << name;
    }
    EXPECT_TRUE(working_copies(f.store).empty());
}

// ---- Where a save goes by default -------------------------------------------------------------

TEST(StoreSafety, TheDefaultStoreIsTheLocalWineStoreNeverAMountedDiskOrTheSourceFolder) {
    const fs::path dir = test::fresh_dir("store-default");
    const fs::path prefix = dir / "prefix";
    const fs::path inside = prefix / "drive_c" / "Mail";
    const fs::path other_drive = dir / "d-drive";
    fs::create_directories(inside);
    fs::create_directories(other_drive / "Mail");
    auto identity = [](const char* key, const fs::path& folder) {
        DiscoveredIdentity i;
        i.key_name = key;
        i.folder = folder;
        return i;
    };
    StoreSource wine;
    wine.registry_file = prefix / "user.reg";
    StoreSource disk;
    disk.registry_file = dir / "disk" / "Documents and Settings" / "ann" / "NTUSER.DAT";
    disk.identities = {identity("{DISK}", other_drive / "Mail")};

    const struct {
        const char* what;
        std::vector<DiscoveredIdentity> wine_identities;
        bool with_disk;
        std::optional<fs::path> expected;
    } cases[] = {
        {"a Wine identity inside its prefix", {identity("{A}", inside)}, true, inside},
        {"a Wine drive mapped outside the prefix comes after one inside",
         {identity("{D}", other_drive / "Mail"), identity("{A}", inside)},
         false,
         inside},
        {"only a Wine drive outside the prefix",
         {identity("{D}", other_drive / "Mail")},
         true,
         std::nullopt},
        {"only a mounted disk", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Discovery discovery;
        if (c.with_disk)
            discovery.sources.push_back(disk);
        StoreSource source = wine;
        source.identities = c.wine_identities;
        discovery.sources.push_back(source);
        EXPECT_EQ(first_local_store_root(discovery), c.expected);
    }
    // The store never is the folder of the file being recovered.
    EXPECT_EQ(save_store_folder(inside, dir / "elsewhere" / "Inbox.dbx"), inside);
    EXPECT_EQ(save_store_folder(inside, inside / "Inbox.dbx"), default_local_store_folder());
    EXPECT_EQ(save_store_folder(std::nullopt, inside / "Inbox.dbx"), default_local_store_folder());
}

} // namespace
} // namespace quill
