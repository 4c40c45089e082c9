#pragma once

#include <cstdint>
#include <string>

namespace quill {

// What the store reader found wrong, one kind per check that can fail.
enum class dbx_damage_kind {
    bad_seek_offset, // an index node offset outside the file; `value` is the offset
    bad_count,       // an index node's entry count out of range; `value` is the count
    bad_block_size,  // a message block's text count 0 or above 512; `value` is the count
    duplicate_entry, // an index entry that names a message listed already
    chain_cut,       // the last block or fragment read names a next one that is not there;
                     // `value` is the next offset it names
    chain_loop,      // a chain leads back to a block it has read; `value` is that block's offset
    file_end,        // the file ends inside the text; `value` is the bytes the text lacks
};

// A message a damage belongs to: by its record number (Standard), or by its scan group and chain
// number (Advanced).
inline constexpr std::int64_t DBX_DAMAGE_NO_MESSAGE = -1;

// One damage found while reading a store.
struct dbx_damage {
    dbx_damage_kind kind = dbx_damage_kind::bad_block_size;
    std::uint64_t offset = 0; // file offset of the value that was read
    std::uint64_t value = 0;  // the value read there (see the kinds)
    // The message whose text the damage ends: the info record number for a message of the
    // index, chain number * 2 + scan group for a chain of the scan; DBX_DAMAGE_NO_MESSAGE for
    // damage of the index itself.
    std::int64_t message = DBX_DAMAGE_NO_MESSAGE;
};

// The two console lines of a damage (the second is the recovery-mode hint), each ending in a
// line feed, for the store at `path`; empty for the kinds that have no console text (those that
// only say where a chain of the recovery scan ends).
std::string dbx_damage_text(const std::string& path, const dbx_damage& damage);

// A short English reason, for a row's mark and the preview: "bad block size 0000 at offset
// 00012348", "the text ends at a next-block pointer to 00FF0000, where no block lies".
std::string dbx_damage_reason(const dbx_damage& damage);

// Receives the damage records of the stores opened with it, on the thread that reads the store,
// synchronously. A store reports a damage every time a read meets it.
class DamageSink {
  public:
    virtual ~DamageSink() = default;
    // `path` is the store's path, valid during the call.
    virtual void report(const std::string& path, const dbx_damage& damage) = 0;
};

} // namespace quill
