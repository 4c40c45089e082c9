// Exports under faults, for every file format: an output folder that is a symbolic link, a full
// file system, an export killed part way, and two exports into one folder at once.
#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/fake_store_file.h"
#include "export/library_exports.h"
#include "export/listed_store.h"
#include "export/mbox_writer.h"
#include "export/output_folder.h"
#include "export/output_format.h"
#include "export/pst_check.h"
#include "support/cfb_reader.h"
#include "support/result_check.h"
#include "support/rtf_check.h"
#include "support/test_support.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::names_in;

std::string read_text(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// `count` messages of growing size, each with an attachment that names its message, so that a
// file and an attachment folder of different messages are told apart.
std::vector<std::string> fault_texts(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        std::string body;
        for (int line = 0; line < 4 + 25 * i; ++line)
            body += "Line " + std::to_string(line) + " of message " + id +
                    " with some words to fill it out.\r\n";
        texts.push_back("From: a@example.org\r\nTo: b@example.org\r\nSubject: Message " + id +
                        "\r\nDate: Tue, 15 Nov 2005 13:12:31 +0000\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                        "Content-Type: text/plain\r\n\r\n" +
                        body +
                        "--b\r\nContent-Type: text/plain\r\n"
                        "Content-Disposition: attachment; filename=\"note.txt\"\r\n\r\n"
                        "note of message " +
                        id + "\r\n--b--\r\n");
    }
    return texts;
}

struct FormatCase {
    const char* name;
    int format;
};

const FormatCase FORMATS[] = {{"eml", OUTPUT_FORMAT_EML},
                              {"msg", OUTPUT_FORMAT_MSG},
                              {"rtf", OUTPUT_FORMAT_RTF},
                              {"pst", OUTPUT_FORMAT_PST},
                              {"mbox", OUTPUT_FORMAT_MBOX}};

bool library_format(int format) {
    return format == OUTPUT_FORMAT_MSG || format == OUTPUT_FORMAT_RTF ||
           format == OUTPUT_FORMAT_PST;
}

bool have_writers() {
    const library::Writers writers = library::default_writers();
    return writers.store && writers.msg && writers.rtf;
}

ExportResult export_as(int format, ExportState& state, const RowSource& rows,
                       const fs::path& folder, const fs::path& dbx_path,
                       const PrivateTempFolder& temp) {
    const LibraryExportSetup setup{temp};
    switch (format) {
    case OUTPUT_FORMAT_EML:
        return export_eml(state, rows, folder, dbx_path, rows.row_count());
    case OUTPUT_FORMAT_MSG:
        return export_msg(state, rows, folder, dbx_path, rows.row_count(), setup);
    case OUTPUT_FORMAT_RTF:
        return export_rtf(state, rows, folder, dbx_path, rows.row_count(), setup);
    case OUTPUT_FORMAT_PST:
        return export_pst(state, rows, folder, dbx_path, rows.row_count(), setup);
    default:
        return export_mbox(state, rows, folder, dbx_path, rows.row_count());
    }
}

std::vector<std::string> partial_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : names_in(folder)) {
        if (is_partial_name(name))
            names.push_back(name);
    }
    return names;
}

// The number in a name of the form prefix + digits + rest, or nullopt.
std::optional<std::size_t> number_in(const std::string& name, std::string_view prefix,
                                     std::string_view rest) {
    if (!name.starts_with(prefix) || !name.ends_with(rest) ||
        name.size() <= prefix.size() + rest.size())
        return std::nullopt;
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - rest.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoul(digits);
}

std::size_t envelope_count(const std::string& mbox) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < mbox.size();) {
        if (mbox.compare(at, 5, "From ") == 0)
            ++count;
        const std::size_t end = mbox.find('\n', at);
        at = end == std::string::npos ? mbox.size() : end + 1;
    }
    return count;
}

