// quillomarent-cli list: the rows of one store file's listing on standard output, as
// tab-separated lines or one JSON document.

#include "cli/common.h"
#include "cli/printers.h"
#include "cli/subcommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

namespace quill::cli {

namespace {

// What the list subcommand's options hold.
struct ListOptions {
    CommonOptions common;
    bool json = false;
};

int list_command(const ListOptions& options, std::FILE* out, std::FILE* err) {
    Listing listing;
    RowPrinter printer(out, options.json, options.common.file,
                       mode_name(mode_value(options.common)));
    listing.sink = &printer;
    if (!run_mode_listing(options.common, listing, err))
        return 1;
    printer.finish();
    return flush_output(out, err) ? 0 : 1;
}

} // namespace

Subcommand add_list_command(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* list = app.add_subcommand("list", "List the messages of a store, one per line");
    add_common(*list, options->common);
    list->add_flag("--json", options->json, "One JSON document instead of lines");
    return {list,
            [options](std::FILE* out, std::FILE* err) { return list_command(*options, out, err); }};
}

} // namespace quill::cli
