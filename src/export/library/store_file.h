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
};

// Makes a new store file at `path` whose store carries `display_name`.
using StoreFileFactory = std::function<Result<std::unique_ptr<StoreFile>>(
    const std::filesystem::path& path, const std::string& display_name)>;

// Writes one message as a file of another format (MSG, RTF).
using MessageFileWriter =
    std::function<Status(const mapi::Message& message, const std::filesystem::path& path)>;

} // namespace quill::library
