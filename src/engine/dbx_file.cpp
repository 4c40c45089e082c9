/*
 * Opens a store file into a dbx_file handle and loads what it can. dbx_open sets up the stream and
 * the handle's fields. dbx_detect_kind then reads the 16-byte signature and either runs the
 * recovery scan or walks the message index. dbx_close releases the handle that dbx_open hands out.
 */
#include "engine/dbx_file.h"

#include "engine/dbx_layout.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace quill {

namespace {

// The JMF6 form is told by its first two words alone; the other kinds share words 0, 2 and 3 and
// differ in word 1.
int kind_from_signature(const std::uint32_t (&word)[4]) {
    if (word[0] == DBX_SIGNATURE_JMF6_0)
        return word[1] == DBX_SIGNATURE_JMF6_1 ? DBX_KIND_JMF6 : DBX_KIND_NONE;
    if (word[0] != DBX_SIGNATURE_0 || word[2] != DBX_SIGNATURE_2 || word[3] != DBX_SIGNATURE_3)
        return DBX_KIND_NONE;
    if (word[1] == DBX_SIGNATURE_MESSAGES_1)
        return DBX_KIND_MESSAGES;
    if (word[1] == DBX_SIGNATURE_FOLDERS_1)
        return DBX_KIND_FOLDERS;
    return DBX_KIND_NONE;
}

std::string path_text(const std::filesystem::path& path) {
    std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

} // namespace

dbx_file* dbx_open(const std::filesystem::path& path, int recover, ProgressSink* progress,
                   const dbx_console& console, DbxStream::Access access,
                   const std::atomic<bool>* running, DbxChainObserver* chains) {
    try {
        auto handle = std::make_unique<dbx_file>();
        handle->out = console;
        handle->running = running;
        handle->chain_observer = chains;
        // On any early return the unique_ptr destroys the half-made handle.
        if (!handle->file.open(path, access))
            return nullptr;

        struct stat st {};
        if (::fstat(handle->file.fd(), &st) != 0) {
            int error = errno;
            if (console.warnings)
                std::fprintf(console.warnings, "dbx_open: %s\n", std::strerror(error));
            return nullptr; // the handle's destructor closes the file
        }

        // recover and path are set before dbx_detect_kind, which branches on recover and reads the
        // store whose console lines use path.
        handle->size = handle->file.query_size();
        handle->path = path_text(path);
        handle->recover = recover;
        dbx_detect_kind(handle.get(), progress);
        // Ownership passes to the caller, to be given back with dbx_close.
        return handle.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void dbx_close(dbx_file* handle) {
    if (!handle)
        return;
    handle->file.close();
    delete handle;
}

void dbx_detect_kind(dbx_file* handle, ProgressSink* progress) {
    // The record tables are emptied first, so a repeated call starts from no records.
    handle->info_count = 0;
    handle->info_capacity = 0;
    handle->info.clear();
    handle->info_texts.clear();

    std::uint32_t word[4];
    handle->file.seek(0);
    for (auto& w : word)
        w = handle->file.read_u32_le();
    handle->kind = kind_from_signature(word);

    // With recover set, the scan runs whatever the signature said, even for a file of kind none;
    // stores of other kinds that are not scanned keep no records.
    if (handle->recover) {
        dbx_scan(handle, progress);
        return;
    }
    if (handle->kind == DBX_KIND_MESSAGES) {
        // The walk's result does not matter here: whatever it collected before damage is listed,
        // its objects read.
        dbx_walk_index(handle);
    }
}

} // namespace quill