// What lies under final names in `folder` after an export of `listed` in `format`: every file
// whole, every RTF attachment folder beside the file of its own message. `reference_mbox` is
// the mailbox of an export of every row. The number of messages found; a fault is reported
// through the test.
std::size_t check_final_files(int format, const fs::path& folder, const test::ListedStore& listed,
                              const std::string& reference_mbox) {
    std::size_t messages = 0;
    for (const std::string& name : names_in(folder)) {
        if (is_partial_name(name))
            continue;
        SCOPED_TRACE(name);
        const fs::path path = folder / name;
        const std::string text = fs::is_regular_file(path) ? read_text(path) : std::string();
        std::string error;
        switch (format) {
        case OUTPUT_FORMAT_EML: {
            EXPECT_TRUE(number_in(name, EML_PREFIX, EML_EXTENSION)) << "not a name of ours";
            // Each export here writes every row, so a file holds the message of some row.
            bool matches = false;
            for (const auto& row : listed.list.rows)
                matches =
                    matches || text == *dbx_message_text(static_cast<std::uint32_t>(row.item_data),
                                                         listed.store.get());
            EXPECT_TRUE(matches) << "a file that is no whole message";
            ++messages;
            break;
        }
        case OUTPUT_FORMAT_MSG: {
            EXPECT_TRUE(number_in(name, MSG_PREFIX, MSG_EXTENSION)) << "not a name of ours";
            test::CfbFile file;
            EXPECT_TRUE(test::read_cfb(text, file, error) && test::check_msg_layout(file, error))
                << error;
            ++messages;
            break;
        }
        case OUTPUT_FORMAT_RTF: {
            if (number_in(name, RTF_PREFIX, RTF_ATTACHMENT_SUFFIX)) {
                // The folder of attachments beside the file of the same message.
                const std::string rtf = read_text(
                    folder / (name.substr(0, name.size() - 11) + std::string(RTF_EXTENSION)));
                const std::string note = read_text(path / "note.txt");
                EXPECT_TRUE(note.starts_with("note of message ")) << note;
                const std::string id = note.substr(16, note.find('\r') - 16);
                EXPECT_NE(rtf.find("Message " + id + "\\par"), std::string::npos)
                    << "the attachments of message " << id << " beside another message's copy";
                EXPECT_EQ(names_in(path).size(), 1u);
                break;
            }
            EXPECT_TRUE(number_in(name, RTF_PREFIX, RTF_EXTENSION)) << "not a name of ours";
            EXPECT_TRUE(test::check_rtf_structure(text, error)) << error;
            EXPECT_TRUE(text.ends_with("}\n"));
            // Every message here has an attachment: its folder is there too.
            EXPECT_TRUE(fs::is_directory(
                folder / (name.substr(0, name.size() - 4) + std::string(RTF_ATTACHMENT_SUFFIX))));
            ++messages;
            break;
        }
        case OUTPUT_FORMAT_PST: {
            const auto check = test::check_pst_file(path);
            EXPECT_TRUE(check.ok) << check.problem;
            ++messages;
            break;
        }
        default:
            // A mailbox is the start of the whole mailbox, ending where a message ends.
            EXPECT_TRUE(reference_mbox.starts_with(text));
            EXPECT_TRUE(text.size() == reference_mbox.size() ||
                        reference_mbox.compare(text.size(), 5, "From ") == 0)
                << "a mailbox cut inside a message";
            messages += envelope_count(text);
        }
    }
    return messages;
}

// A store of `count` fault messages, an output folder and a private temporary folder.
struct FaultBench {
    fs::path dir;
    std::unique_ptr<PrivateTempFolder> temp;
    test::ListedStore listed;
    VectorRowSource rows;
    std::string reference_mbox;

    FaultBench(const std::string& name, int count) : FaultBench(name, fault_texts(count)) {}
    FaultBench(const std::string& name, const std::vector<std::string>& texts)
        : dir(test::fresh_dir(name)), temp(test::private_temp(dir / "tmp")),
          listed(dir, "Inbox.dbx", texts), rows(listed.list.rows) {
        fs::create_directories(dir / "reference");
        auto state = listed.state();
        const ExportResult whole =
            export_mbox(state, rows, dir / "reference", listed.path, rows.row_count());
        reference_mbox = read_text(whole.output);
    }
    ExportResult run(int format, const fs::path& folder, ProgressSink* progress = nullptr,
                     const PrivateTempFolder* own_temp = nullptr) {
        listed.running = true;
        auto state = listed.state(progress);
        return export_as(format, state, rows, folder, listed.path, own_temp ? *own_temp : *temp);
    }
    // The sizes of the files an export of every row makes in `format`.
    std::vector<std::uintmax_t> output_sizes(int format) {
        const fs::path folder = dir / ("sizes-" + std::to_string(format));
        fs::create_directories(folder);
        EXPECT_TRUE(run(format, folder).all_written());
        std::vector<std::uintmax_t> sizes;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file())
                sizes.push_back(entry.file_size());
        }
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    }
};

