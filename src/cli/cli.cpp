#include "cli/cli.h"

#include "discovery/store_discovery.h"
#include "engine/byte_order.h"
#include "engine/dbx_layout.h"
#include "engine/utf8.h"
#include "export/dbx_export.h"
#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/library_exports.h"
#include "export/mbox_writer.h"
#include "export/output_folder.h"
#include "export/output_format.h"
#include "export/private_temp.h"
#include "export/row_source.h"
#include "export/store_convert.h"
#include "export/store_namespace.h"
#include "headers/charset.h"
#include "recovery/listing.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
namespace quill {

namespace {

constexpr const char* PROGRAM = "quillomarent-cli";

// Collects the rows a listing makes for a save, keeping of each only what the writers read:
// its item, the start of a Raw row's message, its check mark and its subject, in two flat
// tables (32 bytes and the subject's bytes a row). The column texts a save never reads are not
// kept, so a save of a large store holds a small part of what its rows would take.
class CollectedRows final : public MessageListSink, public RowSource {
  public:
    std::size_t row_count() const override { return m_rows.size(); }
    void remove_all_rows() override {
        m_rows.clear();
        m_subjects.clear();
    }
    void append_row(message_row row) override {
        m_subjects += row.subject;
        m_rows.push_back({row.item_data, row.hit ? row.hit->start_offset : 0, m_subjects.size(),
                          row.hit.has_value(), row.checked, row.complete});
    }

    bool row_checked(std::size_t row) const override { return m_rows[row].checked; }
    void set_checked(std::size_t row, bool checked) { m_rows[row].checked = checked; }
    std::int64_t row_item_data(std::size_t row) const override { return m_rows[row].item; }
    std::string row_subject(std::size_t row) const override {
        const std::size_t begin = row == 0 ? 0 : m_rows[row - 1].subject_end;
        return m_subjects.substr(begin, m_rows[row].subject_end - begin);
    }
    std::optional<std::uint64_t> row_raw_start(std::size_t row) const override {
        if (!m_rows[row].raw)
            return std::nullopt;
        return m_rows[row].raw_start;
    }
    bool row_complete(std::size_t row) const override { return m_rows[row].complete; }

  private:
    struct Row {
        std::int64_t item;
        std::uint64_t raw_start;
        std::size_t subject_end; // the subject is m_subjects[previous row's end, this end)
        bool raw;
        bool checked;
        bool complete;
    };
    std::vector<Row> m_rows;
    std::string m_subjects;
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
        // One line or element is made in a buffer kept from row to row and written at once.
        m_line.clear();
        if (!m_json) {
            // Text fields: the row's UTF-8 text with tabs and line breaks blanked and other
            // control characters shown as U+FFFD.
            append_number(m_line, m_rows);
            m_line += '\t';
            m_line += row.status;
            m_line += row.attachment ? "\tA\t" : "\t-\t";
            append_terminal_text(m_line, row.from);
            m_line += '\t';
            append_terminal_text(m_line, row.subject);
            m_line += '\t';
            append_terminal_text(m_line, row.date);
            m_line += '\n';
        } else {
            m_line += m_rows == 0 ? m_head + "[\n    " : ",\n    ";
            if (is_valid_utf8(row.status) && is_valid_utf8(row.from) &&
                is_valid_utf8(row.subject) && is_valid_utf8(row.date) &&
                is_valid_utf8(row.incomplete_reason))
                append_json_element(m_line, row);
            else
                append_json_element_replacing(m_line, row);
        }
        std::fwrite(m_line.data(), 1, m_line.size(), m_out);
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
    static void append_number(std::string& out, std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }

    // A JSON string of valid UTF-8 text, escaped as the JSON library escapes it: the short
    // escapes, \u00xx for the other control characters, every other character as it is.
    static void append_json_string(std::string& out, std::string_view text) {
        out += '"';
        for (const char c : text) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char HEX[] = "0123456789abcdef";
                    out += "\\u00";
                    out += HEX[static_cast<unsigned char>(c) >> 4];
                    out += HEX[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
            }
        }
        out += '"';
    }

