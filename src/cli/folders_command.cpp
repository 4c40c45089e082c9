// quillomarent-cli folders: the folder tree of an Outlook Express store folder, a line a folder.

#include "cli/common.h"
#include "cli/subcommands.h"
#include "discovery/store_discovery.h"
#include "engine/dbx_folder_list.h"
#include "export/store_namespace.h"
#include "recovery/text_display.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quill::cli {

namespace {

// One line per folder of the store, in the store's order under each parent: id, parent id, the
// path of names from the top and the message store's file name, separated by tabs. A folder
// whose record names a file that is not a file of the store shows why instead of the file.
int folders_command(const std::string& store_dir, std::FILE* out, std::FILE* err) {
    StoreNamespace store(store_dir.empty() ? save_store_folder(discover_local_store_root(), {})
                                           : std::filesystem::path(store_dir));
    if (Status read = store.initialize(); !read) {
        const Error& error = read.error();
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

} // namespace

Subcommand add_folders_command(CLI::App& app) {
    auto store_dir = std::make_shared<std::string>();
    CLI::App* folders = app.add_subcommand(
        "folders", "List the folders of an Outlook Express store: id, parent id, path, file name");
    folders->add_option("--store", *store_dir, "Store folder; default the local store");
    return {folders, [store_dir](std::FILE* out, std::FILE* err) {
                return folders_command(*store_dir, out, err);
            }};
}

} // namespace quill::cli