// The largest file that may be written while some of an export's files are not: between the
// smallest and the largest file it makes, or half of the one file it makes.
rlim_t partial_limit(const std::vector<std::uintmax_t>& sizes) {
    if (sizes.size() == 1)
        return static_cast<rlim_t>(sizes[0] / 2);
    return static_cast<rlim_t>((sizes.front() + sizes.back()) / 2);
}

TEST(ExportFaults, AnOutputFolderThatIsALinkIsRefusedAndNothingIsWrittenThrough) {
    FaultBench bench("faults-link", 3);
    struct LinkCase {
        const char* name;
        bool target_exists;
    };
    const LinkCase links[] = {{"to_a_folder", true}, {"dangling", false}};
    for (const FormatCase& f : FORMATS) {
        if (library_format(f.format) && !have_writers())
            continue;
        for (const LinkCase& l : links) {
            SCOPED_TRACE(std::string(f.name) + " " + l.name);
            const fs::path base = bench.dir / (std::string(f.name) + "-" + l.name);
            const fs::path elsewhere = base / "elsewhere";
            fs::create_directories(base / "out");
            if (l.target_exists)
                fs::create_directories(elsewhere);
            const fs::path folder = base / "out" / output_folder_name(f.format);
            fs::create_directory_symlink(elsewhere, folder);

            const ExportResult result = bench.run(f.format, folder);
            EXPECT_FALSE(result.completed);
            EXPECT_EQ(result.written, 0u);
            EXPECT_EQ(result.exit_status(), 1);
            EXPECT_NE(result.error.find("symbolic link"), std::string::npos) << result.error;
            EXPECT_TRUE(fs::is_symlink(folder));
            EXPECT_EQ(fs::exists(elsewhere), l.target_exists);
            if (l.target_exists) {
                EXPECT_TRUE(names_in(elsewhere).empty());
            }
            EXPECT_TRUE(names_in(bench.temp->path() / "InfoTemp").empty());
        }
    }
}

// On a full file system every format counts every row, says why rows failed, and leaves no
// file half-written under a final name nor a partial file behind.
TEST(ExportFaults, AFullFileSystemEndsWithTrueCountsAndOnlyWholeFiles) {
    FaultBench bench("faults-full", 6);
    for (const FormatCase& f : FORMATS) {
        if (library_format(f.format) && !have_writers())
            continue;
        SCOPED_TRACE(f.name);
        const std::vector<std::uintmax_t> sizes = bench.output_sizes(f.format);
        ASSERT_FALSE(sizes.empty());
        const fs::path folder = bench.dir / (std::string("full-") + f.name);
        fs::create_directories(folder);
        ExportResult result;
        {
            test::FileSizeLimit limit(partial_limit(sizes));
            result = bench.run(f.format, folder);
        }
        EXPECT_EQ(result.requested, 6u);
        EXPECT_EQ(result.written + result.failed_count() + result.skipped_count(), 6u)
            << result.summary_line();
        EXPECT_GT(result.failed_count(), 0u) << result.summary_line();
        EXPECT_NE(result.summary_line().find("File too large"), std::string::npos)
            << result.summary_line();
        const int status = result.exit_status();
        EXPECT_TRUE(status == 1 || status == 3) << status;
        EXPECT_EQ(check_final_files(f.format, folder, bench.listed, bench.reference_mbox),
                  f.format == OUTPUT_FORMAT_PST ? 0u : result.written);
        EXPECT_TRUE(partial_names(folder).empty());
        if (f.format == OUTPUT_FORMAT_PST) {
            // No store came of it: no row counts as written, and no store path is reported.
            EXPECT_EQ(result.written, 0u);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(result.output, folder);
            EXPECT_TRUE(names_in(folder).empty());
        } else {
            EXPECT_GT(result.written, 0u) << result.summary_line();
            EXPECT_EQ(status, 3);
        }
    }
}