    // The row's element, two levels deep in the document, its texts valid UTF-8.
    static void append_json_element(std::string& out, const message_row& row, std::size_t number) {
        out += "{\n      \"row\": ";
        append_number(out, static_cast<std::int64_t>(number));
        out += ",\n      \"item\": ";
        append_number(out, row.item_data);
        out += ",\n      \"status\": ";
        append_json_string(out, row.status);
        out += row.attachment ? ",\n      \"attachment\": true" : ",\n      \"attachment\": false";
        out += row.complete ? ",\n      \"complete\": true" : ",\n      \"complete\": false";
        if (!row.complete) {
            out += ",\n      \"incomplete_reason\": ";
            append_json_string(out, row.incomplete_reason);
        }
        out += ",\n      \"from\": ";
        append_json_string(out, row.from);
        out += ",\n      \"subject\": ";
        append_json_string(out, row.subject);
        out += ",\n      \"date\": ";
        append_json_string(out, row.date);
        out += "\n    }";
    }
    void append_json_element(std::string& out, const message_row& row) const {
        append_json_element(out, row, m_rows);
    }

    // The same through the JSON library, for texts with bytes that are not UTF-8: each
    // becomes U+FFFD rather than failing the document.
    void append_json_element_replacing(std::string& out, const message_row& row) const {
        nlohmann::ordered_json item = {{"row", m_rows},
                                       {"item", row.item_data},
                                       {"status", row.status},
                                       {"attachment", row.attachment},
                                       {"complete", row.complete}};
        if (!row.complete)
            item["incomplete_reason"] = row.incomplete_reason;
        item["from"] = row.from;
        item["subject"] = row.subject;
        item["date"] = row.date;
        const std::string text =
            item.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        for (char c : text) {
            out.push_back(c);
            if (c == '\n')
                out += "    ";
        }
    }

    static std::string json_text(const std::string& text) {
        return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace);
    }

