#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// Sizes of the store's building blocks (observed in real stores).
inline constexpr std::uint32_t DBX_HEADER_BYTES = 0x24BC;
inline constexpr std::uint32_t DBX_FOLDER_AREA_BYTES = 0x618;
inline constexpr std::uint32_t DBX_FIRST_SEGMENT_OFFSET = DBX_HEADER_BYTES + DBX_FOLDER_AREA_BYTES;
inline constexpr std::uint32_t DBX_BLOCK_BYTES = 0x210;       // 16-byte header + 512 data bytes
inline constexpr std::uint32_t DBX_BLOCK_TEXT_BYTES = 512;    // text bytes a stored block holds
inline constexpr std::uint32_t DBX_FRAGMENT_TEXT_BYTES = 508; // text bytes a deleted fragment holds
inline constexpr std::uint32_t DBX_NODE_BYTES = 0x27C;
inline constexpr int DBX_NODE_MAX_ENTRIES = 51; // (0x27C - 0x18) / 12
inline constexpr std::uint32_t DBX_OBJECT_SEGMENT_BYTES = 0xC000;
inline constexpr std::uint32_t DBX_BLOCK_SEGMENT_BYTES = 0xF780; // 120 blocks
inline constexpr std::uint32_t DBX_NODE_SEGMENT_BYTES = 0x3E1C;  // 25 nodes

// One message to store. Texts are 8-bit as they stand in the store; a null text writes no index.
struct DbxMessageSpec {
    std::string text;                          // the whole message: header, blank line, body
    std::optional<std::string> subject;        // index 0x05 (and 0x08 without reply prefixes)
    std::optional<std::string> sender_name;    // index 0x0D
    std::optional<std::string> sender_address; // index 0x0E
    std::optional<std::uint64_t> date_time;    // index 0x12, FILETIME (100 ns since 1601, UTC)
    std::optional<std::uint64_t> sent_time;    // index 0x02, FILETIME; date_time when null
    std::optional<std::string> message_id; // index 0x07; when null, taken from the text's header
    std::optional<std::string> recipient_name;    // index 0x13
    std::optional<std::string> recipient_address; // index 0x14, in angle brackets as stored
    std::uint32_t flags = 0;                      // index 0x01
    bool direct_block_offset = false; // index 0x04 as a direct entry (type 0x84, 24-bit value)
    bool deleted = false; // deleted the way the mail client deletes: out of the index, blocks
                          // turned into fragments of deleted mail
};

// A deleted message's text lies in fragments of 528 bytes: a 16-byte header (self offset, 508,
// 528, next fragment or 0), a 4-byte file offset at 0x10 (the chain's first fragment) and 508
// text bytes from 0x14, the last zero-filled. Reading the fragment data from 0x10 in 512-byte
// pieces and replacing each piece's first four bytes by "----" therefore gives
//   "----" + text[0, 508) + "----" + text[508, 1016) + ...
// followed by zero bytes, which the chain reader trims: the text comes back byte for byte
// after the marks at positions 0, 512, 1024, ... (unless it ends in zero bytes itself).
std::string dbx_deleted_chain_text(const std::string& text);

// Arbitrary bytes written over the finished store.
struct DbxPatch {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Damage written on purpose, for tests and fuzz seeds. Messages are named by their position
// among the messages added; nodes by their place in the order the index walk reaches them
// (node 0 is the root, then each node before its children, left to right).
struct DbxDamage {
    std::optional<std::uint32_t> root_offset;  // replaces the index root offset at 0xE4
    std::optional<std::int32_t> message_count; // replaces the message count at 0xC4
    std::optional<int> bad_count_node;         // node whose entry count byte ...
    std::uint8_t bad_count_value = 0x80;       // ... is replaced by this value
    std::optional<int> broken_chain_message;   // message whose second block (first, if it has one)
                                               // gets text count 0
    std::optional<int> cyclic_chain_message;   // message whose last block points to its first
    bool cyclic_tree = false; // the last entry of the last node (a deepest leaf) gets the root as
                              // right child, with a positive value count so the walk follows it
    std::optional<std::uint64_t> truncate_to; // file cut to this many bytes
    std::vector<DbxPatch> patches;            // applied last, before truncation
};

struct DbxWriteResult {
    bool ok = false;
    std::string error; // short English detail when !ok
};

enum class DbxSegmentKind { Objects, Blocks, Nodes };

// Lengths of new segments. The mail client's are the defaults; smaller ones make small files
// (fuzz seeds). Block and node segments are cut to whole blocks and nodes, at least one; an
// object larger than the object length gets a segment of its own size.
struct DbxSegmentSizes {
    std::uint32_t objects = DBX_OBJECT_SEGMENT_BYTES;
    std::uint32_t blocks = DBX_BLOCK_SEGMENT_BYTES;
    std::uint32_t nodes = DBX_NODE_SEGMENT_BYTES;
};

// One run of space of a single kind, appended at the end of the file.
struct DbxSegment {
    DbxSegmentKind kind = DbxSegmentKind::Objects;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t used = 0; // bytes handed out from the start
};

struct DbxMessagePlacement {
    std::uint32_t info_offset = 0;     // 0 for a deleted message (it has no info object)
    std::uint32_t info_length = 0;     // whole object, 12-byte header included
    std::vector<std::uint32_t> blocks; // blocks (or deleted-mail fragments) in chain order
};

struct DbxNodePlacement {
    std::uint32_t offset = 0;
    std::uint32_t parent = 0; // node offset, 0 at the root
    int depth = 0;            // 0 at the root
    int entry_count = 0;
    std::uint32_t values = 0; // entries in the node and all its subtrees
};

// Where everything goes; computed from the messages alone, before any byte is written.
struct DbxLayout {
    std::vector<DbxSegment> segments;          // in file order
    std::vector<DbxMessagePlacement> messages; // by position added
    std::vector<DbxNodePlacement> nodes;       // in walk order (root first)
    std::vector<int> indexed_messages;         // positions of the indexed messages, tree order
    std::uint32_t root_offset = 0;             // 0 when no message is indexed
    std::uint32_t file_size = 0;
};

// Writes message stores laid out as the mail client lays them out: signature, header, folder
// area, a B-tree of index nodes, one message info object per message and chains of 512-byte
// blocks in segments appended to the file. Offsets are 32-bit, so a store stays below 4 GiB.
class DbxWriter {
  public:
    // Folder names longer than 255 bytes are cut to fit the folder area.
    explicit DbxWriter(std::string folder_name = "Inbox");

    // Appends a message; returns its position among the messages added.
    int add_message(DbxMessageSpec message);
    int message_count() const { return static_cast<int>(m_messages.size()); }

    void set_segment_sizes(const DbxSegmentSizes& sizes);

    // Where the store's parts lie; nullopt with `error` set when they do not fit 32-bit offsets.
    std::optional<DbxLayout> layout(std::string* error = nullptr) const;

    // Writes the store to `path`. An existing path is refused unless `overwrite`; then the
    // store is written beside it and renamed over it, never written through it.
    DbxWriteResult write(const std::filesystem::path& path, const DbxDamage& damage = {},
                         bool overwrite = false) const;

    // The store's bytes in memory (for fuzz seeds and small tests); empty, with `error` set,
    // when the store cannot be laid out or the damage names a part the store does not have.
    std::vector<std::uint8_t> bytes(const DbxDamage& damage = {},
                                    std::string* error = nullptr) const;

  private:
    std::string m_folder_name;
    std::vector<DbxMessageSpec> m_messages;
    DbxSegmentSizes m_segment_sizes;
};

} // namespace quill
