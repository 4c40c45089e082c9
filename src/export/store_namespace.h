#pragma once

#include "engine/dbx_folder_list.h"
#include "engine/dbx_layout.h"
#include "engine/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill {

// What an enumeration gives of a folder: its id and its name (8-bit, at most 255 bytes).
struct FolderProps {
    std::uint32_t id = 0;
    std::string name;
};

// An open enumeration of subfolders; 0 when there is none.
using SubFolderHandle = std::uint32_t;

// Folder names hold at most this many bytes: the folder's name field of its store file.
inline constexpr std::size_t STORE_FOLDER_NAME_MAX_BYTES = DBX_FOLDER_NAME_MAX_BYTES;
// Folders deeper than this below the top are not offered: a store's tree is a few levels deep,
// and a deeper chain in a folder list is damage.
inline constexpr int STORE_FOLDER_MAX_DEPTH = 64;

// Why `name`, read from a folder record, cannot name a file of the store folder: not a plain
// name (a "/" or "\\", "." or "..", a control character, longer than a file name may be, empty),
// the folder list's own name, or the name of an editor's working copy. Nullopt when it can.
std::optional<std::string> store_file_name_problem(const std::string& name);

// Folder names given from a folder up to the top level, joined from the top by "/".
std::string join_folder_path(const std::vector<const std::string*>& names_from_leaf);

// The local store when discovery found no identity: $XDG_DATA_HOME (else ~/.local/share) followed
// by Quillomarent/Store.
std::filesystem::path default_local_store_folder();
// The local store: the first discovered identity's Store Root, else the default one.
std::filesystem::path
local_store_folder(const std::optional<std::filesystem::path>& first_discovered_root);
// Where Save as DBX writes when no store is named: the local Wine identity's store folder
// (first_local_store_root), else our own store folder (default_local_store_folder); never the
// folder that holds `source_file`, the store being recovered.
std::filesystem::path save_store_folder(const std::optional<std::filesystem::path>& local_root,
                                        const std::filesystem::path& source_file);

// A message being handed to a folder: the whole text, header and body.
class MessageStream {
  public:
    void write(std::string_view bytes) { m_text.append(bytes); }
    const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

class StoreNamespace;

// A folder of the store opened for adding messages. The messages go into a working copy of the
// folder's message store, which replaces the file at close(); without close() the file stays as
// it was.
class StoreFolder {
  public:
    ~StoreFolder();
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;

    std::uint32_t id() const { return m_record.id; }
    const DbxFolderRecord& record() const { return m_record; }
    // The folder's message store file; empty for a container.
    std::filesystem::path file_path() const;

    // Makes ready for adding: takes the store's lock and reads the message store back whole.
    // commit_stream() does it when it has not been done.
    Status begin();
    std::unique_ptr<MessageStream> create_stream() { return std::make_unique<MessageStream>(); }
    // Adds the stream's text as a new message, with the indexes the mail client writes.
    Status commit_stream(const MessageStream& stream);
    std::size_t committed() const { return m_committed; }
    // Puts the messages committed so far into the store file.
    Status close();

  private:
    friend class StoreNamespace;
    StoreFolder(StoreNamespace& store, DbxFolderRecord record)
        : m_store(store), m_record(std::move(record)) {}

    StoreNamespace& m_store;
    DbxFolderRecord m_record;
    std::unique_ptr<DbxStoreEdit> m_edit;
    int m_lock = -1;
    std::size_t m_committed = 0;
};

// An Outlook Express store: a folder holding Folders.dbx, the folder list, and one message store
// file per mail folder. A folder without Folders.dbx is a store not made yet: it shows the
// folders of a new store and is made as the mail client makes one at the first change. Changes
// write files beside the store's files and rename them over; folders other than the one being
// made or filled are never touched; a Folders.dbx that does not read back is left alone.
class StoreNamespace {
  public:
    explicit StoreNamespace(std::filesystem::path store_folder);
    ~StoreNamespace();
    StoreNamespace(const StoreNamespace&) = delete;
    StoreNamespace& operator=(const StoreNamespace&) = delete;

    // Reads the folder list.
    Status initialize();