// A temporary folder that cannot take a row's message fails the row and says so; it does not
// blame the store.
TEST(ExportFaults, AFullTemporaryFolderIsReportedAsSuch) {
    if (!have_writers())
        GTEST_SKIP() << "this build has no object library writers";
    // Three small messages, then one of 300 kB: the temporary folder cannot take the last.
    std::vector<std::string> texts = fault_texts(3);
    texts.push_back(texts.back() + std::string(300 * 1024, 'x') + "\r\n");
    FaultBench bench("faults-temp", texts);
    const std::string last =
        *dbx_message_text(static_cast<std::uint32_t>(bench.listed.list.rows.back().item_data),
                          bench.listed.store.get());
    for (int format : {OUTPUT_FORMAT_MSG, OUTPUT_FORMAT_RTF, OUTPUT_FORMAT_PST}) {
        SCOPED_TRACE(format);
        const fs::path folder = bench.dir / ("temp-" + std::to_string(format));
        fs::create_directories(folder);
        ExportResult result;
        {
            test::FileSizeLimit limit(last.size() - 1);
            result = bench.run(format, folder);
        }
        ASSERT_FALSE(result.problems.empty()) << result.summary_line();
        const RowProblem& problem = result.problems.back();
        EXPECT_EQ(problem.row, 3u);
        EXPECT_EQ(problem.outcome, RowOutcome::Failed);
        EXPECT_NE(problem.reason.find("temporary copy of the message"), std::string::npos)
            << problem.reason;
        EXPECT_NE(problem.reason.find("File too large"), std::string::npos) << problem.reason;
        EXPECT_EQ(result.skipped_count(), 0u);
        EXPECT_TRUE(names_in(bench.temp->path() / "InfoTemp").size() <= 1u); // the scratch store
    }
}

// Ends the process at once, as kill -9 would, when row `row` begins.
class KillAtRow final : public ProgressSink {
  public:
    explicit KillAtRow(std::uint64_t row) : m_row(row) {}
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t position) override {
        if (position >= m_row)
            ::kill(::getpid(), SIGKILL);
    }
    void end() override {}

  private:
    std::uint64_t m_row;
};

enum class KillAt { RowStart, WriteBeyondLimit };

// Runs an export of every row in a child process that is killed part way; true when it died of
// the signal.
bool killed_export(FaultBench& bench, int format, const fs::path& folder, KillAt at, rlim_t limit) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        KillAtRow kill_at_row(3);
        if (at == KillAt::WriteBeyondLimit) {
            // The write that passes the limit ends the process in the middle of a file.
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit size{};
            ::getrlimit(RLIMIT_FSIZE, &size);
            size.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &size);
        }
        bench.run(format, folder, at == KillAt::RowStart ? &kill_at_row : nullptr);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFSIGNALED(status);
}

// An export killed part way leaves under final names only whole files; the next export into the
// folder clears what the killed one left and writes every row.
TEST(ExportFaults, AKilledExportLeavesOnlyWholeFilesAndTheNextRunClearsItsLeftovers) {
    FaultBench bench("faults-killed", 6);
    for (const FormatCase& f : FORMATS) {
        if (library_format(f.format) && !have_writers())
            continue;
        const rlim_t limit = partial_limit(bench.output_sizes(f.format));
        for (KillAt at : {KillAt::RowStart, KillAt::WriteBeyondLimit}) {
            SCOPED_TRACE(std::string(f.name) + (at == KillAt::RowStart ? " row" : " write"));
            const fs::path folder = bench.dir / (std::string("killed-") + f.name + "-" +
                                                 (at == KillAt::RowStart ? "row" : "write"));
            fs::create_directories(folder);
            ASSERT_TRUE(killed_export(bench, f.format, folder, at, limit));
            check_final_files(f.format, folder, bench.listed, bench.reference_mbox);
            if (f.format == OUTPUT_FORMAT_PST || f.format == OUTPUT_FORMAT_MBOX) {
                // The one file of the export was being written: it is there under a partial
                // name only.
                EXPECT_EQ(partial_names(folder).size(), 1u);
                EXPECT_EQ(names_in(folder).size(), 1u);
            }

            const ExportResult next = bench.run(f.format, folder);
            EXPECT_TRUE(next.all_written()) << next.summary_line();
            EXPECT_TRUE(partial_names(folder).empty()) << "the killed run's leftovers stay";
            check_final_files(f.format, folder, bench.listed, bench.reference_mbox);
        }
    }
}

