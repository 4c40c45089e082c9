#pragma once

#include <cstddef>
#include <cstdint>

// On-disk layout of a Unicode personal store (.pst), as [MS-PST] describes it. Every offset and
// size the writer uses is named here once; the other files never spell a number of the format.
namespace quill::pst::layout {

// ---- File header (offsets from the start of the file) ----
inline constexpr std::uint32_t HEADER_MAGIC = 0x4E444221;    // "!BDN"
inline constexpr std::uint16_t HEADER_MAGIC_CLIENT = 0x4D53; // "SM": a personal store
inline constexpr std::uint16_t HEADER_VERSION_UNICODE = 23;
inline constexpr std::uint16_t HEADER_CLIENT_VERSION = 19;
inline constexpr std::uint8_t HEADER_PLATFORM = 0x01;
inline constexpr std::uint8_t HEADER_SENTINEL = 0x80;
inline constexpr std::uint8_t CRYPT_NONE = 0x00;
inline constexpr std::uint8_t AMAP_VALID2 = 0x02;

inline constexpr std::size_t HDR_MAGIC = 0;
inline constexpr std::size_t HDR_CRC_PARTIAL = 4;
inline constexpr std::size_t HDR_MAGIC_CLIENT = 8;
inline constexpr std::size_t HDR_VERSION = 10;
inline constexpr std::size_t HDR_CLIENT_VERSION = 12;
inline constexpr std::size_t HDR_PLATFORM_CREATE = 14;
inline constexpr std::size_t HDR_PLATFORM_ACCESS = 15;
inline constexpr std::size_t HDR_BID_NEXT_PAGE = 32;
inline constexpr std::size_t HDR_UNIQUE = 40;
inline constexpr std::size_t HDR_NID_HIGH_WATER = 44; // 32 x 4 bytes, one per node type
inline constexpr std::size_t HDR_ROOT = 180;
inline constexpr std::size_t HDR_FREE_MAP = 256;      // 128 bytes, deprecated: all 0xFF
inline constexpr std::size_t HDR_FREE_PAGE_MAP = 384; // 128 bytes, deprecated: all 0xFF
inline constexpr std::size_t HDR_DEPRECATED_MAP_SIZE = 128;
inline constexpr std::size_t HDR_SENTINEL = 512;
inline constexpr std::size_t HDR_CRYPT_METHOD = 513;
inline constexpr std::size_t HDR_BID_NEXT_BLOCK = 516;
inline constexpr std::size_t HDR_CRC_FULL = 524;
inline constexpr std::size_t HEADER_SIZE = 564;
// The partial CRC covers 471 bytes from the client magic, the full CRC 516 bytes from there.
inline constexpr std::size_t HDR_CRC_START = 8;
inline constexpr std::size_t HDR_CRC_PARTIAL_LENGTH = 471;
inline constexpr std::size_t HDR_CRC_FULL_LENGTH = 516;
inline constexpr std::size_t NID_TYPE_COUNT = 32;

// ROOT, inside the header at HDR_ROOT.
inline constexpr std::size_t ROOT_FILE_EOF = 4;
inline constexpr std::size_t ROOT_AMAP_LAST = 12;
inline constexpr std::size_t ROOT_AMAP_FREE = 20;
inline constexpr std::size_t ROOT_PMAP_FREE = 28;
inline constexpr std::size_t ROOT_NBT = 36; // BREF: bid, ib
inline constexpr std::size_t ROOT_BBT = 52; // BREF: bid, ib
inline constexpr std::size_t ROOT_AMAP_VALID = 68;

// ---- Pages: 512 bytes, 496 of data and a 16-byte trailer ----
inline constexpr std::size_t PAGE_SIZE = 512;
inline constexpr std::size_t PAGE_DATA_SIZE = 496;
inline constexpr std::size_t PAGE_TYPE = 496;
inline constexpr std::size_t PAGE_TYPE_REPEAT = 497;
inline constexpr std::size_t PAGE_SIG = 498;
inline constexpr std::size_t PAGE_CRC = 500;
inline constexpr std::size_t PAGE_BID = 504;

inline constexpr std::uint8_t PTYPE_BBT = 0x80;
inline constexpr std::uint8_t PTYPE_NBT = 0x81;
inline constexpr std::uint8_t PTYPE_FMAP = 0x82;
inline constexpr std::uint8_t PTYPE_PMAP = 0x83;
inline constexpr std::uint8_t PTYPE_AMAP = 0x84;
inline constexpr std::uint8_t PTYPE_FPMAP = 0x85;

// ---- Allocation maps ----
// The first AMap page sits at 0x4400 and maps the 253,952 bytes from its own offset, one bit per
// 64 bytes; the next AMap begins the next such range. A PMap page follows every eighth AMap
// (one bit per 512-byte page), an FMap page the AMap 128 and every 496th after it, an FPMap page
// the AMap 8,192 and every 31,744th after it.
inline constexpr std::uint64_t AMAP_FIRST = 0x4400;
inline constexpr std::uint64_t AMAP_SLOT = 64;
inline constexpr std::uint64_t AMAP_RANGE = PAGE_DATA_SIZE * 8 * AMAP_SLOT; // 0x3E000
inline constexpr std::uint64_t PMAP_EVERY_AMAPS = 8;
inline constexpr std::uint64_t FMAP_FIRST_AMAP = 128;
inline constexpr std::uint64_t FMAP_EVERY_AMAPS = PAGE_DATA_SIZE;
inline constexpr std::uint64_t FPMAP_FIRST_AMAP = 128 * 8 * 8;
inline constexpr std::uint64_t FPMAP_EVERY_AMAPS = PAGE_DATA_SIZE * 8 * 8;

// ---- B-tree pages ----
inline constexpr std::size_t BT_ENTRIES_SIZE = 488;
inline constexpr std::size_t BT_COUNT = 488;
inline constexpr std::size_t BT_COUNT_MAX = 489;
inline constexpr std::size_t BT_ENTRY_SIZE = 490;
inline constexpr std::size_t BT_LEVEL = 491;
inline constexpr std::size_t BT_BRANCH_ENTRY_SIZE = 24; // btkey 8, bid 8, ib 8
inline constexpr std::size_t NBT_LEAF_ENTRY_SIZE =
    32; // nid 8, bidData 8, bidSub 8, nidParent 4, pad 4
inline constexpr std::size_t BBT_LEAF_ENTRY_SIZE = 24; // bid 8, ib 8, cb 2, cRef 2, pad 4

// ---- Blocks: data, then padding to a multiple of 64 with the 16-byte trailer last ----
inline constexpr std::size_t BLOCK_ALIGN = 64;
inline constexpr std::size_t BLOCK_TRAILER_SIZE = 16; // cb 2, wSig 2, dwCRC 4, bid 8
inline constexpr std::size_t BLOCK_MAX_DATA = 8192 - BLOCK_TRAILER_SIZE;
inline constexpr std::uint64_t BID_INTERNAL = 0x2; // XBLOCK, XXBLOCK, SLBLOCK, SIBLOCK
inline constexpr std::uint64_t BID_STEP = 4;

// XBLOCK / XXBLOCK: btype 1, cLevel 1 or 2, cEnt 2, lcbTotal 4, then 8-byte bids.
inline constexpr std::uint8_t BTYPE_DATA_TREE = 0x01;
inline constexpr std::size_t XBLOCK_HEADER_SIZE = 8;
inline constexpr std::size_t XBLOCK_MAX_ENTRIES = (BLOCK_MAX_DATA - XBLOCK_HEADER_SIZE) / 8;
// SLBLOCK / SIBLOCK: btype 2, cLevel 0 or 1, cEnt 2, padding 4, then entries.
inline constexpr std::uint8_t BTYPE_SUBNODE_TREE = 0x02;
inline constexpr std::size_t SLBLOCK_HEADER_SIZE = 8;
inline constexpr std::size_t SLENTRY_SIZE = 24; // nid 8, bidData 8, bidSub 8
inline constexpr std::size_t SIENTRY_SIZE = 16; // nid 8, bid 8
inline constexpr std::size_t SLBLOCK_MAX_ENTRIES =
    (BLOCK_MAX_DATA - SLBLOCK_HEADER_SIZE) / SLENTRY_SIZE;
inline constexpr std::size_t SIBLOCK_MAX_ENTRIES =
    (BLOCK_MAX_DATA - SLBLOCK_HEADER_SIZE) / SIENTRY_SIZE;

// ---- Node ids: 5 bits of type, 27 bits of index ----
inline constexpr std::uint32_t NID_TYPE_MASK = 0x1F;
inline constexpr std::uint32_t NID_TYPE_HID = 0x00;
inline constexpr std::uint32_t NID_TYPE_INTERNAL = 0x01;
inline constexpr std::uint32_t NID_TYPE_NORMAL_FOLDER = 0x02;
inline constexpr std::uint32_t NID_TYPE_SEARCH_FOLDER = 0x03;
inline constexpr std::uint32_t NID_TYPE_NORMAL_MESSAGE = 0x04;
inline constexpr std::uint32_t NID_TYPE_ATTACHMENT = 0x05;
inline constexpr std::uint32_t NID_TYPE_ASSOC_MESSAGE = 0x08;
inline constexpr std::uint32_t NID_TYPE_HIERARCHY_TABLE = 0x0D;
inline constexpr std::uint32_t NID_TYPE_CONTENTS_TABLE = 0x0E;
inline constexpr std::uint32_t NID_TYPE_ASSOC_CONTENTS_TABLE = 0x0F;
inline constexpr std::uint32_t NID_TYPE_LTP = 0x1F;
constexpr std::uint32_t make_nid(std::uint32_t type, std::uint32_t index) {
    return (index << 5) | type;
}
constexpr std::uint32_t nid_index(std::uint32_t nid) {
    return nid >> 5;
}
constexpr std::uint32_t nid_type(std::uint32_t nid) {
    return nid & NID_TYPE_MASK;
}

inline constexpr std::uint32_t NID_MESSAGE_STORE = 0x21;
inline constexpr std::uint32_t NID_NAME_TO_ID_MAP = 0x61;
inline constexpr std::uint32_t NID_NORMAL_FOLDER_TEMPLATE = 0xA1;
inline constexpr std::uint32_t NID_SEARCH_FOLDER_TEMPLATE = 0xC1;
inline constexpr std::uint32_t NID_ROOT_FOLDER = 0x122;
inline constexpr std::uint32_t NID_SEARCH_MANAGEMENT_QUEUE = 0x1E1;
inline constexpr std::uint32_t NID_SEARCH_ACTIVITY_LIST = 0x201;
inline constexpr std::uint32_t NID_HIERARCHY_TABLE_TEMPLATE = 0x60D;
inline constexpr std::uint32_t NID_CONTENTS_TABLE_TEMPLATE = 0x60E;
inline constexpr std::uint32_t NID_ASSOC_CONTENTS_TABLE_TEMPLATE = 0x60F;
inline constexpr std::uint32_t NID_SEARCH_CONTENTS_TABLE_TEMPLATE = 0x610;
inline constexpr std::uint32_t NID_ATTACHMENT_TABLE = 0x671;
inline constexpr std::uint32_t NID_RECIPIENT_TABLE = 0x692;
// First indexes handed out to new folders and messages, as a fresh store has them.
inline constexpr std::uint32_t FIRST_FOLDER_INDEX = 0x401;
inline constexpr std::uint32_t FIRST_MESSAGE_INDEX = 0x10000;
inline constexpr std::uint32_t FIRST_DEFAULT_INDEX = 0x400;
inline constexpr std::uint32_t FIRST_SEARCH_FOLDER_INDEX = 0x4000;
inline constexpr std::uint32_t FIRST_ASSOC_MESSAGE_INDEX = 0x8000;

// ---- Heap-on-node ----
inline constexpr std::uint8_t HN_SIG = 0xEC;
inline constexpr std::uint8_t HN_CLIENT_TC = 0x7C;
inline constexpr std::uint8_t HN_CLIENT_BTH = 0xB5;
inline constexpr std::uint8_t HN_CLIENT_PC = 0xBC;
inline constexpr std::size_t HNHDR_SIZE = 12; // ibHnpm 2, bSig, bClientSig, hidUserRoot 4, fill 4
inline constexpr std::size_t HNPAGEHDR_SIZE = 2;    // ibHnpm
inline constexpr std::size_t HNBITMAPHDR_SIZE = 66; // ibHnpm, 64 bytes of fill levels
inline constexpr std::size_t HNHDR_CLIENT_SIG = 3;
inline constexpr std::size_t HNHDR_USER_ROOT = 4;
inline constexpr std::size_t HNHDR_FILL = 8;
inline constexpr std::size_t HNBITMAPHDR_FILL = 2;
inline constexpr std::size_t HN_BITMAP_FIRST_BLOCK = 8;
inline constexpr std::size_t HN_BITMAP_EVERY = 128;
inline constexpr std::size_t HN_FILL_IN_HEADER = 8;
inline constexpr std::size_t HN_MAX_ALLOC = 3580;
inline constexpr std::size_t HN_MAX_ALLOCS_PER_BLOCK = 2047; // 11 bits of hidIndex
constexpr std::uint32_t make_hid(std::uint32_t block_index, std::uint32_t alloc_index_1based) {
    return (block_index << 16) | (alloc_index_1based << 5);
}

// BTHHEADER: bType 0xB5, cbKey, cbEnt, bIdxLevels, hidRoot 4.
inline constexpr std::size_t BTH_HEADER_SIZE = 8;

// TCINFO: bType 0x7C, cCols, rgib 4 x 2, hidRowIndex 4, hnidRows 4, hidIndex 4, then TCOLDESCs.
inline constexpr std::size_t TCINFO_HEADER_SIZE = 22;
inline constexpr std::size_t TCOLDESC_SIZE = 8; // tag 4, ibData 2, cbData 1, iBit 1
inline constexpr std::uint32_t TAG_LTP_ROW_ID = 0x67F20003;
inline constexpr std::uint32_t TAG_LTP_ROW_VER = 0x67F30003;

// ENTRYID of a folder in this store: 4 flag bytes, the store's 16-byte uid, the NID.
inline constexpr std::size_t ENTRYID_SIZE = 24;
inline constexpr std::size_t ENTRYID_PROVIDER_UID = 4; // the store's 16-byte record key
inline constexpr std::size_t ENTRYID_NID = 20;

} // namespace quill::pst::layout
