#pragma once

#include "engine/dbx_info_object.h"
#include "engine/dbx_store_edit.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill {

// One folder of an Outlook Express store, as its record in Folders.dbx gives it.
struct DbxFolderRecord {
    std::uint32_t object_offset = 0; // the record's info object in Folders.dbx
    std::uint32_t id = 0;
    std::uint32_t parent_id = DBX_FOLDER_NO_PARENT;
    std::string name;      // 8-bit, as stored
    std::string file_name; // the folder's message store in the store folder; empty for containers
    std::uint32_t special = DBX_SPECIAL_NONE;
    std::uint32_t source = DBX_SOURCE_LOCAL;
};

// The record's fields as the mail client writes them.
std::vector<DbxInfoField> dbx_folder_record_fields(const DbxFolderRecord& record);
// A record read back from its info object's bytes; null when the id, parent or name is missing.
std::optional<DbxFolderRecord> dbx_folder_record_from(std::span<const std::uint8_t> object,
                                                      std::uint32_t object_offset);

// The first bytes of a new Folders.dbx: header and file area (the creation time, FILETIME),
// no folders yet.
std::vector<std::uint8_t> dbx_new_folder_list(std::uint64_t created_filetime);

// Every folder record of the Folders.dbx at `path`, in the order of its index, after a strict
// reading (dbx_check_store). The error when the file does not read back whole or a record lacks
// its id, parent or name (Damaged, at the record's offset).
Result<std::vector<DbxFolderRecord>> dbx_read_folder_list(const std::filesystem::path& path);

// The same for the Folders.dbx of the store folder open as `folder_fd`, opened through that
// descriptor (never through a link, never waiting on a FIFO); `folder` names it in messages.
Result<std::vector<DbxFolderRecord>> dbx_read_folder_list_at(int folder_fd,
                                                             const std::filesystem::path& folder);

// The same for a Folders.dbx being changed.
Result<std::vector<DbxFolderRecord>> dbx_read_folder_list(const DbxStoreEdit& edit);

} // namespace quill