    std::FILE* m_out;
    bool m_json;
    std::string m_head;
    std::string m_line;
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
        std::string label = text ? terminal_text(text) : std::string();
        if (label.size() > 40)
            label = std::string(utf8_prefix(label, 37)) + "...";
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

// Flushes `out`; false (with the error written) when what was written did not all reach it.
bool flush_output(std::FILE* out, std::FILE* err) {
    errno = 0;
    if (std::fflush(out) == 0 && !std::ferror(out))
        return true;
    const int error = errno;
    std::fprintf(err, "%s: cannot write to standard output: %s\n", PROGRAM,
                 error ? std::strerror(error) : "write error");
    return false;
}

// Rows named by --rows: decimal numbers and ranges "3-7", comma separated.
struct RowRange {
    std::size_t first = 0;
    std::size_t last = 0;
    std::string item; // as given, for messages
};

bool parse_decimal(std::string_view text, std::size_t& value) {
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

// The ranges of `text`; nullopt with `bad_item` set at the first item that is no decimal row
// number or range (an empty list or item, a sign, a hexadecimal form, a range running down).
std::optional<std::vector<RowRange>> parse_row_list(const std::string& text,
                                                    std::string& bad_item) {
    std::vector<RowRange> ranges;
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = text.find(',', at);
        std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        RowRange range{0, 0, item};
        std::size_t dash = item.find('-');
        bool ok = dash == std::string::npos
                      ? parse_decimal(item, range.first)
                      : parse_decimal(std::string_view(item).substr(0, dash), range.first) &&
                            parse_decimal(std::string_view(item).substr(dash + 1), range.last);
        if (dash == std::string::npos)
            range.last = range.first;
        if (!ok || range.last < range.first) {
            bad_item = item;
            return std::nullopt;
        }
        ranges.push_back(std::move(range));
        if (comma == std::string::npos)
            return ranges;
        at = comma + 1;
    }
}

struct Listing {
    CollectedRows list;
    MessageListSink* sink = nullptr; // where the rows go instead of `list`, when set
    DbxFilePtr store;
    int mode = RECOVERY_MODE_STANDARD;
};

// Runs the listing of the chosen mode. False (with the error written) when the file cannot be read.
bool run_mode_listing(const CommonOptions& options, Listing& listing, std::FILE* err) {
    std::filesystem::path path(options.file);
    // Only a regular file that can be read goes on to the listing: a FIFO or a device is no
    // store, and a read error is a failure rather than "not a DBX message store".
    DbxStream probe;
    switch (probe.open_store(path)) {
    case DbxOpenStatus::Opened:
        break;
    case DbxOpenStatus::NotRegular:
        std::fprintf(err, "%s: cannot open %s: not a regular file\n", PROGRAM,
                     options.file.c_str());
        return false;
    case DbxOpenStatus::Failed:
        std::fprintf(err, "%s: cannot open %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::uint8_t signature[DBX_SIGNATURE_BYTES] = {};
    const ssize_t got = ::pread(probe.fd(), signature, sizeof signature, 0);
    if (got < 0) {
        std::fprintf(err, "%s: cannot read %s: %s\n", PROGRAM, options.file.c_str(),
                     std::strerror(errno));
        return false;
    }
    probe.close();
    const bool message_store = got == static_cast<ssize_t>(sizeof signature) &&
                               load_u32(signature, 0) == DBX_SIGNATURE_0 &&
                               load_u32(signature, 4) == DBX_SIGNATURE_MESSAGES_1 &&
                               load_u32(signature, 8) == DBX_SIGNATURE_2 &&
                               load_u32(signature, 12) == DBX_SIGNATURE_3;

    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    std::atomic<int> running{1};
    MessageListSink& rows = listing.sink ? *listing.sink : listing.list;
    ListingContext context{running, rows, terminal ? &bar : nullptr, listing.store,
                           dbx_console{err, (options.quiet || terminal) ? nullptr : err}};
    listing.mode = mode_value(options);
    run_listing(context, listing.mode, path);
    bar.end();

    // A file that does not begin as a message store is refused in Standard mode, which reads
    // the store's own index. Advanced and Raw mode scan the bytes, as they must for a store
    // whose header is damaged: such a file is a store when the scan finds a message in it.
    if (!message_store && (listing.mode == RECOVERY_MODE_STANDARD || rows.row_count() == 0)) {
        std::fprintf(err, "%s: %s: not an Outlook Express message store\n", PROGRAM,
                     terminal_text(options.file).c_str());
        return false;
    }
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
    return flush_output(out, err) ? 0 : 1;
}

// Puts the checked rows into a subfolder, named by the file's path, of the store folder at
// `folder_path` in the store at `store_dir`, and prints the subfolder's store file.
int export_dbx_command(const CommonOptions& options, Listing& listing, const std::string& store_dir,
                       const std::string& folder_path, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty()
                             ? save_store_folder(discover_local_store_root(), options.file)
                             : std::filesystem::path(store_dir));
    StoreError error;
    if (!store.initialize(error)) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(error.detail).c_str());
        return 1;
    }
    const auto target = store.find_path(folder_path);
    if (!target) {
        std::fprintf(err, "%s: --folder: the store in %s has no folder \"%s\"\n", PROGRAM,
                     terminal_text(store.folder().string()).c_str(),
                     terminal_text(folder_path).c_str());
        return 1;
    }
    std::string temp_error;
    const auto temp = PrivateTempFolder::create(temp_error);
    if (!temp) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(temp_error).c_str());
        return 1;
    }
    std::atomic<int> running{1};
    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    const RowSource& source = listing.list;
    bar.start(static_cast<std::uint32_t>(listing.list.row_count()));
    ExportResult result =
        export_dbx(state, store, *target, options.file, source, listing.list.row_count(), *temp);
    bar.end();
    result.count_incomplete(source, listing.list.row_count());
    if (!result.error.empty())
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(result.error).c_str());
    if (result.completed && !result.output.empty())
        std::fprintf(out, "%s\n", terminal_text(result.output.string()).c_str());
    const bool output_ok = flush_output(out, err);
    // The count line ends every export, as it does for the other formats.
    std::fprintf(err, "%s\n", terminal_text(result.summary_line()).c_str());
    return output_ok ? result.exit_status() : 1;
}

