#include "cli/cli.h"

#include "export/dbx_export.h"
#include "export/eml_writer.h"
#include "export/library_exports.h"
#include "export/store_namespace.h"
#include "export/mbox_writer.h"
#include "headers/charset.h"
#include "recovery/listing.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

constexpr const char* PROGRAM = "quillomarent-cli";

// The output folder below the destination, per format.
const char* output_folder_name(const std::string& format) {
    if (format == "msg")
        return "Recoverd_As_MSG";
    if (format == "rtf")
        return "Recoverd_As_RTF";
    if (format == "pst")
        return "Recoverd_As_PST";
    return "Recoverd_As_EML";
}

// A folder of this run only (0700, below $TMPDIR), for the temporary messages and the scratch
// store of the MSG, RTF and PST exports; removed with everything in it when the command ends.
class RunTempFolder {
  public:
    RunTempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillomarent-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~RunTempFolder() {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    RunTempFolder(const RunTempFolder&) = delete;
    RunTempFolder& operator=(const RunTempFolder&) = delete;
    // The folder the exports work in, or empty when none could be made.
    std::filesystem::path info_temp() const {
        return m_path.empty() ? m_path : m_path / "InfoTemp";
    }

  private:
    std::filesystem::path m_path;
};

// Message text made safe before it reaches a terminal or a line-based reader: control
// characters (C0, DEL and the C1 range) become blanks, and bytes that are not UTF-8 become
// U+FFFD, so that no escape sequence from a message runs and JSON output stays valid.
std::string safe_terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::string_view piece = text.substr(i, length);
        if (length == 1 || piece.size() != length || !is_valid_utf8(piece)) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (c == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0)
            out.push_back(' ');
        else
            out += piece;
        i += length;
    }
    return out;
}

// Collects the rows a listing makes.
class CollectingList final : public MessageListSink {
  public:
    std::size_t row_count() const override { return rows.size(); }
    void remove_all_rows() override { rows.clear(); }
    void append_row(message_row row) override { rows.push_back(std::move(row)); }
    std::vector<message_row> rows;
};

// Writes each row as the listing makes it, as a tab-separated line or as the next element of the
// JSON document's "rows" array, and keeps none: the command line's memory does not grow with the
// number of rows. The output is the same, byte for byte, as that of the whole document at once.
class RowPrinter final : public MessageListSink {
public:
    RowPrinter(std::FILE* out, bool json, const std::string& file, const char* mode)
        : m_out(out), m_json(json) {
        if (json) {
            m_head = "{\n  \"file\": " + json_text(file) + ",\n  \"mode\": " + json_text(mode) +
                     ",\n  \"rows\": ";
        }
    }

    std::size_t row_count() const override { return m_rows; }
    // Rows written are out of reach; a listing only clears a list that holds rows, and this one
    // starts empty.
    void remove_all_rows() override {}

    void append_row(message_row row) override {
        if (!m_json) {
            std::fprintf(m_out, "%zu\t%s\t%s\t%s\t%s\t%s\n", m_rows, row.status.c_str(),
                         row.attachment ? "A" : "-", tsv_field(row.from).c_str(),
                         tsv_field(row.subject).c_str(), tsv_field(row.date).c_str());
            ++m_rows;
            return;
        }
        nlohmann::ordered_json item = {{"row", m_rows},
                                       {"item", row.item_data},
                                       {"status", row.status},
                                       {"attachment", row.attachment},
                                       {"from", row.from},
                                       {"subject", row.subject},
                                       {"date", row.date}};
        // Texts are UTF-8; a stray invalid byte becomes U+FFFD rather than failing the document.
        std::string text =
            item.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // The element sits two levels deep in the document.
        std::string indented = m_rows == 0 ? m_head + "[\n    " : ",\n    ";
        for (char c : text) {
            indented.push_back(c);
            if (c == '\n')
                indented += "    ";
        }
        std::fputs(indented.c_str(), m_out);
        ++m_rows;
    }

    // Ends the document after the last row.
    void finish() {
        if (!m_json)
            return;
        if (m_rows == 0)
            std::fputs((m_head + "[]\n}\n").c_str(), m_out);
        else
            std::fputs("\n  ]\n}\n", m_out);
    }

private:
    static std::string json_text(const std::string& text) {
        return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace);
    }
    // One field of a tab-separated line: the row's UTF-8 text, made safe for a terminal.
    static std::string tsv_field(const std::string& text) { return safe_terminal_text(text); }

    std::FILE* m_out;
    bool m_json;
    std::string m_head;
    std::size_t m_rows = 0;
};

// A progress bar on a terminal: redrawn only when the shown percentage changes, so the scan's
// per-position steps cost a comparison each.
class TerminalProgress final : public ProgressSink {
  public:
    explicit TerminalProgress(std::FILE* stream) : m_stream(stream) {}
    ~TerminalProgress() override { finish_line(); }

