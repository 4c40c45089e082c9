// A store folder whose Folders.dbx holds arbitrary bytes, through the store namespace and the
// command line's folder listing: a path found names a folder of that path, every listed folder
// lies within the depth bound, and names either a plain file of the store folder or the reason it
// does not; the listing's lines hold four tab-separated fields without control characters; nothing
// in the store folder but Folders.dbx itself is ever there after a run.
#include "engine/fd_write.h"
#include "export/store_namespace.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using quill::fuzz::check;

// A store folder of this process, made once and removed at its exit.
struct StoreFolder {
    std::filesystem::path path;
    StoreFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-folder-list-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        path = pattern;
    }
    ~StoreFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& store_folder() {
    static const StoreFolder folder;
    return folder.path;
}

void check_namespace(const std::filesystem::path& folder) {
    quill::StoreNamespace store(folder);
    if (quill::Status read = store.initialize(); !read) {
        const quill::Error& error = read.error();
        check(!error.detail.empty());
        return;
    }
    // Depth first through the enumeration interface, as the folder dialog fills its tree.
    struct Level {
        std::uint32_t id;
        int depth;
    };
    std::vector<Level> pending = {{quill::DBX_FOLDER_TOP_ID, 0}};
    std::size_t visited = 0;
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        check(level.depth <= quill::STORE_FOLDER_MAX_DEPTH);
        quill::FolderProps props;
        quill::SubFolderHandle handle = store.get_first_sub_folder(level.id, props);
        if (handle == 0)
            continue;
        do {
            check(++visited <= store.folders().size()); // each folder once
            const quill::DbxFolderRecord* record = store.find(props.id);
            check(record && record->name == props.name);
            const std::string path = store.folder_path(props.id);
            // Names may hold "/", so a path may name another folder of the same path.
            if (const auto found = store.find_path(path))
                check(store.folder_path(*found) == path);
            const auto problem = store.file_problem(props.id);
            if (!record->file_name.empty() && !problem)
                check(!quill::store_file_name_problem(record->file_name));
            pending.push_back({props.id, level.depth + 1});
        } while (store.get_next_sub_folder(handle, props));
        store.get_sub_folder_close(handle);
    }
}

void check_listing(const std::filesystem::path& folder) {
    const std::string store = folder.string();
    const quill::fuzz::CliRun run =
        quill::fuzz::run_cli_in_memory({"quillomarent-cli", "folders", "--store", store.c_str()});
    check(run.status == 0 || run.status == 1);
    const std::string_view text = run.out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        check(end != std::string_view::npos);
        const std::string_view line = text.substr(from, end - from);
        std::size_t tabs = 0;
        for (const char c : line) {
            tabs += c == '\t' ? 1 : 0;
            check(c == '\t' || static_cast<unsigned char>(c) >= 0x20);
        }
        check(tabs == 3);
        from = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& folder = store_folder();
    const std::filesystem::path list = folder / "Folders.dbx";
    const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const bool written = size == 0 || quill::write_all(fd, std::span(data, size));
    ::close(fd);
    if (written) {
        check_namespace(folder);
        check_listing(folder);
    }
    // Reading writes nothing: the folder holds the list alone.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        check(entry.path().filename() == "Folders.dbx");
        ++entries;
    }
    check(entries == 1);
    return 0;
}
