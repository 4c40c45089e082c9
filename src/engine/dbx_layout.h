#pragma once

// Where things lie in an Outlook Express store file: every offset and size the reader, the scan
// and the writer use, named once. Offsets inside a structure are relative to its first byte;
// integers are little-endian. Facts marked "observed" were read off real stores; the rest is
// what the reader relies on.

#include <cstddef>
#include <cstdint>

namespace quill {

// ---- Signature: four 32-bit words at offsets 0, 4, 8 and 12 -----------------------------------
inline constexpr std::uint32_t DBX_SIGNATURE_BYTES = 16;
inline constexpr std::uint32_t DBX_SIGNATURE_0 = 0xFE12ADCF;
inline constexpr std::uint32_t DBX_SIGNATURE_MESSAGES_1 = 0x6F74FDC5;
inline constexpr std::uint32_t DBX_SIGNATURE_FOLDERS_1 = 0x6F74FDC6;
inline constexpr std::uint32_t DBX_SIGNATURE_2 = 0x11D1E366;
inline constexpr std::uint32_t DBX_SIGNATURE_3 = 0xC0004E9A;
inline constexpr std::uint32_t DBX_SIGNATURE_JMF6_0 = 0x36464D4A; // "JMF6"
inline constexpr std::uint32_t DBX_SIGNATURE_JMF6_1 = 0x00010003;

// ---- File header (observed) -------------------------------------------------------------------
inline constexpr std::uint32_t DBX_HEADER_BYTES = 0x24BC;
inline constexpr std::uint32_t DBX_HDR_CONSTANT = 0x10; // 0xD409A34F in the stores seen
inline constexpr std::uint32_t DBX_HDR_CONSTANT_VALUE = 0xD409A34F;
inline constexpr std::uint32_t DBX_HDR_FOLDER_AREA_SIZE = 0x1C;
// Segment records of three words each: start, length, bytes used.
inline constexpr std::uint32_t DBX_HDR_OBJECT_SEGMENT = 0x24;
inline constexpr std::uint32_t DBX_HDR_NODE_SEGMENT = 0x30;
inline constexpr std::uint32_t DBX_HDR_BLOCK_SEGMENT = 0x3C;
inline constexpr std::uint32_t DBX_HDR_BYTES_IN_USE = 0x54;
inline constexpr std::uint32_t DBX_HDR_FILE_SIZE = 0x7C;
inline constexpr std::uint32_t DBX_HDR_MESSAGE_COUNT = 0xC4; // signed 32-bit
inline constexpr std::uint32_t DBX_HDR_INDEX_ROOT = 0xE4;

// Further header words of the stores seen, the same in every one (observed).
struct DbxHeaderWord {
    std::uint32_t offset;
    std::uint32_t value;
};
inline constexpr DbxHeaderWord DBX_HDR_OBSERVED_WORDS[] = {
    {0x14, 5}, {0x18, 5}, {0x58, 0x68}, {0x5C, 2}, {0x64, 1}, {0x80, 2}, {0x108, 1}};

// ---- Folder area of a message store (observed), right after the header ------------------------
inline constexpr std::uint32_t DBX_FOLDER_AREA_BYTES = 0x618;
inline constexpr std::uint32_t DBX_FOLDER_MARK = 0x24BC;
inline constexpr std::uint32_t DBX_FOLDER_STORE_KIND = 0x24C0;
inline constexpr std::uint32_t DBX_FOLDER_STORE_NAME = 0x24C1;
inline constexpr std::uint32_t DBX_FOLDER_DISPLAY_NAME = 0x25C1;
inline constexpr std::uint32_t DBX_FOLDER_NAME_MAX_BYTES = 255; // 256-byte field, zero-terminated
inline constexpr std::uint32_t DBX_FIRST_SEGMENT_OFFSET = DBX_HEADER_BYTES + DBX_FOLDER_AREA_BYTES;

// ---- Segment lengths the mail client uses (observed) ------------------------------------------
inline constexpr std::uint32_t DBX_OBJECT_SEGMENT_BYTES = 0xC000;
inline constexpr std::uint32_t DBX_BLOCK_SEGMENT_BYTES = 0xF780; // 120 blocks
inline constexpr std::uint32_t DBX_NODE_SEGMENT_BYTES = 0x3E1C;  // 25 nodes

// ---- Index tree node --------------------------------------------------------------------------
inline constexpr std::uint32_t DBX_NODE_SELF = 0x00;
inline constexpr std::uint32_t DBX_NODE_LEFT_CHILD = 0x08;
inline constexpr std::uint32_t DBX_NODE_PARENT = 0x0C;
inline constexpr std::uint32_t DBX_NODE_ENTRY_COUNT = 0x11; // signed byte, valid 1..127
inline constexpr std::uint32_t DBX_NODE_LEFT_VALUES = 0x14; // signed 32-bit
inline constexpr std::uint32_t DBX_NODE_ENTRIES = 0x18;
// Entry: info object offset, right child, values in the right subtree (signed 32-bit).
inline constexpr std::uint32_t DBX_NODE_ENTRY_BYTES = 12;
inline constexpr std::uint32_t DBX_NODE_ENTRY_OBJECT = 0x00;
inline constexpr std::uint32_t DBX_NODE_ENTRY_RIGHT_CHILD = 0x04;
inline constexpr std::uint32_t DBX_NODE_ENTRY_RIGHT_VALUES = 0x08;
inline constexpr std::uint32_t DBX_NODE_BYTES = 0x27C;
inline constexpr int DBX_NODE_MAX_ENTRIES =
    (DBX_NODE_BYTES - DBX_NODE_ENTRIES) / DBX_NODE_ENTRY_BYTES;
// The smallest footprint a node with one entry has in the file.
inline constexpr std::uint32_t DBX_NODE_MIN_BYTES = DBX_NODE_ENTRIES + DBX_NODE_ENTRY_BYTES;

// ---- Message info object ----------------------------------------------------------------------
inline constexpr std::uint32_t DBX_OBJECT_SELF = 0x00;
inline constexpr std::uint32_t DBX_OBJECT_BODY_LENGTH = 0x04; // bytes after the header
inline constexpr std::uint32_t DBX_OBJECT_INDEX_COUNT = 0x0A;
inline constexpr std::uint32_t DBX_OBJECT_VERSION = 0x0B; // 1 in the stores seen
inline constexpr std::uint32_t DBX_OBJECT_INDEXES = 0x0C; // 4-byte entries: index, 24-bit value
inline constexpr std::uint32_t DBX_OBJECT_HEADER_BYTES = 0x0C;
inline constexpr std::uint8_t DBX_INDEX_DIRECT_BIT = 0x80; // the value is the datum itself
inline constexpr std::uint32_t DBX_INDEX_DIRECT_LIMIT = 1u << 24;

// Index numbers of a message info object.
inline constexpr std::uint8_t DBX_INDEX_NUMBER = 0x00;
inline constexpr std::uint8_t DBX_INDEX_FLAGS = 0x01;
inline constexpr std::uint8_t DBX_INDEX_SENT_TIME = 0x02;
inline constexpr std::uint8_t DBX_INDEX_FIRST_BLOCK = 0x04;
// The subject twice: without reply prefixes ("Re: ", "Fw: " removed; what the message list shows)
// and as the header gives it.
inline constexpr std::uint8_t DBX_INDEX_SUBJECT_NO_PREFIX = 0x05;
inline constexpr std::uint8_t DBX_INDEX_SAVED_TIME = 0x06; // FILETIME, when the message was stored
inline constexpr std::uint8_t DBX_INDEX_MESSAGE_ID = 0x07;
inline constexpr std::uint8_t DBX_INDEX_HEADER_SUBJECT = 0x08;
inline constexpr std::uint8_t DBX_INDEX_SENDER_NAME = 0x0D;
inline constexpr std::uint8_t DBX_INDEX_SENDER_ADDRESS = 0x0E;
inline constexpr std::uint8_t DBX_INDEX_PRIORITY = 0x10;
inline constexpr std::uint8_t DBX_INDEX_TEXT_LENGTH = 0x11;
inline constexpr std::uint8_t DBX_INDEX_RECEIVED_TIME = 0x12;
inline constexpr std::uint8_t DBX_INDEX_RECIPIENT_NAME = 0x13;
inline constexpr std::uint8_t DBX_INDEX_RECIPIENT_ADDRESS = 0x14;

// ---- Message block: 16-byte header, then 512 data bytes ---------------------------------------
inline constexpr std::uint32_t DBX_BLOCK_SELF = 0x00;
inline constexpr std::uint32_t DBX_BLOCK_DATA_SIZE = 0x04;  // 512
inline constexpr std::uint32_t DBX_BLOCK_TEXT_COUNT = 0x08; // 16-bit, 1..512
inline constexpr std::uint32_t DBX_BLOCK_NEXT = 0x0C;       // 0 in the last block
inline constexpr std::uint32_t DBX_BLOCK_DATA = 0x10;
inline constexpr std::uint32_t DBX_BLOCK_BYTES = 0x210;
inline constexpr std::uint32_t DBX_BLOCK_TEXT_BYTES = 512;

// ---- Fragment of deleted mail: same header words, 508 at 0x04 and 528 at 0x08 -----------------
// A 4-byte file offset (the chain's first fragment) at 0x10, then 508 text bytes.
inline constexpr std::uint32_t DBX_FRAGMENT_FIRST = 0x10;
inline constexpr std::uint32_t DBX_FRAGMENT_DATA = 0x14;
inline constexpr std::uint32_t DBX_FRAGMENT_TEXT_BYTES = 508;
inline constexpr std::uint32_t DBX_FRAGMENT_BYTES = DBX_BLOCK_BYTES; // 528, at 0x08

// ---- Message flags, index 0x01 (observed) -----------------------------------------------------
inline constexpr std::uint32_t DBX_MESSAGE_FLAG_DOWNLOADED = 0x01; // the body is in the store
inline constexpr std::uint32_t DBX_MESSAGE_FLAG_READ = 0x80;

// ---- The folder list, Folders.dbx (observed) --------------------------------------------------
// Same signature form (second word DBX_SIGNATURE_FOLDERS_1), header, segments and index tree as
// a message store; its index entries point to folder records laid out as info objects.
inline constexpr std::uint32_t DBX_FOLDER_LIST_AREA_BYTES = 0x108; // at header 0x1C
inline constexpr std::uint32_t DBX_FOLDER_LIST_CREATED = 0x24BC;   // FILETIME of the file's making
inline constexpr std::uint32_t DBX_FOLDER_LIST_MARK = 0x24C4;      // 1
inline constexpr char DBX_FOLDER_LIST_FILE_NAME[] = "Folders.dbx";

// Index numbers of a folder record.
inline constexpr std::uint8_t DBX_FOLDER_INDEX_ID = 0x00;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_PARENT = 0x01; // DBX_FOLDER_NO_PARENT at the top
inline constexpr std::uint8_t DBX_FOLDER_INDEX_NAME = 0x02;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_FILE_NAME = 0x03; // none for containers
inline constexpr std::uint8_t DBX_FOLDER_INDEX_ACCOUNT = 0x05;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_FLAGS = 0x06;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_MESSAGES = 0x07;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_UNREAD = 0x08;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_SPECIAL = 0x09;
inline constexpr std::uint8_t DBX_FOLDER_INDEX_SOURCE = 0x0A;

inline constexpr std::uint32_t DBX_FOLDER_TOP_ID = 0; // "Outlook Express", the top of the tree
inline constexpr std::uint32_t DBX_FOLDER_NO_PARENT = 0xFFFFFFFF;

// Special folders (index 0x09).
inline constexpr std::uint32_t DBX_SPECIAL_NONE = 0;
inline constexpr std::uint32_t DBX_SPECIAL_INBOX = 1;
inline constexpr std::uint32_t DBX_SPECIAL_OUTBOX = 2;
inline constexpr std::uint32_t DBX_SPECIAL_SENT_ITEMS = 3;
inline constexpr std::uint32_t DBX_SPECIAL_DELETED_ITEMS = 4;
inline constexpr std::uint32_t DBX_SPECIAL_DRAFTS = 5;

// Where a folder's mail comes from (index 0x0A, and the byte at DBX_FOLDER_STORE_KIND).
inline constexpr std::uint32_t DBX_SOURCE_NEWS = 0;
inline constexpr std::uint32_t DBX_SOURCE_IMAP = 1;
inline constexpr std::uint32_t DBX_SOURCE_LOCAL = 3; // "Local Folders" and all below it

} // namespace quill