    void start(std::uint32_t maximum) override {
        finish_line();
        m_maximum = maximum;
        m_next_position = 0;
        m_shown = -1;
    }
    void step(const char* text, std::uint64_t position) override {
        if (position < m_next_position || m_maximum == 0)
            return;
        int permille = static_cast<int>(std::min<std::uint64_t>(position * 1000 / m_maximum, 1000));
        m_next_position = (static_cast<std::uint64_t>(permille) + 1) * m_maximum / 1000;
        if (permille / 10 == m_shown)
            return;
        m_shown = permille / 10;
        draw(text);
    }
    void step_run(const char* text, std::uint64_t first, std::uint64_t count,
                  std::uint64_t stride) override {
        if (count != 0)
            step(text, first + (count - 1) * stride);
    }
    void end() override { finish_line(); }

  private:
    void draw(const char* text) {
        constexpr int WIDTH = 30;
        int filled = m_shown * WIDTH / 100;
        std::string label = text ? safe_terminal_text(text) : std::string();
        if (label.size() > 40) {
            // Cut at a character boundary: continuation bytes of UTF-8 are 10xxxxxx.
            std::size_t cut = 37;
            while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80)
                --cut;
            label = label.substr(0, cut) + "...";
        }
        std::fprintf(m_stream, "\r[%-*s] %3d%% %-40s", WIDTH,
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), m_shown,
                     label.c_str());
        std::fflush(m_stream);
        m_drawn = true;
    }
    void finish_line() {
        if (m_drawn) {
            std::fputc('\n', m_stream);
            std::fflush(m_stream);
        }
        m_drawn = false;
        m_maximum = 0;
    }

    std::FILE* m_stream;
    std::uint32_t m_maximum = 0;
    std::uint64_t m_next_position = 0;
    int m_shown = -1;
    bool m_drawn = false;
};

struct CommonOptions {
    std::string mode = "standard";
    bool recover = false;
    bool quiet = false;
    std::string file;
};

int mode_value(const CommonOptions& options) {
    if (options.recover || options.mode == "advanced")
        return RECOVERY_MODE_ADVANCED;
    if (options.mode == "raw")
        return RECOVERY_MODE_RAW;
    return RECOVERY_MODE_STANDARD;
}

const char* mode_name(int mode) {
    switch (mode) {
    case RECOVERY_MODE_ADVANCED:
        return "advanced";
    case RECOVERY_MODE_RAW:
        return "raw";
    default:
        return "standard";
    }
}

struct Listing {
    CollectingList list;
    MessageListSink* sink = nullptr; // where the rows go instead of `list`, when set
    DbxFilePtr store;
    int mode = RECOVERY_MODE_STANDARD;
};

// Runs the listing of the chosen mode. False (with the error written) when the file cannot be read.
bool run_mode_listing(const CommonOptions& options, Listing& listing, std::FILE* err) {
    std::filesystem::path path(options.file);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::fprintf(err, "%s: cannot open %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(EISDIR));
        return false;
    }
    DbxStream probe;
    if (!probe.open(path)) {
        std::fprintf(err, "%s: cannot open %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(errno));
        return false;
    }
    probe.close();

    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    std::atomic<int> running{1};
    MessageListSink& rows = listing.sink ? *listing.sink : listing.list;
    ListingContext context{running, rows, terminal ? &bar : nullptr, listing.store,
                           dbx_console{err, (options.quiet || terminal) ? nullptr : err}};
    listing.mode = mode_value(options);
    run_listing(context, listing.mode, path);
    bar.end();

    if (listing.mode != RECOVERY_MODE_RAW && listing.store &&
        listing.store->kind != DBX_KIND_MESSAGES)
        std::fprintf(err, "%s: %s is not a DBX message store; nothing to list in %s mode\n",
                     PROGRAM, options.file.c_str(), mode_name(listing.mode));
    return true;
}

void add_common(CLI::App& command, CommonOptions& options) {
    command.add_option("--mode", options.mode, "Recovery mode")
        ->check(CLI::IsMember({"standard", "advanced", "raw"}));
    command.add_flag("--recover", options.recover, "Same as --mode advanced");
    command.add_flag("-q,--quiet", options.quiet, "No progress on standard error");
    command.add_option("FILE", options.file, "DBX file")->required();
}

int list_command(const CommonOptions& options, bool json, std::FILE* out, std::FILE* err) {
    Listing listing;
    RowPrinter printer(out, json, options.file, mode_name(mode_value(options)));
    listing.sink = &printer;
    if (!run_mode_listing(options, listing, err))
        return 1;
    printer.finish();
    return std::ferror(out) ? 1 : 0;
}

// Writes the checked rows into one mbox file below `out_dir` and prints its path.
int export_mbox_command(const CommonOptions& options, Listing& listing, const std::string& out_dir,
                        std::FILE* out, std::FILE* err) {
    std::filesystem::path folder = std::filesystem::path(out_dir) / MBOX_FOLDER;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        std::fprintf(err, "%s: cannot create the output folder %s: %s\n", PROGRAM, folder.c_str(),
                     ec ? ec.message().c_str() : "not a directory");
        return 1;
    }
    std::atomic<int> running{1};
    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    VectorRowSource source(listing.list.rows);
    const ExportResult result = export_mbox(state, source, folder, options.file, listing.list.rows.size());
    bar.end();
    if (!result.error.empty())
        std::fprintf(err, "%s: %s\n", PROGRAM, safe_terminal_text(result.error).c_str());
    if (!result.all_written())
        std::fprintf(err, "%s: %s\n", PROGRAM, result.summary_line().c_str());
    if (!result.output.empty())
        std::fprintf(out, "%s\n", safe_terminal_text(result.output.string()).c_str());
    return std::ferror(out) ? 1 : result.exit_status();
}

