#pragma once

#include "engine/dbx_file.h"
#include "export/collected_rows.h"
#include "recovery/message_list_sink.h"
#include "recovery/message_row.h"

#include <cstdio>
#include <string>

namespace CLI {
class App;
}

// What the subcommands share: the program's name in messages, the options of the subcommands
// that read one store file, the listing of that file, and the check that standard output took
// everything written to it.
namespace quill::cli {

inline constexpr const char* PROGRAM = "quillomarent-cli";

// The options of the subcommands that read one store file (list, export).
struct CommonOptions {
    std::string mode = "standard";
    bool recover = false;
    bool quiet = false;
    std::string file;
};

// Adds --mode, --recover, -q/--quiet and the FILE argument to `command`.
void add_common(CLI::App& command, CommonOptions& options);

// The listing mode the options choose (RECOVERY_MODE_*), and a mode's name as --mode takes it.
int mode_value(const CommonOptions& options);
const char* mode_name(int mode);

// True when progress is drawn on `err`: a terminal, and --quiet not given.
bool shows_progress(bool quiet, std::FILE* err);

// Flushes `out`; false (with the error written) when what was written did not all reach it.
bool flush_output(std::FILE* out, std::FILE* err);

// One store file listed: its rows, the store the listing left open and the mode it ran in.
struct Listing {
    CollectedRows list;
    MessageListSink* sink = nullptr; // where the rows go instead of `list`, when set
    DbxFilePtr store;
    int mode = RECOVERY_MODE_STANDARD;
};

// Runs the listing of the chosen mode. False (with the error written) when the file cannot be read.
bool run_mode_listing(const CommonOptions& options, Listing& listing, std::FILE* err);

} // namespace quill::cli