    const std::filesystem::path& folder() const { return m_folder; }
    bool is_new_store() const { return m_new_store; }
    // Why the message store file the folder's record names is not a file of this store (see
    // store_file_name_problem; also a link, a folder, a FIFO or a device in its place, or a
    // file that an earlier record names already, without regard to ASCII case). Nullopt when
    // it is one, or the folder has none.
    std::optional<std::string> file_problem(std::uint32_t id) const;
    // The error a save into that folder is refused with.
    std::string file_refusal(std::uint32_t id, const std::string& problem) const;
    // Every record, in the store's order.
    const std::vector<DbxFolderRecord>& folders() const { return m_records; }
    const DbxFolderRecord* find(std::uint32_t id) const;
    // The names from the top of the tree down to the folder, joined by "/" ("Local Folders/Inbox").
    std::string folder_path(std::uint32_t id) const;
    // The folder a path of names names; a name may itself hold "/".
    std::optional<std::uint32_t> find_path(std::string_view path) const;
    // The subfolders of `id`, in the store's order.
    std::vector<std::uint32_t> sub_folders(std::uint32_t id) const;

    SubFolderHandle get_first_sub_folder(std::uint32_t folder_id, FolderProps& props);
    bool get_next_sub_folder(SubFolderHandle handle, FolderProps& props);
    void get_sub_folder_close(SubFolderHandle handle);

    Result<std::unique_ptr<StoreFolder>> open_folder(std::uint32_t id);
    // A new subfolder of `parent_id` named `name`, with a new empty message store; its id.
    Result<std::uint32_t> create_folder(std::uint32_t parent_id, const std::string& name);
    // Takes back the folder that create_folder made last, when the folder list is still the
    // one it wrote: the list as it was before is put back by a rename (which needs no free
    // space) and the folder's new file removed. For a save that stored nothing in the folder
    // it made. The error when that cannot be done; the folder stays then.
    Status undo_create_folder(std::uint32_t id);
    // Keeps the folder that create_folder made last for good: what would take it back is let go.
    void keep_created_folder();

  private:
    friend class StoreFolder;
    bool open_folder_fd(Error& error);
    bool make_store(Error& error);
    int lock(Error& error) const;
    std::string file_key(std::size_t record) const;

    struct Enumeration {
        std::vector<std::uint32_t> ids;
        std::size_t next = 0;
    };

    std::filesystem::path m_folder;
    int m_folder_fd = -1; // the store folder, through which every file of it is reached
    bool m_new_store = false;
    std::vector<DbxFolderRecord> m_records;
    // Per record: under the top within STORE_FOLDER_MAX_DEPTH, with no cycle on the way.
    std::vector<bool> m_reachable;
    std::unordered_map<std::uint32_t, std::size_t> m_first_of; // id → its first record
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> m_children; // listed ones
    std::unordered_map<std::string, std::size_t> m_file_owner; // folded file name → record
    std::map<SubFolderHandle, Enumeration> m_enumerations;
    SubFolderHandle m_next_handle = 1;

    // The folder create_folder made last, and how to take it back.
    struct CreatedFolder {
        std::uint32_t id = 0;
        std::string list_aside;   // the folder list as it was before, under a working name
        std::string file_name;    // the folder's file
        bool made_file = false;   // the file was made, not taken as it was
        std::uint64_t device = 0; // the folder list written, by its file identity
        std::uint64_t inode = 0;
    };
    std::optional<CreatedFolder> m_created;

    void index_records();
};

// A file name for a folder's message store made from its name: characters a file name cannot
// hold, or that a script would trip over, become "_"; no leading dots; ".dbx" at the end; a
// number in brackets when the name is taken (`taken` gives that, without regard to ASCII case).
std::string store_file_name_for(const std::string& folder_name,
                                const std::function<bool(const std::string&)>& taken);

// The message as the folder stores it: the text and the indexes the mail client fills from its
// header (subject, sender, first recipient, Message-ID, the Date and topmost Received times),
// marked read, saved at `saved_filetime`.
DbxStoreMessage store_message_for(std::string text, std::uint64_t saved_filetime);

} // namespace quill