// One line per folder of the store, in the store's order under each parent: id, parent id, the
// path of names from the top and the message store's file name, separated by tabs. A folder
// whose record names a file that is not a file of the store shows why instead of the file.
int folders_command(const std::string& store_dir, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty() ? save_store_folder(discover_local_store_root(), {})
                                           : std::filesystem::path(store_dir));
    StoreError error;
    if (!store.initialize(error)) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(error.detail).c_str());
        return 1;
    }
    if (store.is_new_store())
        std::fprintf(err, "%s: no store in %s yet; these are the folders a save makes\n", PROGRAM,
                     terminal_text(store.folder().string()).c_str());
    std::function<void(std::uint32_t, int)> print = [&](std::uint32_t id, int depth) {
        for (std::uint32_t child : store.sub_folders(id)) {
            const DbxFolderRecord* r = store.find(child);
            const auto problem = store.file_problem(child);
            const std::string file =
                problem ? "refused: '" + r->file_name + "' is " + *problem : r->file_name;
            std::fprintf(out, "%u\t%u\t%s\t%s\n", r->id, r->parent_id,
                         terminal_text(store.folder_path(child)).c_str(),
                         terminal_text(file).c_str());
            if (depth < STORE_FOLDER_MAX_DEPTH)
                print(child, depth + 1);
        }
    };
    print(0, 0);
    return flush_output(out, err) ? 0 : 1;
}

// Where a save as DBX goes: a store folder (the local store when empty) and a folder in it.
struct DbxDestination {
    std::string store_dir;
    std::string folder = "Local Folders/Inbox";
};

// A writer of one output format into a folder of its own below the destination.
using FormatWriter = ExportResult (*)(ExportState& state, const RowSource& rows,
                                      const std::filesystem::path& output_folder,
                                      const std::filesystem::path& dbx_path, std::size_t row_count);

struct FormatWriterEntry {
    int format;
    FormatWriter write;
};

// The formats made through the object library work in a private temporary folder of their own
// (temporary messages, the scratch store), removed when the export ends.
template <ExportResult (*Export)(ExportState&, const RowSource&, const std::filesystem::path&,
                                 const std::filesystem::path&, std::size_t,
                                 const LibraryExportSetup&)>
ExportResult through_library(ExportState& state, const RowSource& rows,
                             const std::filesystem::path& output_folder,
                             const std::filesystem::path& dbx_path, std::size_t row_count) {
    std::string temp_error;
    const auto temp = PrivateTempFolder::create(temp_error);
    if (!temp) {
        ExportResult result;
        result.completed = false;
        for (std::size_t row = 0; row < row_count && row < rows.row_count(); ++row)
            result.requested += rows.row_checked(row) ? 1 : 0;
        result.error = temp_error;
        return result;
    }
    return Export(state, rows, output_folder, dbx_path, row_count, LibraryExportSetup{*temp});
}

// The formats the command line can save; a format without an entry is refused before anything
// is read or written.
constexpr FormatWriterEntry FORMAT_WRITERS[] = {
    {OUTPUT_FORMAT_EML, &export_eml},
    {OUTPUT_FORMAT_MBOX, &export_mbox},
    {OUTPUT_FORMAT_MSG, &through_library<&export_msg>},
    {OUTPUT_FORMAT_RTF, &through_library<&export_rtf>},
    {OUTPUT_FORMAT_PST, &through_library<&export_pst>},
};

FormatWriter writer_for(int format) {
    for (const FormatWriterEntry& entry : FORMAT_WRITERS) {
        if (entry.format == format)
            return entry.write;
    }
    return nullptr;
}

struct ExportOptions {
    std::string format = "eml";
    std::string rows;
    bool rows_given = false;
    std::string out_dir;
    DbxDestination dbx;
};

