// quillomarent-cli convert: a whole Outlook Express store folder converted with its folder tree,
// a line a folder on standard error as it goes and the report at the end.

#include "cli/common.h"
#include "cli/printers.h"
#include "cli/subcommands.h"
#include "export/store_convert.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace quill::cli {

namespace {

// What the convert subcommand's options hold.
struct ConvertCommandOptions {
    std::string root;
    std::string format = "eml";
    std::string out_dir;
    std::string mode = "auto";
    bool include_deleted = false;
    bool json = false;
    bool quiet = false;
};

// Prints a line per folder as the conversion goes, and the progress bar within a folder on a
// terminal.
class ConvertLines final : public ConvertObserver {
  public:
    // The bar is always built on `err`; whether progress() hands it to the converter depends only
    // on `terminal`.
    ConvertLines(std::FILE* err, bool quiet, bool terminal)
        : m_err(err), m_quiet(quiet), m_terminal(terminal), m_bar(err) {}
    // Only the position and count are kept, for the "[i/n]" prefix that folder_finished prints;
    // that line takes its path from the report instead.
    void folder_started(std::size_t index, std::size_t count, const std::string& path) override {
        m_index = index;
        m_count = count;
        (void)path;
    }
    void folder_finished(const ConvertFolderReport& folder) override {
        // The bar is ended before any line is written, even with --quiet, so a bar drawn for this
        // folder is closed before text goes to the same stream.
        m_bar.end();
        if (m_quiet)
            return;
        // The index is zero-based, hence the +1: for example, index 2 of 5, with 40 saved and 2
        // not written, prints "[3/5] <path>: 40 of 42 saved".
        std::string line = "[" + std::to_string(m_index + 1) + "/" + std::to_string(m_count) +
                           "] " + terminal_text(folder.path) + ": ";
        // A report with no file prints just "folder", and one with a file but no mode prints "not
        // read". Only the remaining case gets the counts.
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
        // The error is appended in every one of the three cases above.
        if (!folder.error.empty())
            line += "; " + terminal_text(folder.error);
        std::fprintf(m_err, "%s\n", line.c_str());
    }
    // Null when not on a terminal, so the converter receives no progress sink.
    ProgressSink* progress() override { return m_terminal ? &m_bar : nullptr; }

  private:
    std::FILE* m_err;
    bool m_quiet;
    bool m_terminal;
    TerminalProgress m_bar;
    std::size_t m_index = 0;
    std::size_t m_count = 0;
};

int convert_command(const ConvertCommandOptions& options, std::FILE* out, std::FILE* err) {
    ConvertOptions convert;
    convert.root = options.root;
    convert.destination = options.out_dir;
    // The names were already checked by IsMember, so the value_or fallbacks only apply to a name
    // these parsers do not map.
    convert.format = convert_format_from_name(options.format).value_or(ConvertFormat::Eml);
    convert.mode = convert_mode_from_name(options.mode).value_or(ConvertMode::Auto);
    convert.include_deleted = options.include_deleted;
    // The flag is never cleared here; this converter has no Cancel.
    std::atomic<bool> running{true};
    ConvertLines lines(err, options.quiet, shows_progress(options.quiet, err));
    const ConvertReport report = convert_store_root(convert, running, &lines);
    if (!report.folder_list_problem.empty())
        std::fprintf(err, "%s: Folders.dbx not used (%s); every store file is taken at the top\n",
                     PROGRAM, terminal_text(report.folder_list_problem).c_str());
    if (!report.error.empty())
        std::fprintf(err, "%s: %s\n", PROGRAM, terminal_text(report.error).c_str());
    // With --json the report replaces the single path line on standard output.
    if (options.json) {
        const std::string text = convert_report_json(report);
        std::fputs(text.c_str(), out);
    } else if (!report.folder.empty()) {
        // Prints the output path, or the folder when the report has no output path.
        std::fprintf(
            out, "%s\n",
            terminal_text(report.output.empty() ? report.folder.string() : report.output.string())
                .c_str());
    }
    // Standard output is flushed before the summary goes to `err`, and a failed write makes the
    // exit status 1 whatever the report says.
    const bool output_ok = flush_output(out, err);
    std::fprintf(err, "%s\n", terminal_text(report.summary_line()).c_str());
    return output_ok ? report.exit_status() : 1;
}

} // namespace

Subcommand add_convert_command(CLI::App& app) {
    // The options are shared because CLI11 writes the parsed values into them after this function
    // returns, and the run callback below reads them through its captured copy of the pointer.
    auto options = std::make_shared<ConvertCommandOptions>();
    CLI::App* converter = app.add_subcommand(
        "convert", "Convert a whole Outlook Express store folder (a Store Root), its folder tree "
                   "kept, with report.html and report.json beside the output");
    converter->add_option("--root", options->root, "Store Root: the folder of Folders.dbx")
        ->required();
    converter->add_option("--format", options->format, "Output format")
        ->check(CLI::IsMember({"pst", "mbox", "maildir", "eml"}))
        ->required();
    converter->add_option("--out", options->out_dir, "Destination folder")->required();
    // Unlike --format, --mode is optional and stays "auto" when not given.
    converter
        ->add_option("--mode", options->mode,
                     "Recovery mode per folder; auto: Standard, Advanced where reading finds "
                     "damage")
        ->check(CLI::IsMember({"auto", "standard", "advanced", "raw"}));
    converter->add_flag("--include-deleted", options->include_deleted,
                        "Add the deleted messages Advanced finds in a folder to its subfolder "
                        "\"Recovered deleted\"");
    converter->add_flag("--json", options->json, "The report as JSON on standard output");
    converter->add_flag("-q,--quiet", options->quiet, "No progress on standard error");
    return {converter, [options](std::FILE* out, std::FILE* err) {
                return convert_command(*options, out, err);
            }};
}

} // namespace quill::cli
