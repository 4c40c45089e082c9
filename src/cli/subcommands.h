#pragma once

#include <cstdio>
#include <functional>

namespace CLI {
class App;
}

namespace quill::cli {

// A subcommand on the command line: `command` is its part of the parser, which tells whether the
// command line chose it; `run` carries it out with the values the parse stored in its options
// and returns the exit status.
struct Subcommand {
    CLI::App* command = nullptr;
    std::function<int(std::FILE* out, std::FILE* err)> run;
};

// Each adds its subcommand and the subcommand's options to `app`, in a file of its own:
// list_command.cpp, export_command.cpp and so on.
Subcommand add_list_command(CLI::App& app);
Subcommand add_export_command(CLI::App& app);
Subcommand add_folders_command(CLI::App& app);
Subcommand add_stores_command(CLI::App& app);
Subcommand add_convert_command(CLI::App& app);

} // namespace quill::cli