// Ends an export: the summary line on standard error, and the status of the result (1 when the
// folder could not be printed).
int finish_export(const ExportResult& result, bool output_ok, std::FILE* err) {
    std::fprintf(err, "%s\n", terminal_text(result.summary_line()).c_str());
    if (!output_ok)
        return 1;
    return result.exit_status();
}

int export_command(const CommonOptions& options, const ExportOptions& export_options,
                   std::FILE* out, std::FILE* err) {
    const int format = output_format_from_name(export_options.format).value_or(OUTPUT_FORMAT_NONE);
    const FormatWriter write = writer_for(format);
    if (format != OUTPUT_FORMAT_DBX && export_options.out_dir.empty()) {
        std::fprintf(err, "%s: --out is required for --format %s\n", PROGRAM,
                     export_options.format.c_str());
        return 2;
    }
    if (!write && format != OUTPUT_FORMAT_DBX) {
        std::fprintf(err, "%s: export --format %s: saving in this format is not available yet\n",
                     PROGRAM, export_options.format.c_str());
        return 1;
    }
    std::vector<RowRange> wanted;
    if (export_options.rows_given) {
        std::string bad_item;
        auto ranges = parse_row_list(export_options.rows, bad_item);
        if (!ranges) {
            std::fprintf(
                err, "%s: --rows: \"%s\" is not a row number or range (decimal, e.g. 3 or 3-7)\n",
                PROGRAM, bad_item.c_str());
            return 2;
        }
        wanted = std::move(*ranges);
    }

    ExportResult result;
    Listing listing;
    if (!run_mode_listing(options, listing, err)) {
        result.completed = false;
        result.error = "the store could not be read";
        return finish_export(result, true, err);
    }
    CollectedRows& rows = listing.list;
    if (export_options.rows_given) {
        for (const RowRange& range : wanted) {
            if (range.last >= rows.row_count()) {
                std::fprintf(
                    err,
                    "%s: --rows: row %zu of \"%s\" does not exist (the listing has %zu rows)\n",
                    PROGRAM, range.last, range.item.c_str(), rows.row_count());
                return 2;
            }
        }
        for (std::size_t i = 0; i < rows.row_count(); ++i)
            rows.set_checked(i, false);
        for (const RowRange& range : wanted) {
            for (std::size_t i = range.first; i <= range.last; ++i)
                rows.set_checked(i, true);
        }
    }
    if (format == OUTPUT_FORMAT_DBX)
        return export_dbx_command(options, listing, export_options.dbx.store_dir,
                                  export_options.dbx.folder, out, err);

    // The destination is made as the user named it; the format's folder below it is made and
    // used only as a real folder, never through a symbolic link at its name.
    std::string folder_error;
    const std::optional<std::filesystem::path> made =
        make_format_folder(export_options.out_dir, format, folder_error);
    if (!made) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(folder_error).c_str());
        for (std::size_t i = 0; i < rows.row_count(); ++i)
            result.requested += rows.row_checked(i) ? 1 : 0;
        result.completed = false;
        result.error = "no output folder";
        return finish_export(result, true, err);
    }

    std::atomic<int> running{1};
    const bool terminal = !options.quiet && ::isatty(::fileno(err));
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    result = write(state, rows, *made, options.file, rows.row_count());
    bar.end();
    result.count_incomplete(rows, rows.row_count());
    if (!result.completed)
        std::fprintf(err, "%s: the export stopped: %s\n", PROGRAM,
                     terminal_text(result.error).c_str());
    // The folder written into, or the file for a format that writes one (mbox).
    const std::filesystem::path& written = result.output.empty() ? *made : result.output;
    std::fprintf(out, "%s\n", terminal_text(written.string()).c_str());
    return finish_export(result, flush_output(out, err), err);
}

// A text from a disk or a registry made safe for a terminal line: control characters,
// tabs and line breaks among them, become '?'.
std::string terminal_safe(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return text;
}

