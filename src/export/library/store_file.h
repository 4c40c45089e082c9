#pragma once

#include "export/library/result.h"
#include "export/mapi/mapi_message.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quill::library {

// A folder or a message inside one store file, as the file's writer names it.
using StoreFolderKey = std::uint64_t;
using StoreMessageKey = std::uint64_t;

// What the object library needs of a store file: its standard folders, new folders and
// messages written as they come, messages removed again, and the file completed at the end.
// The PST writer is the one in use; tests put their own in its place.
class StoreFile {
  public:
    virtual ~StoreFile() = default;
    virtual StoreFolderKey root_folder() const = 0;
    virtual StoreFolderKey ipm_subtree() const = 0;
    virtual StoreFolderKey inbox() const = 0;
    virtual StoreFolderKey deleted_items() const = 0;
    virtual Result<StoreFolderKey> add_folder(StoreFolderKey parent, const std::string& name,
                                              const std::string& folder_class) = 0;
    virtual Result<StoreMessageKey> add_message(StoreFolderKey folder,
                                                const mapi::Message& message) = 0;
    virtual Status delete_message(StoreMessageKey message) = 0;
    virtual Status empty_folder(StoreFolderKey folder) = 0;
    // Completes the file under its final name; a file never finished leaves nothing behind.
    virtual Status finish() = 0;
    // Where the finished file is when finish() put it elsewhere than the target's path (under a
    // next name); empty otherwise.
    virtual std::filesystem::path finished_path() const { return {}; }
};

// Where a new store file is made.
struct StoreFileTarget {
    // The folder and the name first chosen.
    std::filesystem::path path;
    // The folder, open (not owned); -1: the folder of `path` is opened by its path.
    int folder_fd = -1;
    // The names to try in turn (n = 1, 2, ...) when the first one has been taken by the time
    // the file is complete; empty: the file is kept under its first name or not at all.
    std::function<std::string(std::uint64_t n)> next_name;
};

// Makes a new store file at the target whose store carries `display_name`.
using StoreFileFactory = std::function<Result<std::unique_ptr<StoreFile>>(
    const StoreFileTarget& target, const std::string& display_name)>;

// The bytes of one message as a file of another format (MSG, RTF).
using MessageFileWriter = std::function<Result<std::string>(const mapi::Message& message)>;

} // namespace quill::library
