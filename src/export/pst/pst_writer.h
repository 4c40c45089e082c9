#pragma once

#include "engine/result.h"
#include "export/mapi/mapi_message.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A Unicode personal store (.pst) written from scratch: the store with its root folder, the
// "Top of Personal Folders" subtree, Inbox and Deleted Items, folders added under them, and
// messages with recipients and attachments, written to the file as they come.
//
// Memory: per message the writer keeps only its entry in its folder's list; its node, the
// entries of its blocks and its contents-table row wait in unnamed scratch files beside the
// store until finish(), which writes the tables and B-trees block by block. The message itself
// may be dropped once add_message returns.
// No call throws; failures come back as an Error with a code and an English detail. After a
// failed write the store is unusable and finish() fails.
namespace quill::pst {

using FolderId = std::uint32_t;  // the folder's node id
using MessageId = std::uint32_t; // the message's node id

class PstWriter {
  public:
    // Where a new store goes.
    struct Placement {
        // The folder and the name first chosen; what messages name.
        std::filesystem::path path;
        // The folder, open (not owned; it is copied); -1: the folder of `path` is opened.
        int folder_fd = -1;
        // The names to try in turn, n = 1, 2, ..., when the first name has been taken by the
        // time the store is finished; empty: finish() then fails.
        std::function<std::string(std::uint64_t n)> next_name;
    };

    // Starts a new store at `path`, written to a hidden partial name in the same folder
    // (created exclusively, mode 0600, locked while the writer lives; see output_folder.h).
    // Fails when `path` exists already.
    static Result<std::unique_ptr<PstWriter>> create(const std::filesystem::path& path,
                                                     const std::string& display_name);
    static Result<std::unique_ptr<PstWriter>> create(const Placement& placement,
                                                     const std::string& display_name);
    // Without finish() the temporary file is removed and `path` is never made.
    ~PstWriter();
    PstWriter(const PstWriter&) = delete;
    PstWriter& operator=(const PstWriter&) = delete;

    FolderId root_folder() const;
    FolderId ipm_subtree() const; // "Top of Personal Folders"
    FolderId inbox() const;       // the receiving folder
    FolderId deleted_items() const;

    // A subfolder of `parent`; fails for an unknown parent, an empty name, or a name a sibling
    // already has (compared without regard to ASCII case).
    Result<FolderId> add_folder(FolderId parent, const std::string& name,
                                const std::string& container_class);
    std::optional<FolderId> parent_folder(FolderId folder) const;

    // Writes the message into `folder`. PR_MESSAGE_CLASS defaults to IPM.Note; PR_HASATTACH
    // and the has-attachments bit of PR_MESSAGE_FLAGS follow the attachments; PR_MESSAGE_SIZE
    // is filled when absent.
    Result<MessageId> add_message(FolderId folder, const mapi::Message& message);
    // Drops the message from its folder and frees its blocks in the allocation map.
    Status delete_message(MessageId id);
    Status empty_folder(FolderId folder);
    std::size_t message_count(FolderId folder) const;

    // Writes folders and tables, the B-trees, allocation maps and header, and renames the file
    // into place (never over an existing file; under the placement's next free name when its
    // first is taken by then). The writer is done afterwards.
    Status finish();

    const std::filesystem::path& temporary_path() const;
    // Where the finished store is (the first path until finish() has put it elsewhere).
    const std::filesystem::path& final_path() const;

  private:
    struct Impl;
    explicit PstWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

} // namespace quill::pst
