// quillomarent-cli export: the rows of one store file's listing, all or those --rows names,
// saved in one output format into a folder, or into a folder of an Outlook Express store.

#include "cli/common.h"
#include "cli/printers.h"
#include "cli/subcommands.h"
#include "discovery/store_discovery.h"
#include "export/dbx_export.h"
#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/export_rows.h"
#include "export/output_folder.h"
#include "export/output_format.h"
#include "export/private_temp.h"
#include "export/row_source.h"
#include "export/store_namespace.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::cli {

namespace {

// Where a save as DBX goes: a store folder (the local store when empty) and a folder in it.
struct DbxDestination {
    std::string store_dir;
    std::string folder = "Local Folders/Inbox";
};

// What the export subcommand's options hold.
struct ExportOptions {
    std::string format = "eml";
    std::string rows;
    bool rows_given = false;
    std::string out_dir;
    DbxDestination dbx;
};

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

// Puts the checked rows into a subfolder, named by the file's path, of the store folder at
// `folder_path` in the store at `store_dir`, and prints the subfolder's store file.
int export_dbx_command(const CommonOptions& options, Listing& listing, const std::string& store_dir,
                       const std::string& folder_path, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty()
                             ? save_store_folder(discover_local_store_root(), options.file)
                             : std::filesystem::path(store_dir));
    if (Status read = store.initialize(); !read) {
        const Error& error = read.error();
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
    auto made = PrivateTempFolder::create();
    if (!made) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(made.error().detail).c_str());
        return 1;
    }
    const std::unique_ptr<PrivateTempFolder> temp = std::move(*made);
    std::atomic<bool> running{true};
    const bool terminal = shows_progress(options.quiet, err);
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
    if (format != OUTPUT_FORMAT_DBX && export_options.out_dir.empty()) {
        std::fprintf(err, "%s: --out is required for --format %s\n", PROGRAM,
                     export_options.format.c_str());
        return 2;
    }
    if (!saves_into_files(format) && format != OUTPUT_FORMAT_DBX) {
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
    const auto made = make_format_folder(export_options.out_dir, format);
    if (!made) {
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(made.error().detail).c_str());
        result.requested = checked_row_count(rows);
        result.completed = false;
        result.error = "no output folder";
        return finish_export(result, true, err);
    }

    std::atomic<bool> running{true};
    const bool terminal = shows_progress(options.quiet, err);
    TerminalProgress bar(err);
    ExportState state{running, listing.store.get(), listing.mode, terminal ? &bar : nullptr};
    // MSG, RTF and PST work in a private temporary folder of their own, removed at the end.
    result = export_rows(format, state, rows, *made, options.file, rows.row_count());
    bar.end();
    if (!result.completed)
        std::fprintf(err, "%s: the export stopped: %s\n", PROGRAM,
                     terminal_text(result.error).c_str());
    // The folder written into, or the file for a format that writes one (mbox).
    const std::filesystem::path& written = result.output.empty() ? *made : result.output;
    std::fprintf(out, "%s\n", terminal_text(written.string()).c_str());
    return finish_export(result, flush_output(out, err), err);
}

} // namespace

Subcommand add_export_command(CLI::App& app) {
    struct State {
        CommonOptions common;
        ExportOptions output;
        CLI::Option* rows_option = nullptr;
    };
    auto state = std::make_shared<State>();
    ExportOptions& export_options = state->output;
    CLI::App* exporter = app.add_subcommand("export", "Save messages of a store as files");
    add_common(*exporter, state->common);
    exporter->add_option("--format", export_options.format, "Output format")
        ->check(CLI::IsMember({"eml", "msg", "rtf", "pst", "dbx", "mbox"}));
    state->rows_option = exporter->add_option(
        "--rows", export_options.rows,
        "Rows to save: 0-based numbers and ranges, comma separated (1,4-7); default all");
    exporter->add_option("--out", export_options.out_dir, "Destination folder (all but dbx)");
    exporter->add_option("--store", export_options.dbx.store_dir,
                         "Outlook Express store folder (dbx); default the local store");
    exporter->add_option("--folder", export_options.dbx.folder,
                         "Folder of the store to save into, names from the top joined by \"/\" "
                         "(dbx); default \"Local Folders/Inbox\"");
    return {exporter, [state](std::FILE* out, std::FILE* err) {
                state->output.rows_given = state->rows_option->count() > 0;
                return export_command(state->common, state->output, out, err);
            }};
}

} // namespace quill::cli
