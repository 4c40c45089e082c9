#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// One message to store. Texts are 8-bit as they stand in the store; a null text writes no index.
struct DbxMessageSpec {
    std::string text;                      // the whole message: header, blank line, body
    std::optional<std::string> subject;    // index 0x05 (and 0x08)
    std::optional<std::string> sender_name;    // index 0x0D
    std::optional<std::string> sender_address; // index 0x0E
    std::optional<std::uint64_t> date_time;    // index 0x12, FILETIME (100 ns since 1601, UTC)
    bool deleted = false; // deleted the way the mail client deletes: out of the index, blocks
                          // turned into fragments of deleted mail
};

// Damage written on purpose, for tests and fuzz seeds.
struct DbxDamage {
    std::optional<std::uint32_t> root_offset;   // replaces the index root offset at 0xE4
    std::optional<std::int32_t> message_count;  // replaces the message count at 0xC4
    std::optional<int> bad_count_node;          // node number (tree order) whose count byte ...
    std::uint8_t bad_count_value = 0x80;        // ... is replaced by this value
    std::optional<int> broken_chain_message;    // message whose second block gets count 0
    std::optional<int> cyclic_chain_message;    // message whose last block points to its first
    bool cyclic_tree = false;                   // a child pointer of the deepest node leads to the root
    std::optional<std::uint64_t> truncate_to;   // file cut to this many bytes
};

struct DbxWriteResult {
    bool ok = false;
    std::string error; // short English detail when !ok
};

// Writes message stores laid out as the mail client lays them out: signature, header, folder
// area, a B-tree of index nodes, one message info object per message and chains of 512-byte
// blocks in segments appended to the file.
class DbxWriter {
public:
    explicit DbxWriter(std::string folder_name = "Inbox");

    // Appends a message; returns its position among the messages added.
    int add_message(DbxMessageSpec message);

    // Writes the store to `path` (which must not exist unless `overwrite`).
    DbxWriteResult write(const std::filesystem::path& path, const DbxDamage& damage = {},
                         bool overwrite = true) const;

    // The store's bytes in memory (for fuzz seeds and small tests).
    std::vector<std::uint8_t> bytes(const DbxDamage& damage = {}) const;

private:
    std::string m_folder_name;
    std::vector<DbxMessageSpec> m_messages;
};

} // namespace quill
