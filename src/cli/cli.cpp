/*
 * Builds the command-line parser, parses the arguments and hands control to the single subcommand
 * that was parsed. Each add_*_command call registers its subcommand on `app` and returns a
 * Subcommand that pairs the registered command with a run callback. A request for help prints to
 * `out` and returns 0; any other parse error goes to `err` and returns 2.
 */
#include "cli/cli.h"

#include "cli/common.h"
#include "cli/subcommands.h"

#include <CLI/CLI.hpp>
#include <string>

namespace quill {

int run_cli(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    using cli::PROGRAM;
    CLI::App app{
        "Quillomarent DBX Recovery: lists and saves the messages of Outlook Express DBX stores",
        PROGRAM};
    // Exactly one subcommand is allowed: giving none or two makes parse() throw a ParseError,
    // which returns exit status 2.
    app.require_subcommand(1, 1);

    // In the order the help lists them.
    const cli::Subcommand subcommands[] = {
        cli::add_list_command(app),   cli::add_export_command(app),  cli::add_folders_command(app),
        cli::add_stores_command(app), cli::add_convert_command(app),
    };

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

    for (const cli::Subcommand& subcommand : subcommands) {
        if (subcommand.command->parsed())
            return subcommand.run(out, err);
    }
    // Not reached: the parse fails unless exactly one subcommand is given.
    return 2;
}

} // namespace quill