// A private folder for the temporary messages of one export: 0700, made fresh.
std::filesystem::path private_temp_folder(std::error_code& ec) {
    std::string name = (std::filesystem::temp_directory_path(ec) / "quillomarent-XXXXXX").string();
    if (ec)
        return {};
    if (!::mkdtemp(name.data())) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    return name;
}

// Puts the checked rows into a subfolder, named by the file's path, of the store folder at
// `folder_path` in the store at `store_dir`, and prints the subfolder's store file.
int export_dbx_command(const CommonOptions& options, Listing& listing, const std::string& store_dir,
                       const std::string& folder_path, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty() ? local_store_folder(std::nullopt)
                                           : std::filesystem::path(store_dir));
    StoreError error;
    if (!store.initialize(error)) {
        std::fprintf(err, "%s: %s\n", PROGRAM, safe_terminal_text(error.detail).c_str());
        return 1;
    }
    const auto target = store.find_path(folder_path);
    if (!target) {
        std::fprintf(err, "%s: --folder: the store in %s has no folder \"%s\"\n", PROGRAM,
                     safe_terminal_text(store.folder().string()).c_str(),
                     safe_terminal_text(folder_path).c_str());
        return 1;
    }
    std::error_code ec;
    const std::filesystem::path temp = private_temp_folder(ec);
    if (ec) {
        std::fprintf(err, "%s: cannot make a temporary folder: %s\n", PROGRAM, ec.message().c_str());
        return 1;
    }
    std::atomic<int> running{1};
    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    VectorRowSource source(listing.list.rows);
    bar.start(static_cast<std::uint32_t>(listing.list.rows.size()));
    const ExportResult result = export_dbx(state, store, *target, options.file, source,
                                           listing.list.rows.size(), temp);
    bar.end();
    std::filesystem::remove_all(temp, ec);
    if (!result.error.empty())
        std::fprintf(err, "%s: %s\n", PROGRAM, safe_terminal_text(result.error).c_str());
    if (!result.all_written())
        std::fprintf(err, "%s: %s\n", PROGRAM, result.summary_line().c_str());
    if (result.completed && !result.output.empty())
        std::fprintf(out, "%s\n", safe_terminal_text(result.output.string()).c_str());
    return std::ferror(out) ? 1 : result.exit_status();
}

// One line per folder of the store, in the store's order under each parent: id, parent id, the
// path of names from the top and the message store's file name, separated by tabs.
int folders_command(const std::string& store_dir, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty() ? local_store_folder(std::nullopt)
                                           : std::filesystem::path(store_dir));
    StoreError error;
    if (!store.initialize(error)) {
        std::fprintf(err, "%s: %s\n", PROGRAM, safe_terminal_text(error.detail).c_str());
        return 1;
    }
    if (store.is_new_store())
        std::fprintf(err, "%s: no store in %s yet; these are the folders a save makes\n", PROGRAM,
                     safe_terminal_text(store.folder().string()).c_str());
    std::function<void(std::uint32_t, int)> print = [&](std::uint32_t id, int depth) {
        for (std::uint32_t child : store.sub_folders(id)) {
            const DbxFolderRecord* r = store.find(child);
            std::fprintf(out, "%u\t%u\t%s\t%s\n", r->id, r->parent_id,
                         safe_terminal_text(store.folder_path(child)).c_str(),
                         safe_terminal_text(r->file_name).c_str());
            if (depth < 64)
                print(child, depth + 1);
        }
    };
    print(0, 0);
    return std::ferror(out) ? 1 : 0;
}

// Where a save as DBX goes: a store folder (the local store when empty) and a folder in it.
struct DbxDestination {
    std::string store_dir;
    std::string folder = "Local Folders/Inbox";
};

