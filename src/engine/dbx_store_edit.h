#pragma once

#include "engine/dbx_info_object.h"
#include "engine/dbx_writer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill {

enum class DbxEditErrorCode {
    Io,       // a read or write failed
    ReadOnly, // the file or its folder cannot be written (permissions, read-only file system)
    Damaged,  // the file does not read back as a store of its kind
    Exists,   // the name is taken
    TooBig,   // the store would pass 4 GiB
};

struct DbxEditError {
    DbxEditErrorCode code = DbxEditErrorCode::Io;
    std::uint64_t offset = 0; // where the damage was found; 0 when no offset applies
    std::string detail;       // short English text naming the file
};

// What a strict reading of a store file found: the info objects its index tree names, in tree
// order, and the highest number (index 0x00) among them.
struct DbxStoreContents {
    std::vector<std::uint32_t> objects;
    std::uint32_t highest_number = 0;
};

// Reads a store file of `kind` (DBX_KIND_MESSAGES or DBX_KIND_FOLDERS) the way the editor needs
// it whole: signature, header, segment records, every index node (self offset, entry count,
// value counts that add up, no cycles) and every info object's header. Nullopt, with the error
// set, at the first thing that does not hold. With `object_bytes`, each info object's bytes
// (header included), in tree order.
std::optional<DbxStoreContents>
dbx_check_store(const std::filesystem::path& path, int kind, DbxEditError& error,
                std::vector<std::vector<std::uint8_t>>* object_bytes = nullptr);

// A store file being changed. The changes go to a working copy beside the file, which replaces
// the file at commit(), after it has been read back whole: the file itself is never written
// through, and a failure at any point leaves it as it was. Space is taken as the mail client
// takes it (from the last segment of a kind while its unused tail is free, else in a new
// segment at the end of the file); new entries go at the end of the index tree, which stays a
// B-tree with the value counts right. One thread at a time.
class DbxStoreEdit {
  public:
    // The existing file at `path`, checked strictly (dbx_check_store) in its working copy.
    static std::unique_ptr<DbxStoreEdit> open(const std::filesystem::path& path, int kind,
                                              DbxEditError& error);
    // A new file of `kind` from `initial` (header and folder area, no segments); commit() fails
    // with Exists when the name was taken meanwhile, and never replaces a file.
    static std::unique_ptr<DbxStoreEdit> create(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> initial, int kind,
                                                DbxEditError& error);
    ~DbxStoreEdit(); // an uncommitted working copy is removed
    DbxStoreEdit(const DbxStoreEdit&) = delete;
    DbxStoreEdit& operator=(const DbxStoreEdit&) = delete;

    const std::filesystem::path& path() const { return m_target; }
    std::uint32_t entry_count() const { return m_count; }
    std::uint32_t highest_number() const { return m_highest_number; }
    // The info objects of the index, in tree order.
    std::vector<std::uint32_t> objects() const;
    // An info object of the working copy, header included.
    std::optional<std::vector<std::uint8_t>> read_object(std::uint32_t offset,
                                                         DbxEditError& error) const;

    // Adds a message: its text's blocks, its info object numbered highest_number() + 1, and its
    // entry at the end of the index. All or nothing: on failure the copy is as before.
    bool append_message(const DbxStoreMessage& message, DbxEditError& error);
    // Adds an info object made of `fields` and its entry at the end of the index; all or
    // nothing. Returns the object's offset. `number` becomes the highest number if above it.
    std::optional<std::uint32_t> append_record(const std::vector<DbxInfoField>& fields,
                                               std::uint32_t number, DbxEditError& error);

    // Writes the index and the header, reads the copy back and puts it in the file's place.
    // After a commit, successful or not, the edit takes no more changes.
    bool commit(DbxEditError& error);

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
    bool load(DbxEditError& error);
    bool allocate(int kind, std::uint32_t size, std::uint32_t& offset, DbxEditError& error);
    bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes, DbxEditError& error);
    bool insert_last(std::uint32_t object, DbxEditError& error);
    bool split(Node& node, Node* parent, DbxEditError& error);
    bool new_node(std::uint32_t parent, Node*& out, DbxEditError& error);
    void rollback(const Space& before);
    DbxEditError io_error(const char* what) const;
    static std::int32_t node_values(const Node& node);
    void collect(std::uint32_t node, std::vector<std::uint32_t>& out, int depth) const;

    std::filesystem::path m_target;
    std::filesystem::path m_work;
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
