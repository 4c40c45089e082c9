/*
 * Builds store files byte by byte for reader tests. StoreBytes holds a zero-filled buffer that
 * grows whenever a write lands past its end. Its node, object and block methods lay out reader
 * structures at offsets the caller chooses, in little-endian order. write then saves the buffer
 * under a test directory. The free helpers open a store with warnings captured, and build the
 * exact warning lines the reader should print, each followed by the recover hint line.
 */
#pragma once

// Hand-laid store bytes for reader tests that need one exact structure at one exact offset
// (a node with a bad count, a block chain that loops). Whole realistic stores come from DbxWriter.

#include "engine/dbx_file.h"
#include "support/test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

// The constructor copies these bytes to offset 0. Tests that zero them get a store that loads
// nothing on open.
inline constexpr std::uint8_t DBX_MESSAGES_SIGNATURE[16] = {
    0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};

struct NodeEntry {
    std::uint32_t object = 0;
    std::uint32_t right = 0;
    std::int32_t right_values = 0;
};

// IndexEntry is packed into one 32-bit word, with the type in the low byte and the value above it.
// Value bits past 24 are shifted out; for example, type 0x05 with value 6 is written as
// 0x00000605.
struct IndexEntry {
    std::uint8_t type = 0;
    std::uint32_t value = 0; // 24 bits
};

class StoreBytes {
  public:
    explicit StoreBytes(std::size_t size = 0x1000, bool signature = true) : bytes(size, 0) {
        // The size check keeps the copy within a buffer smaller than the signature.
        if (signature && size >= 16)
            std::memcpy(bytes.data(), DBX_MESSAGES_SIGNATURE, 16);
    }

    // grow returns the vector already large enough, so the index is in range.
    void put8(std::size_t at, std::uint8_t v) { grow(at + 1)[at] = v; }
    void put16(std::size_t at, std::uint16_t v) { put_le(at, v, 2); }
    void put32(std::size_t at, std::uint32_t v) { put_le(at, v, 4); }
    void put64(std::size_t at, std::uint64_t v) { put_le(at, v, 8); }
    void put_text(std::size_t at, const std::string& s) {
        grow(at + s.size());
        std::memcpy(bytes.data() + at, s.data(), s.size());
    }

    void header(std::int32_t message_count, std::uint32_t root) {
        // A negative count is stored as its two's complement.
        put32(0xC4, static_cast<std::uint32_t>(message_count));
        put32(0xE4, root);
    }

    // An index node; the entry count byte may be overridden to write damage.
    void node(std::size_t at, std::uint32_t left, std::int32_t left_values,
              const std::vector<NodeEntry>& entries) {
        // A node begins with its own offset. Its count byte sits at 0x11, truncated to 8 bits.
        // Entries start at 0x18, 12 bytes apart, so entry 1 of a node at 0x400 lies at 0x424.
        put32(at, static_cast<std::uint32_t>(at));
        put32(at + 0x08, left);
        put8(at + 0x11, static_cast<std::uint8_t>(entries.size()));
        put32(at + 0x14, static_cast<std::uint32_t>(left_values));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            put32(at + 0x18 + 12 * i, entries[i].object);
            put32(at + 0x18 + 12 * i + 4, entries[i].right);
            put32(at + 0x18 + 12 * i + 8, static_cast<std::uint32_t>(entries[i].right_values));
        }
    }

    // An info object: index table, then `data` as its data area. Returns the data area offset.
    std::size_t object(std::size_t at, const std::vector<IndexEntry>& indexes,
                       const std::string& data = {}) {
        // An object begins with its own offset, with the index count at 0x0A. The 4-byte index
        // table follows at 0x0C, and the data area comes after it. For example, one index at 0x400
        // puts the data at 0x410.
        put32(at, static_cast<std::uint32_t>(at));
        put8(at + 0x0A, static_cast<std::uint8_t>(indexes.size()));
        for (std::size_t i = 0; i < indexes.size(); ++i)
            put32(at + 0x0C + 4 * i, indexes[i].type | (indexes[i].value << 8));
        std::size_t data_area = at + 0x0C + 4 * indexes.size();
        put_text(data_area, data);
        return data_area;
    }

    // A message block holding `text` (its count written as `count` when given).
    void block(std::size_t at, std::uint32_t next, const std::string& text, int count = -1) {
        // A block holds its own offset, then 512, then a 16-bit count at +8 (the text length
        // unless overridden). The next block's offset is at 0x0C, and the text starts at 0x10.
        put32(at, static_cast<std::uint32_t>(at));
        put32(at + 4, 512);
        put16(at + 8,
              static_cast<std::uint16_t>(count < 0 ? static_cast<int>(text.size()) : count));
        put32(at + 0x0C, next);
        put_text(at + 0x10, text);
    }

    std::filesystem::path write(const std::string& test_name) const {
        auto path = fresh_dir(test_name) / "store.dbx";
        write_file(path, bytes);
        return path;
    }

    // This buffer is public so tests can resize or reassign it directly to build truncated files.
    std::vector<std::uint8_t> bytes;

  private:
    // grow only enlarges the buffer, and new bytes are zero.
    std::vector<std::uint8_t>& grow(std::size_t end) {
        if (bytes.size() < end)
            bytes.resize(end, 0);
        return bytes;
    }
    // put_le writes the lowest byte first, using only `width` bytes of v.
    void put_le(std::size_t at, std::uint64_t v, int width) {
        grow(at + static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

// A record's text as a value to compare: null for none.
inline std::optional<std::string> record_text(const dbx_file& handle, dbx_text_ref text) {
    // A null text reference becomes nullopt, so tests can tell "no text" from an empty string.
    if (!text)
        return std::nullopt;
    return std::string(dbx_info_text(&handle, text));
}

// Opens with warnings captured and the console silenced.
inline DbxFilePtr open_store(const std::filesystem::path& path, CapturedStream& warnings,
                             int recover = 0, ProgressSink* progress = nullptr) {
    dbx_console console;
    console.warnings = warnings.get();
    // A null console means only the captured warnings stream receives output.
    console.console = nullptr;
    return DbxFilePtr(dbx_open(path, recover, progress, console));
}

inline std::string hint_line() {
    return std::string(DBX_RECOVER_HINT) + "\n";
}

// The path is inserted verbatim. Callers may pass "%s" and substitute the real path later.
inline std::string bad_seek_warning(const std::string& path, const char* offset_hex) {
    return "warning: DBX file " + path + " is corrupted (bad seek offset " + offset_hex + ")\n" +
           hint_line();
}

inline std::string bad_count_warning(const std::string& path, int count, const char* offset_hex) {
    return "warning: DBX file " + path + " is corrupted (bad count " + std::to_string(count) +
           " at offset " + offset_hex + ")\n" + hint_line();
}

inline std::string bad_block_warning(const std::string& path, const char* count_hex,
                                     const char* offset_hex) {
    return "warning: DBX file " + path + " is corrupted (bad block size " + count_hex +
           " at offset " + offset_hex + ")\n" + hint_line();
}

} // namespace quill::test
