#pragma once

#include "engine/dbx_info_object.h"
#include "engine/dbx_writer.h"
#include "engine/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill {

// What a strict reading of a store file found: the info objects its index tree names, in tree
// order, and the highest number (index 0x00) among them.
struct DbxStoreContents {
    std::vector<std::uint32_t> objects;
    std::uint32_t highest_number = 0;
};

// Reads a store file of `kind` (DBX_KIND_MESSAGES or DBX_KIND_FOLDERS) the way the editor needs
// it whole: signature, header, segment records, every index node (self offset, entry count,
// value counts that add up, no cycles) and every info object's header. The error (Damaged with
// its offset, Io, ReadOnly) of the first thing that does not hold. With `object_bytes`, each
// info object's bytes (header included), in tree order.
Result<DbxStoreContents>
dbx_check_store(const std::filesystem::path& path, int kind,
                std::vector<std::vector<std::uint8_t>>* object_bytes = nullptr);
// The same for the file `name` of the folder open as `folder_fd`, opened without following a
// link and without waiting on a FIFO; anything but a regular file is NotAFile. `folder` names
// the folder in messages only.
Result<DbxStoreContents>
dbx_check_store_at(int folder_fd, const std::filesystem::path& folder, const std::string& name,
                   int kind, std::vector<std::vector<std::uint8_t>>* object_bytes = nullptr);

// Opens `name` in the folder open as `folder_fd` for reading: never through a link, never
// waiting on a FIFO, and only when it is a regular file. -1 when it cannot be opened (errno
// set) or is not a regular file (`not_a_file` set). The caller closes the descriptor.
int dbx_open_file_at(int folder_fd, const std::string& name, bool& not_a_file);

// A second name for the file `name` of the folder `folder_fd` (a hard link under a working
// copy's name), which keeps the file as it is now when the name is given to another file: what
// undoing a change puts back. False (errno set) when it cannot be made.
bool dbx_link_aside(int folder_fd, const std::string& name, std::string& aside);

// Whether `name` is the name of a working copy the editor makes beside a store file: a dot,
// the store file's name (ending in ".dbx"), a dot and six letters or digits.
bool dbx_is_working_copy_name(std::string_view name);
// Removes the working copies of the folder open as `folder_fd` (regular files of this user with
// that name pattern) that an editor which did not end left behind, but none that `keep`
// holds to. Only while no editor works in the folder: the caller holds the folder's lock.
// The number removed.
std::size_t dbx_clear_working_copies(int folder_fd,
                                     const std::function<bool(std::string_view)>& keep);

// A store file being changed. The changes go to a working copy beside the file, which replaces
// the file at commit(), after it has been read back whole: the file itself is never written
// through, and a failure at any point leaves it as it was. Space is taken as the mail client
// takes it (from the last segment of a kind while its unused tail is free, else in a new
// segment at the end of the file); new entries go at the end of the index tree, which stays a
// B-tree with the value counts right. One thread at a time.
class DbxStoreEdit {
  public:
    // The existing file at `path`, checked strictly (dbx_check_store) in its working copy.
    static Result<std::unique_ptr<DbxStoreEdit>> open(const std::filesystem::path& path, int kind);
    // A new file of `kind` from `initial` (header and folder area, no segments); commit() fails
    // with Exists when the name was taken meanwhile, and never replaces a file.
    static Result<std::unique_ptr<DbxStoreEdit>>
    create(const std::filesystem::path& path, std::span<const std::uint8_t> initial, int kind);
    // The same for the file `name` (a plain name) of the folder open as `folder_fd`: the file
    // is opened, its working copy made and renamed only through that descriptor, so every file
    // the edit writes is in that folder whatever its path names meanwhile. `folder` names it in
    // messages only. The edit keeps a descriptor of its own.
    static Result<std::unique_ptr<DbxStoreEdit>>
    open_at(int folder_fd, const std::filesystem::path& folder, const std::string& name, int kind);
    static Result<std::unique_ptr<DbxStoreEdit>>
    create_at(int folder_fd, const std::filesystem::path& folder, const std::string& name,
              std::span<const std::uint8_t> initial, int kind);
    ~DbxStoreEdit(); // an uncommitted working copy is removed
    DbxStoreEdit(const DbxStoreEdit&) = delete;
    DbxStoreEdit& operator=(const DbxStoreEdit&) = delete;

    const std::filesystem::path& path() const { return m_target; }
    std::uint32_t entry_count() const { return m_count; }
    std::uint32_t highest_number() const { return m_highest_number; }
    // The info objects of the index, in tree order.
    std::vector<std::uint32_t> objects() const;
    // An info object of the working copy, header included.
    Result<std::vector<std::uint8_t>> read_object(std::uint32_t offset) const;

    // Adds a message: its text's blocks, its info object numbered highest_number() + 1, and its
    // entry at the end of the index. All or nothing: on failure the copy is as before.
    Status append_message(const DbxStoreMessage& message);
    // Adds an info object made of `fields` and its entry at the end of the index; all or
    // nothing. Returns the object's offset. `number` becomes the highest number if above it.
    Result<std::uint32_t> append_record(const std::vector<DbxInfoField>& fields,
                                        std::uint32_t number);

    // Writes the index and the header, reads the copy back and puts it in the file's place.
    // After a commit, successful or not, the edit takes no more changes.
    Status commit();

  private:
    struct Entry {
        std::uint32_t object = 0;
        std::uint32_t right = 0;
        std::int32_t right_values = 0;
    };
    struct Node {
        std::uint32_t offset = 0;
        std::vector<std::uint8_t> raw; // the node's bytes as read (zero for a new node)
        std::uint32_t left = 0;
        std::int32_t left_values = 0;
        std::uint32_t parent = 0;
        std::vector<Entry> entries;
        bool dirty = false;
    };
    struct Segment {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint32_t used = 0;
        bool present = false;
        bool tail_checked = false; // the unused tail was found zero (free)
    };
    struct Space {
        Segment segments[3];
        std::uint32_t bytes_in_use = 0;
        std::uint64_t file_end = 0;
    };

    DbxStoreEdit() = default;
    bool load(Error& error);
    bool allocate(int kind, std::uint32_t size, std::uint32_t& offset, Error& error);
    bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes, Error& error);
    bool insert_last(std::uint32_t object, Error& error);
    bool split(Node& node, Node* parent, Error& error);
    bool new_node(std::uint32_t parent, Node*& out, Error& error);
    void rollback(const Space& before);
    Error io_error(const char* what) const;
    static std::int32_t node_values(const Node& node);
    void collect(std::uint32_t node, std::vector<std::uint32_t>& out, int depth) const;

    std::filesystem::path m_target; // for messages
    std::string m_name;             // the file's name in its folder
    std::string m_work;             // the working copy's name in the folder; empty when none
    int m_folder_fd = -1;
    int m_fd = -1;
    int m_kind = 0;
    bool m_new = false;
    bool m_closed = false;
    bool m_broken = false; // a failure left the index half changed: no commit
    Space m_space;
    std::uint32_t m_data_start = 0; // end of header and folder area
    std::uint32_t m_count = 0;
    std::uint32_t m_root = 0;
    std::uint32_t m_highest_number = 0;
    std::unordered_map<std::uint32_t, Node> m_nodes;
};

} // namespace quill
