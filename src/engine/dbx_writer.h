#pragma once

#include "engine/dbx_layout.h"
#include "engine/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// One message to store. Texts are 8-bit as they stand in the store; a null text writes no index.
struct DbxStoreMessage {
    std::string text;                          // the whole message: header, blank line, body
    std::optional<std::string> subject;        // index 0x08 as given, 0x05 without reply prefixes
    std::optional<std::string> sender_name;    // index 0x0D
    std::optional<std::string> sender_address; // index 0x0E
    std::optional<std::uint64_t> date_time;    // index 0x12, FILETIME (100 ns since 1601, UTC)
    std::optional<std::uint64_t> sent_time;    // index 0x02, FILETIME; date_time when null
    std::optional<std::string> message_id; // index 0x07; when null, taken from the text's header
    std::optional<std::string> recipient_name;    // index 0x13
    std::optional<std::string> recipient_address; // index 0x14, in angle brackets as stored
    std::optional<std::uint64_t> saved_time;      // index 0x06, FILETIME
    std::uint32_t flags = 0;                      // index 0x01
    bool direct_block_offset = false; // index 0x04 as a direct entry (type 0x84, 24-bit value)
    bool deleted = false; // deleted the way the mail client deletes: out of the index, blocks
                          // turned into fragments of deleted mail
};

// A deleted message's text lies in fragments of 528 bytes: a 16-byte header (self offset, 508,
// 528, next fragment or 0), a 4-byte file offset at 0x10 (the chain's first fragment) and 508
// text bytes from 0x14, the last zero-filled.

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
    int add_message(DbxStoreMessage message);
    int message_count() const { return static_cast<int>(m_messages.size()); }

    void set_segment_sizes(const DbxSegmentSizes& sizes);

    // The order in which the index lists the messages, as positions among the messages added
    // (each once; deleted ones are passed over). The file holds the messages in the order they
    // were added whatever this order, as a store does whose messages were appended as they
    // arrived while its index stayed sorted. Empty (the default): the order added.
    void set_index_order(std::vector<int> positions);

    // Where the store's parts lie; the error (TooBig) when they do not fit 32-bit offsets, or
    // (Invalid) when the index order does not name every message once.
    Result<DbxLayout> layout() const;

    // Writes the store to `path`. An existing path is refused unless `overwrite`; then the
    // store is written beside it and renamed over it, never written through it.
    Status write(const std::filesystem::path& path, bool overwrite = false) const;

    // The store's bytes in memory (for fuzz seeds and small tests); the error of layout() when
    // the store cannot be laid out.
    Result<std::vector<std::uint8_t>> bytes() const;

  private:
    std::string m_folder_name;
    std::vector<DbxStoreMessage> m_messages;
    DbxSegmentSizes m_segment_sizes;
    std::vector<int> m_index_order;
};

} // namespace quill