// Two exports into one folder at once, in two processes: every row of both reaches a file of
// its own, whole, and each RTF's attachments lie beside it.
TEST(ExportFaults, TwoExportsAtOnceLoseNothing) {
    constexpr int ROWS = 40;
    FaultBench bench("faults-two", ROWS);
    for (const FormatCase& f : FORMATS) {
        if (library_format(f.format) && !have_writers())
            continue;
        SCOPED_TRACE(f.name);
        const fs::path folder = bench.dir / (std::string("two-") + f.name);
        fs::create_directories(folder);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Both start together, when the gate opens.
                ::close(gate[1]);
                char byte;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                // Each run has a private temporary folder of its own.
                auto own = test::private_temp(bench.dir / ("tmp-" + std::to_string(::getpid())));
                const ExportResult result = bench.run(f.format, folder, nullptr, own.get());
                own.reset();
                ::_exit(result.all_written() ? 0 : 10 + result.exit_status());
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::size_t found =
            check_final_files(f.format, folder, bench.listed, bench.reference_mbox);
        EXPECT_EQ(found, f.format == OUTPUT_FORMAT_PST ? 2u : 2u * ROWS);
        EXPECT_TRUE(partial_names(folder).empty());
    }
}

// A name taken by another export while a row is being written: the row goes under the next
// free number, and an RTF file and its attachment folder keep one number between them.
TEST(ExportFaults, ANameTakenWhileTheRowIsWrittenGoesToTheNextNumber) {
    const fs::path dir = test::fresh_dir("faults-taken");
    const auto temp = test::private_temp(dir / "tmp");
    test::ListedStore listed(dir, "Inbox.dbx", fault_texts(1));
    VectorRowSource rows(listed.list.rows);
    struct Case {
        const char* name;
        bool msg;
        const char* planted;
        bool planted_folder;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"msg_file",
         true,
         "Recoverd_MSG_ 00001.msg",
         false,
         {"Recoverd_MSG_ 00001.msg", "Recoverd_MSG_ 00002.msg"}},
        {"rtf_file",
         false,
         "Recoverd_RTF_00001.rtf",
         false,
         {"Recoverd_RTF_00001.rtf", "Recoverd_RTF_00002.rtf", "Recoverd_RTF_00002_Attachment"}},
        {"rtf_folder",
         false,
         "Recoverd_RTF_00001_Attachment",
         true,
         {"Recoverd_RTF_00001_Attachment", "Recoverd_RTF_00002.rtf",
          "Recoverd_RTF_00002_Attachment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name;
        fs::create_directories(out);
        test::FakeWriters fakes;
        // The other export takes the row's first number while the row is in the scratch store.
        fakes.on_add_message = [&](int) {
            if (c.planted_folder)
                fs::create_directory(out / c.planted);
            else
                test::write_file(out / c.planted, {'o', 't', 'h', 'e', 'r'});
        };
        auto state = listed.state();
        const LibraryExportSetup setup{*temp, fakes.writers()};
        const ExportResult result =
            c.msg ? export_msg(state, rows, out, listed.path, rows.row_count(), setup)
                  : export_rtf(state, rows, out, listed.path, rows.row_count(), setup);
        EXPECT_TRUE(result.all_written()) << result.summary_line();
        EXPECT_EQ(names_in(out), c.expected);
        if (!c.planted_folder) {
            EXPECT_EQ(read_text(out / c.planted), "other");
        }
    }
}

// A PST whose name another export took while it was being written is kept under the next
// number, not thrown away.
TEST(ExportFaults, APstWhoseNameWasTakenMeanwhileGoesUnderTheNextNumber) {
    if (!have_writers())
        GTEST_SKIP() << "this build has no store file writer";
    FaultBench bench("faults-pst-taken", 3);
    const fs::path folder = bench.dir / "out";
    fs::create_directories(folder);
    // The second export runs whole while the first is at its last row.
    class SecondExport final : public ProgressSink {
      public:
        SecondExport(FaultBench& bench, const fs::path& folder)
            : m_bench(bench), m_folder(folder) {}
        void start(std::uint32_t) override {}
        void step(const char*, std::uint64_t position) override {
            if (position != 2 || inner)
                return;
            std::atomic<bool> running{true};
            ExportState state{running, m_bench.listed.store.get(), RECOVERY_MODE_STANDARD, nullptr};
            inner = export_pst(state, m_bench.rows, m_folder, m_bench.listed.path,
                               m_bench.rows.row_count(), LibraryExportSetup{*m_bench.temp});
        }
        void end() override {}
        std::optional<ExportResult> inner;

      private:
        FaultBench& m_bench;
        fs::path m_folder;
    } second(bench, folder);
    const ExportResult outer = bench.run(OUTPUT_FORMAT_PST, folder, &second);
    ASSERT_TRUE(second.inner);
    EXPECT_TRUE(second.inner->all_written()) << second.inner->summary_line();
    EXPECT_TRUE(outer.all_written()) << outer.summary_line();
    EXPECT_EQ(second.inner->output, folder / "INBOX.PST");
    EXPECT_EQ(outer.output, folder / "00001INBOX.PST");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"00001INBOX.PST", "INBOX.PST"}));
    for (const auto& name : names_in(folder))
        EXPECT_TRUE(test::check_pst_file(folder / name).ok) << name;
}