int stores_command(const std::vector<std::string>& roots, bool only_roots, bool json,
                   std::FILE* out, std::FILE* err) {
    DiscoveryOptions options = only_roots ? DiscoveryOptions{} : default_discovery_options();
    for (const std::string& root : roots)
        options.roots.emplace_back(root);
    const Discovery discovery = discover_stores(options);
    if (json) {
        nlohmann::ordered_json doc;
        doc["identities"] = nlohmann::ordered_json::array();
        for (const StoreSource& source : discovery.sources) {
            for (const DiscoveredIdentity& identity : source.identities) {
                nlohmann::ordered_json files = nlohmann::ordered_json::array();
                for (const std::filesystem::path& file : identity.files)
                    files.push_back(file.string());
                doc["identities"].push_back({{"identity", identity.key_name},
                                             {"version", identity.version},
                                             {"registry", source.registry_file.string()},
                                             {"store_root", identity.store_root},
                                             {"folder", identity.folder.string()},
                                             {"files", std::move(files)}});
            }
        }
        // Names from a disk need not be UTF-8: such bytes are replaced rather than refused.
        const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(out, "%s\n", text.c_str());
    } else {
        for (const DiscoveredIdentity* identity : discovery.identities()) {
            for (const std::filesystem::path& file : identity->files)
                std::fprintf(out, "%s\t%s\n", terminal_safe(identity->key_name).c_str(),
                             terminal_safe(file.string()).c_str());
        }
    }
    return flush_output(out, err) ? 0 : 1;
}

// Prints a line per folder as the conversion goes, and the progress bar within a folder on a
// terminal.
class ConvertLines final : public ConvertObserver {
  public:
    ConvertLines(std::FILE* err, bool quiet, bool terminal)
        : m_err(err), m_quiet(quiet), m_terminal(terminal), m_bar(err) {}
    void folder_started(std::size_t index, std::size_t count, const std::string& path) override {
        m_index = index;
        m_count = count;
        (void)path;
    }
    void folder_finished(const ConvertFolderReport& folder) override {
        m_bar.end();
        if (m_quiet)
            return;
        std::string line = "[" + std::to_string(m_index + 1) + "/" + std::to_string(m_count) +
                           "] " + terminal_text(folder.path) + ": ";
        if (folder.file.empty()) {
            line += "folder";
        } else if (folder.mode.empty()) {
            line += "not read";
        } else {
            line += std::to_string(folder.saved) + " of " +
                    std::to_string(folder.saved + folder.not_written) + " saved";
            if (!folder.mode.empty())
                line += " (" + folder.mode + ")";
            if (folder.incomplete > 0)
                line += ", " + std::to_string(folder.incomplete) + " incomplete";
            if (folder.damage > 0)
                line += ", damage found";
        }
        if (!folder.error.empty())
            line += "; " + terminal_text(folder.error);
        std::fprintf(m_err, "%s\n", line.c_str());
    }
    ProgressSink* progress() override { return m_terminal ? &m_bar : nullptr; }

  private:
    std::FILE* m_err;
    bool m_quiet;
    bool m_terminal;
    TerminalProgress m_bar;
    std::size_t m_index = 0;
    std::size_t m_count = 0;
};

struct ConvertCommandOptions {
    std::string root;
    std::string format = "eml";
    std::string out_dir;
    std::string mode = "auto";
    bool include_deleted = false;
    bool json = false;
    bool quiet = false;
};

