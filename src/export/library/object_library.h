#pragma once

#include "export/library/result.h"
#include "export/library/store_file.h"
#include "export/mapi/mapi_message.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The object library: sessions, store files, folders, messages and attachments, with the
// operations the MSG, RTF and PST exports use. It holds messages as MAPI properties and hands
// them to the store file's writer and to the MSG and RTF writers.
namespace quill::library {

inline constexpr std::int32_t FOLDER_KIND_DELETED_ITEMS = 3;
inline constexpr std::int32_t FOLDER_KIND_INBOX = 6; // the receiving folder
inline constexpr std::int32_t IMPORT_FORMAT_INTERNET_MESSAGE = 1024;
inline constexpr std::int32_t SAVE_AS_RTF = 1;
inline constexpr std::int32_t SAVE_AS_MSG = 9;
inline constexpr std::int32_t DELETE_PERMANENTLY = 1;

// The writers a session hands its work to.
struct Writers {
    StoreFileFactory store;
    MessageFileWriter msg;
    MessageFileWriter rtf;
};

// The writers of this build: the PST writer for stores, the MSG and RTF writers for save-as.
// A writer that this build lacks is left empty; its operations then fail with a reason.
Writers default_writers();

class Session;
class Store;
class MailItem;

// A folder of an open store: a handle that stays valid while its session lives.
class Folder {
  public:
    Folder() = default;
    Result<Folder> parent() const;
    std::vector<Folder> subfolders() const;
    // A new subfolder of this folder.
    Result<Folder> add_subfolder(const std::string& name, const std::string& folder_class) const;
    // A new message of the folder, not yet in the store.
    Result<MailItem> add_item() const;
    // Removes every message of the folder.
    Status empty() const;

    std::string name() const;
    std::string folder_class() const;
    bool valid() const { return m_store != nullptr; }
    friend bool operator==(const Folder& a, const Folder& b) {
        return a.m_store == b.m_store && a.m_index == b.m_index;
    }

  private:
    friend class Store;
    friend class MailItem;
    Folder(Store* store, std::size_t index) : m_store(store), m_index(index) {}
    Store* m_store = nullptr;
    std::size_t m_index = 0;
};

class Attachment {
  public:
    // The name the message gives the attachment, as it stands (not yet safe as a file name).
    std::string file_name() const;
    const std::string& data() const;
    // Writes the attachment's bytes to a new file at `path`; an existing file is never replaced.
    Status save_as_file(const std::filesystem::path& path) const;
    // Writes the attachment's bytes into `folder` under its name made safe as a file name (no
    // separators, no "..", no control characters, at most 255 bytes), as "name (2).ext" when
    // that is taken, and so on. The path written.
    Result<std::filesystem::path> save_in_folder(const std::filesystem::path& folder) const;

  private:
    friend class MailItem;
    explicit Attachment(const mapi::Attachment& attachment) : m_attachment(&attachment) {}
    const mapi::Attachment* m_attachment;
};

// A message of a folder: new and empty until something is imported, written to the store by
// save(), removed again by remove().
class MailItem {
  public:
    // Fills the message from a file of `format` (IMPORT_FORMAT_INTERNET_MESSAGE).
    Status import(const std::filesystem::path& path, std::int32_t format);
    // True: the message counts as sent and received, not as a draft.
    void set_sent(bool sent) { m_sent = sent; }
    // Writes the message into its folder's store (again, replacing what an earlier save wrote).
    Status save();
    // Writes the message as a new file of `format` (SAVE_AS_MSG, SAVE_AS_RTF); an existing file
    // is never replaced.
    Status save_as(const std::filesystem::path& path, std::int32_t format) const;
    // The bytes save_as writes, for a caller that puts them into place itself.
    Result<std::string> file_bytes(std::int32_t format) const;
    // Removes the message from its store (`mode` DELETE_PERMANENTLY).
    Status remove(std::int32_t mode);

    std::size_t attachment_count() const { return m_message.attachments.size(); }
    // Attachment `number`, counted from 1.
    Result<Attachment> attachment(std::size_t number) const;

    // The message as it will be written: its properties with the flags of its state.
    mapi::Message message() const;

  private:
    friend class Folder;
    friend class Store;
    MailItem(Folder folder) : m_folder(folder) {}
    Folder m_folder;
    mapi::Message m_message;
    std::optional<StoreMessageKey> m_saved;
    bool m_sent = false;
    bool m_removed = false;
};

// A store file made by the session.
class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    const std::filesystem::path& path() const { return m_path; }
    const std::string& display_name() const { return m_display_name; }
    Folder root_folder() { return Folder(this, 0); }
    Result<Folder> default_folder(std::int32_t kind);
    // Completes the file; the store takes no more changes afterwards.
    Status close();

  private:
    friend class Session;
    friend class Folder;
    friend class MailItem;
    struct FolderRecord {
        std::string name;
        std::string folder_class;
        std::optional<std::size_t> parent;
        StoreFolderKey key = 0;
    };
    Store(Session& session, std::filesystem::path path, std::string display_name,
          std::unique_ptr<StoreFile> file);
    Status check_open() const;

    Session& m_session;
    std::filesystem::path m_path;
    std::string m_display_name;
    std::unique_ptr<StoreFile> m_file;
    std::vector<FolderRecord> m_folders; // 0 the root, 1 the IPM subtree, 2 Inbox, 3 Deleted Items
    bool m_closed = false;
};

class Session {
  public:
    explicit Session(Writers writers = default_writers());
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the stores still open, so that a store left by a stopped export is complete.
    ~Session();

    // The library's name and version; never empty.
    std::string probe() const;
    // Makes a new store file at `path` (an existing file is not opened: the library writes new
    // stores only). The display name defaults to the file's name.
    Result<Store*> open_store_file(const std::filesystem::path& path,
                                   std::optional<std::string> display_name = std::nullopt);
    // The same at a target: a folder held open and the names the file may take. The store's
    // path() is where the file went once it is closed.
    Result<Store*> open_store_file(const StoreFileTarget& target,
                                   std::optional<std::string> display_name = std::nullopt);
    // A standard folder of the store opened last: FOLDER_KIND_INBOX or FOLDER_KIND_DELETED_ITEMS.
    Result<Folder> default_folder(std::int32_t kind);
    // Closes every store; the first failure is returned, the other stores are closed all the same.
    Status log_off();

    const Writers& writers() const { return m_writers; }

  private:
    Writers m_writers;
    std::vector<std::unique_ptr<Store>> m_stores;
};

} // namespace quill::library