int export_command(const CommonOptions& options, const std::vector<std::size_t>& selected,
                   bool rows_given, const std::string& format, const std::string& out_dir,
                   const DbxDestination& dbx, std::FILE* out, std::FILE* err) {
    if (format != "dbx" && out_dir.empty()) {
        std::fprintf(err, "%s: --out is required for --format %s\n", PROGRAM, format.c_str());
        return 2;
    }
    Listing listing;
    if (!run_mode_listing(options, listing, err))
        return 1;
    std::vector<message_row>& rows = listing.list.rows;
    if (rows_given) {
        std::set<std::size_t> wanted(selected.begin(), selected.end());
        for (std::size_t row : wanted) {
            if (row >= rows.size()) {
                std::fprintf(err, "%s: --rows: row %zu does not exist (the listing has %zu rows)\n",
                             PROGRAM, row, rows.size());
                return 2;
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].checked = wanted.count(i) != 0;
    }
    if (format == "mbox")
        return export_mbox_command(options, listing, out_dir, out, err);
    if (format == "dbx")
        return export_dbx_command(options, listing, dbx.store_dir, dbx.folder, out, err);

    std::filesystem::path folder = std::filesystem::path(out_dir) / output_folder_name(format);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        std::fprintf(err, "%s: cannot create the output folder %s: %s\n", PROGRAM, folder.c_str(),
                     ec ? ec.message().c_str() : "not a directory");
        return 1;
    }

    std::atomic<int> running{1};
    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    VectorRowSource source(rows);
    if (format != "eml") {
        RunTempFolder temp;
        const LibraryExportSetup setup{temp.info_temp()};
        ExportResult result;
        if (format == "pst")
            result = export_pst(state, source, folder, options.file, rows.size(), setup);
        else if (format == "msg")
            result = export_msg(state, source, folder, options.file, rows.size(), setup);
        else
            result = export_rtf(state, source, folder, options.file, rows.size(), setup);
        bar.end();
        if (result.completed)
            std::fprintf(out, "%s\n", safe_terminal_text(result.output.string()).c_str());
        std::string summary = result.summary_line();
        std::fprintf(err, "%s: %s\n", PROGRAM, summary.c_str());
        if (std::ferror(out))
            return 1;
        return result.exit_status();
    }
    if (!export_eml(state, source, folder, options.file, rows.size())) {
        bar.end();
        std::fprintf(err, "%s: the export stopped: a file could not be created in %s\n", PROGRAM,
                     folder.c_str());
        return 1;
    }
    bar.end();
    std::fprintf(out, "%s\n", folder.c_str());
    return std::ferror(out) ? 1 : 0;
}

} // namespace

int run_cli(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    CLI::App app{
        "Quillomarent DBX Recovery: lists and saves the messages of Outlook Express DBX stores",
        PROGRAM};
    app.require_subcommand(1, 1);

    CommonOptions list_options;
    bool json = false;
    CLI::App* list = app.add_subcommand("list", "List the messages of a store, one per line");
    add_common(*list, list_options);
    list->add_flag("--json", json, "One JSON document instead of lines");

    CommonOptions export_options;
    std::string format = "eml";
    std::vector<std::size_t> rows;
    std::string out_dir;
    CLI::App* exporter = app.add_subcommand("export", "Save messages of a store as files");
    add_common(*exporter, export_options);
    exporter->add_option("--format", format, "Output format")
        ->check(CLI::IsMember({"eml", "mbox", "dbx", "msg", "rtf", "pst"}));
    CLI::Option* rows_option =
        exporter->add_option("--rows", rows, "Rows to save (0-based, comma separated); default all")
            ->delimiter(',');
    exporter->add_option("--out", out_dir, "Destination folder (eml, mbox)");
    DbxDestination dbx;
    exporter->add_option("--store", dbx.store_dir,
                         "Outlook Express store folder (dbx); default the local store");
    exporter->add_option("--folder", dbx.folder,
                         "Folder of the store to save into, names from the top joined by \"/\" "
                         "(dbx); default \"Local Folders/Inbox\"");

    std::string folders_store;
    CLI::App* folders = app.add_subcommand(
        "folders", "List the folders of an Outlook Express store: id, parent id, path, file name");
    folders->add_option("--store", folders_store, "Store folder; default the local store");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::string help = app.help();
        std::fputs(help.c_str(), out);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::string help = app.help("", CLI::AppFormatMode::All);
        std::fputs(help.c_str(), out);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(err, "%s: %s\n", PROGRAM, e.what());
        std::fprintf(err, "Run with --help for usage.\n");
        return 2;
    }

    if (list->parsed())
        return list_command(list_options, json, out, err);
    if (folders->parsed())
        return folders_command(folders_store, out, err);
    return export_command(export_options, rows, rows_option->count() > 0, format, out_dir, dbx,
                          out, err);
}

} // namespace quill