// The count line accounts for every requested row, also those an export that gave up part way
// never reached.
TEST(ExportFaults, TheCountLineAccountsForEveryRow) {
    struct Case {
        const char* name;
        std::size_t requested, written, failed;
        bool completed, stopped;
        const char* line;
    };
    const Case cases[] = {
        {"gave_up_part_way", 4, 1, 1, false, false,
         "wrote 1 of 4 messages; 1 failed: full; 2 not written; export failed: gone"},
        {"gave_up_at_once", 2, 0, 0, false, false, "wrote 0 of 2 messages; export failed: gone"},
        {"stopped", 3, 1, 0, true, true, "wrote 1 of 3 messages; stopped before the end"},
        {"all", 2, 2, 0, true, false, "wrote 2 of 2 messages"},
    };
    for (const Case& c : cases) {
        ExportResult result;
        result.requested = c.requested;
        result.written = c.written;
        for (std::size_t i = 0; i < c.failed; ++i)
            result.add_problem(i, RowOutcome::Failed, "full");
        result.completed = c.completed;
        result.stopped = c.stopped;
        if (!c.completed)
            result.error = "gone";
        EXPECT_EQ(result.summary_line(), c.line) << c.name;
    }
}

// Clearing the leftovers of killed runs takes partial files and folders of this program whose
// writer is gone, and nothing else.
TEST(OutputFolder, ClearsOnlyPartialsWhoseWriterIsGone) {
    const fs::path dir = test::fresh_dir("output-folder-clear");
    const std::string dead = ".quillomarent-0123456789abcdef.part";
    const std::string dead_folder = ".quillomarent-00000000000000aa.part";
    const std::string live = ".quillomarent-fedcba9876543210.part";
    const std::string link = ".quillomarent-1111111111111111.part";
    const std::string fifo = ".quillomarent-2222222222222222.part";
    const std::vector<std::string> users = {
        "notes.part", ".quillomarent-0123.part", ".quillomarent-0123456789ABCDEF.part",
        ".quillomarent-0123456789abcdef.part.bak", "Recoverd_EML_00001.eml"};
    test::write_file(dir / dead, {'x'});
    fs::create_directory(dir / dead_folder);
    test::write_file(dir / dead_folder / "note.txt", {'y'});
    test::write_file(dir / live, {'z'});
    const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    fs::create_symlink(dir / "Recoverd_EML_00001.eml", dir / link);
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    for (const std::string& name : users)
        test::write_file(dir / name, {'u'});

    auto opened = OutputFolder::open(dir, false);
    ASSERT_TRUE(test::succeeded(opened));
    const std::unique_ptr<OutputFolder>& folder = *opened;
    std::vector<std::string> expected = users;
    expected.insert(expected.end(), {live, link, fifo});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected);
    ::close(held);

    // Once its writer is gone, the file held above goes with the next clearing.
    EXPECT_EQ(clear_dead_partials(folder->fd()), 1u);
    EXPECT_FALSE(fs::exists(dir / live));
}