int convert_command(const ConvertCommandOptions& options, std::FILE* out, std::FILE* err) {
    ConvertOptions convert;
    convert.root = options.root;
    convert.destination = options.out_dir;
    convert.format = convert_format_from_name(options.format).value_or(ConvertFormat::Eml);
    convert.mode = convert_mode_from_name(options.mode).value_or(ConvertMode::Auto);
    convert.include_deleted = options.include_deleted;
    std::atomic<int> running{1};
    ConvertLines lines(err, options.quiet, !options.quiet && ::isatty(::fileno(err)));
    const ConvertReport report = convert_store_root(convert, running, &lines);
    if (!report.folder_list_problem.empty())
        std::fprintf(err, "%s: Folders.dbx not used (%s); every store file is taken at the top\n",
                     PROGRAM, terminal_text(report.folder_list_problem).c_str());
    if (!report.error.empty())
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(report.error).c_str());
    if (options.json) {
        const std::string text = convert_report_json(report);
        std::fputs(text.c_str(), out);
    } else if (!report.folder.empty()) {
        std::fprintf(
            out, "%s\n",
            terminal_text(report.output.empty() ? report.folder.string() : report.output.string())
                .c_str());
    }
    const bool output_ok = flush_output(out, err);
    std::fprintf(err, "%s\n", terminal_text(report.summary_line()).c_str());
    return output_ok ? report.exit_status() : 1;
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

    CommonOptions export_common;
    ExportOptions export_options;
    CLI::App* exporter = app.add_subcommand("export", "Save messages of a store as files");
    add_common(*exporter, export_common);
    exporter->add_option("--format", export_options.format, "Output format")
        ->check(CLI::IsMember({"eml", "msg", "rtf", "pst", "dbx", "mbox"}));
    CLI::Option* rows_option = exporter->add_option(
        "--rows", export_options.rows,
        "Rows to save: 0-based numbers and ranges, comma separated (1,4-7); default all");
    exporter->add_option("--out", export_options.out_dir, "Destination folder (all but dbx)");
    exporter->add_option("--store", export_options.dbx.store_dir,
                         "Outlook Express store folder (dbx); default the local store");
    exporter->add_option("--folder", export_options.dbx.folder,
                         "Folder of the store to save into, names from the top joined by \"/\" "
                         "(dbx); default \"Local Folders/Inbox\"");

    std::string folders_store;
    CLI::App* folders = app.add_subcommand(
        "folders", "List the folders of an Outlook Express store: id, parent id, path, file name");
    folders->add_option("--store", folders_store, "Store folder; default the local store");

    std::vector<std::string> store_roots;
    bool only_roots = false;
    bool stores_json = false;
    CLI::App* stores = app.add_subcommand(
        "stores", "List the Outlook Express stores of this user's Wine prefix and of mounted "
                  "Windows disks: identity, a tab, the store file");
    stores
        ->add_option("--root", store_roots,
                     "Also search this folder: a Wine prefix or a Windows disk's root (repeatable)")
        ->allow_extra_args(false);
    stores->add_flag("--only-roots", only_roots, "Search only the folders given with --root");
    stores->add_flag("--json", stores_json, "One JSON document instead of lines");

    ConvertCommandOptions convert_options;
    CLI::App* converter = app.add_subcommand(
        "convert", "Convert a whole Outlook Express store folder (a Store Root), its folder tree "
                   "kept, with report.html and report.json beside the output");
    converter->add_option("--root", convert_options.root, "Store Root: the folder of Folders.dbx")
        ->required();
    converter->add_option("--format", convert_options.format, "Output format")
        ->check(CLI::IsMember({"pst", "mbox", "maildir", "eml"}))
        ->required();
    converter->add_option("--out", convert_options.out_dir, "Destination folder")->required();
    converter
        ->add_option("--mode", convert_options.mode,
                     "Recovery mode per folder; auto: Standard, Advanced where reading finds "
                     "damage")
        ->check(CLI::IsMember({"auto", "standard", "advanced", "raw"}));
    converter->add_flag("--include-deleted", convert_options.include_deleted,
                        "Add the deleted messages Advanced finds in a folder to its subfolder "
                        "\"Recovered deleted\"");
    converter->add_flag("--json", convert_options.json, "The report as JSON on standard output");
    converter->add_flag("-q,--quiet", convert_options.quiet, "No progress on standard error");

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
    if (stores->parsed())
        return stores_command(store_roots, only_roots, stores_json, out, err);
    if (folders->parsed())
        return folders_command(folders_store, out, err);
    if (converter->parsed())
        return convert_command(convert_options, out, err);
    export_options.rows_given = rows_option->count() > 0;
    return export_command(export_common, export_options, out, err);
}

} // namespace quill
