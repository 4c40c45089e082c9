// folder_tree_bench: the store namespace over large folder lists, with the time of each step.
//
//   folder_tree_bench [COUNT]   a chain of COUNT nested folders below Inbox and, in a second
//                               store, COUNT folders side by side below Inbox (default 20,000):
//                               reading the list, listing every folder with its path as
//                               `folders` does, and adding a subfolder to Inbox.
#include "engine/dbx_file.h"
#include "engine/dbx_folder_list.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_store_edit.h"
#include "export/store_namespace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Converts the steady-clock time since `start` to seconds as a double, so steps that take less
// than a millisecond still show.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a fresh store and returns false after printing the first error. It wipes the directory,
// lets the namespace initialize it and add "Kept" below folder 2, then appends `count` raw records
// to Folders.dbx in one edit and commits it. `made` carries the first failure forward, so each
// later step is skipped once one fails.
bool make_store(const fs::path& store, std::uint32_t count, bool chain) {
    fs::remove_all(store);
    quill::StoreNamespace ns(store);
    quill::Status made = ns.initialize();
    if (made) {
        if (auto kept = ns.create_folder(2, "Kept"); !kept)
            made = kept.error();
    }
    // The edit is opened only after the namespace steps succeeded. Otherwise the expression
    // carries the earlier error, and the check below copies it back.
    auto edit = made ? quill::DbxStoreEdit::open(store / "Folders.dbx", quill::DBX_KIND_FOLDERS)
                     : made.error();
    if (!edit)
        made = edit.error();
    for (std::uint32_t i = 0; made && i < count; ++i) {
        quill::DbxFolderRecord r;
        r.id = 100 + i;
        // In chain mode, record i hangs below record i-1, whose id is 99 + i: record 0 goes below
        // 2 and record 1 (id 101) below 100. This makes one line `count` folders deep. Flat mode
        // puts every record directly below folder 2.
        r.parent_id = chain && i > 0 ? 99 + i : 2;
        // Chain folders can share one name because each has its own parent. Flat siblings get f0,
        // f1, … so that their names differ.
        r.name = chain ? "d" : "f" + std::to_string(i);
        if (auto added = (*edit)->append_record(quill::dbx_folder_record_fields(r), r.id); !added)
            made = added.error();
    }
    if (made)
        made = (*edit)->commit();
    if (!made) {
        std::fprintf(stderr, "folder_tree_bench: %s\n", made.error().detail.c_str());
        return false;
    }
    return true;
}

// Times three steps separately on a store made just before: initializing the namespace (reading
// the folder list), walking the whole tree, and creating one folder.
void run(const fs::path& store, std::uint32_t count, bool chain) {
    if (!make_store(store, count, chain))
        return;
    auto start = Clock::now();
    quill::StoreNamespace ns(store);
    if (quill::Status read = ns.initialize(); !read) {
        std::fprintf(stderr, "folder_tree_bench: %s\n", read.error().detail.c_str());
        return;
    }
    const double read = seconds_since(start);

    start = Clock::now();
    std::size_t listed = 0, bytes = 0;
    // Depth-first walk from root 0 that counts every folder and adds up its path length.
    // `file_problem` is called only so that its cost lands in the timing. The walk stops
    // descending once `depth` reaches STORE_FOLDER_MAX_DEPTH, which also bounds the recursion on
    // the long chain.
    std::function<void(std::uint32_t, int)> list = [&](std::uint32_t id, int depth) {
        for (std::uint32_t child : ns.sub_folders(id)) {
            ++listed;
            bytes += ns.folder_path(child).size();
            static_cast<void>(ns.file_problem(child));
            if (depth < quill::STORE_FOLDER_MAX_DEPTH)
                list(child, depth + 1);
        }
    };
    list(0, 0);
    const double listing = seconds_since(start);

    start = Clock::now();
    // The new folder goes below folder 2, so in flat mode it is added beside all `count` siblings.
    const bool added = ns.create_folder(2, "Added").ok();
    const double add = seconds_since(start);
    std::printf("%-6s %6u folders: read %.3f s, list %.3f s (%zu folders, %zu bytes of paths), "
                "add a subfolder %.3f s%s\n",
                chain ? "chain" : "flat", count, read, listing, listed, bytes, add,
                added ? "" : " (failed)");
}

} // namespace

// A COUNT that is not a number parses as 0. Both stores live in a temporary directory named after
// the process id, and that directory is removed at the end.
int main(int argc, char** argv) {
    const std::uint32_t count =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
    const fs::path dir =
        fs::temp_directory_path() / ("folder_tree_bench-" + std::to_string(::getpid()));
    run(dir / "chain", count, true);
    run(dir / "flat", count, false);
    fs::remove_all(dir);
    return 0;
}