// A partial file is put in place only under a free name, and goes when its writer drops it.
TEST(OutputFolder, PartialFilesArePublishedWithoutReplacingAnything) {
    const fs::path dir = test::fresh_dir("output-folder-publish");
    auto opened = OutputFolder::open(dir / "made", true);
    ASSERT_TRUE(test::succeeded(opened));
    const std::unique_ptr<OutputFolder>& folder = *opened;
    test::write_file(dir / "made" / "n1", {'o', 'l', 'd'});
    fs::create_directory(dir / "made" / "n2");
    const NumberedName names = [](std::uint64_t n) { return "n" + std::to_string(n); };
    {
        auto file = PartialFile::create(folder->fd());
        ASSERT_TRUE(file);
        ASSERT_TRUE(::write(file->fd(), "new", 3) == 3);
        const auto name = file->publish(names, 1);
        ASSERT_TRUE(test::succeeded(name));
        EXPECT_EQ(*name, "n3");
    }
    {
        auto dropped = PartialFile::create(folder->fd());
        ASSERT_TRUE(dropped);
        EXPECT_EQ(partial_names(dir / "made").size(), 1u);
    }
    EXPECT_EQ(names_in(dir / "made"), (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(read_text(dir / "made" / "n1"), "old");
    EXPECT_EQ(read_text(dir / "made" / "n3"), "new");
}

// Another run clears the folder over and over while partial files and folders are made, written
// and put in place in it: a partial entry taken for a dead one between its making and its lock
// is made again under a new name, so that every one of them reaches its final name.
TEST(OutputFolder, PartialsMadeWhileAnotherRunClearsTheFolderAllReachTheirNames) {
    const fs::path dir = test::fresh_dir("output-folder-race");
    auto opened = OutputFolder::open(dir / "out", true);
    ASSERT_TRUE(test::succeeded(opened));
    const std::unique_ptr<OutputFolder>& folder = *opened;
    const pid_t clearer = ::fork();
    ASSERT_GE(clearer, 0);
    if (clearer == 0) {
        auto own = OutputFolder::open(dir / "out", false);
        for (;;) {
            if (own)
                clear_dead_partials((*own)->fd());
        }
    }
    constexpr int FILES = 2000;
    int published = 0;
    for (int i = 0; i < FILES; ++i) {
        auto file = PartialFile::create(folder->fd());
        if (!file)
            break;
        std::unique_ptr<PartialFolder> attachments =
            i % 4 == 0 ? PartialFolder::create(folder->fd()) : nullptr;
        if (i % 4 == 0 && !attachments)
            break;
        const std::string text = "message " + std::to_string(i);
        if (::write(file->fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            break;
        const auto name = publish_pair(
            *file, attachments.get(), [](std::uint64_t n) { return "m" + std::to_string(n); },
            [](std::uint64_t n) { return "m" + std::to_string(n) + "_parts"; }, 1);
        if (!name)
            break;
        ++published;
    }
    ::kill(clearer, SIGKILL);
    ::waitpid(clearer, nullptr, 0);
    EXPECT_EQ(published, FILES);
    EXPECT_TRUE(partial_names(dir / "out").empty());
}

} // namespace
} // namespace quill
