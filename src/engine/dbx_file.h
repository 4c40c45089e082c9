#pragma once

#include "engine/dbx_damage.h"
#include "engine/dbx_stream.h"
#include "engine/huge_pages.h"
#include "engine/prefetch.h"
#include "engine/progress_sink.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// Store kinds, told apart by the 16-byte signature.
enum : int {
    DBX_KIND_NONE = 0,
    DBX_KIND_MESSAGES = 1,
    DBX_KIND_JMF6 = 2,
    DBX_KIND_FOLDERS = 3,
};

// An 8-bit text of a record: `length` bytes at `offset` of the handle's `info_texts`. A length of
// 0 is no text: an empty text counts as none. The records' texts lie in one piece of memory, not
// in a string each: a store of 200,000 messages would otherwise make 600,000 small allocations
// before its first row, and the record table would be three times its size.
struct dbx_text_ref {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    explicit operator bool() const { return length != 0; }
};

// One record per entry of the message index tree, in tree order.
struct dbx_message_info {
    std::uint32_t object_offset = 0; // file offset of the message info object
    std::uint32_t first_block = 0;   // file offset of the message's first block; 0 if none
    dbx_text_ref subject;            // index 0x08, or 0x05 where 0x08 is missing
    dbx_text_ref sender_name;        // index 0x0D
    dbx_text_ref sender_address;     // index 0x0E
    std::uint64_t date_time = 0; // index 0x12: 100-ns intervals since 1601-01-01 UTC; 0 if absent
};

// One accepted candidate of the recovery scan. A fragment has one predecessor at most: the
// fragment whose next_index names it (a chain's first fragment has none).
struct dbx_fragment {
    std::uint32_t offset = 0;      // file offset of the block header
    std::uint32_t next_offset = 0; // the header's next-block offset
    std::uint32_t length = 0;      // text bytes (group 0) or 528 (group 1)
    std::int32_t next_index = -1;  // position of the successor in the same group, -1 for none
};

// Group 0: blocks of stored messages; group 1: fragments of deleted messages.
struct dbx_scan_group {
    std::uint32_t fragment_count = 0;
    HugeTable<dbx_fragment> fragments; // in file order
    std::uint32_t chain_count = 0;
    std::vector<std::int32_t> chains; // first fragment of each chain, in table order
};

// Where the engine's console lines and damage records go. Damage goes to `damage` when it is
// given, otherwise as the two-line reports to `warnings`; the scan's percentage line goes to
// `console`. A null stream silences that kind of line.
struct dbx_console {
    std::FILE* warnings = stderr;
    std::FILE* console = stdout;
    DamageSink* damage = nullptr;
};

// Receives the chains of the recovery scan as the scan finds them, each fragment's text while the
// scan holds its bytes, so that a listing gets what it needs of every chain from the scan's one
// pass through the file. The calls of one chain come in the order of its fragments: chain_begun,
// chain_text for each fragment (its first included), then chain_ended once no fragment can follow;
// the calls of different chains interleave. A chain begun here is a chain of the scan's table
// unless a later fragment leads back to its first one (chain_ended of the later fragment's chain
// says `joined`): the chains of the table are those begun whose first fragment no such call names.
class DbxChainObserver {
  public:
    virtual ~DbxChainObserver() = default;
    // The scan begins: no group will hold more than `most_fragments` fragments.
    virtual void scan_begun(std::size_t most_fragments) { (void)most_fragments; }
    // Fragment `index` of scan group `group` begins a chain: no fragment found before it leads to
    // it. The tag returned names the chain in the calls that follow.
    virtual std::uint32_t chain_begun(int group, std::int32_t index) = 0;
    // The text of the chain's next fragment as dbx_chain_text reads it: the bytes the file holds
    // of it, zero fill included.
    virtual void chain_text(std::uint32_t tag, std::span<const std::uint8_t> bytes) = 0;
    // No fragment follows the chain's last one any more. `joined`: the last one leads back to the
    // first fragment of a chain begun earlier, whose text the chain's text goes on with.
    virtual void chain_ended(std::uint32_t tag, bool joined) = 0;
};

// The texts dbx_message_text has read ahead (defined with it).
struct DbxReadAhead;
struct DbxReadAheadDeleter {
    void operator()(DbxReadAhead* read_ahead) const;
};

// The open-store handle. Made by dbx_open, released by dbx_close.
struct dbx_file {
    std::string path; // 8-bit (UTF-8) path, used in console lines
    DbxStream file;
    int recover = 0;
    std::int64_t size = 0; // -1 when the file system gave no size
    int kind = DBX_KIND_NONE;
    std::uint32_t info_count = 0;
    std::uint32_t info_capacity = 0;
    HugeTable<dbx_message_info> info;
    // The texts of the records, each where its dbx_text_ref says. They hold no more bytes than
    // the file does, and no more than 4 GiB: a text that does not fit keeps what fitted, as when
    // memory runs out.
    HugeTable<char> info_texts;
    dbx_scan_group scan[2];
    dbx_console out;
    std::unique_ptr<DbxReadAhead, DbxReadAheadDeleter> read_ahead;
    // The caller's cancel flag, or null: the recovery scan stops early once it reads false.
    const std::atomic<bool>* running = nullptr;
    // Where the recovery scan hands the chains it finds, or null.
    DbxChainObserver* chain_observer = nullptr;
};

// Opens a store for reading and loads it: the index walk for a message store, or the recovery
// scan when `recover` is nonzero (whatever the kind). Null when the file cannot be opened.
// `access` chooses between the mapped file and reads (the tests compare the two). `running`,
// when given, is the caller's cancel flag: once it reads false the recovery scan stops where it is,
// and the handle holds the chains of the part scanned so far. `chains`, when given, receives the
// chains of the recovery scan as it finds them (the chains of a scan cut short end with it).
dbx_file* dbx_open(const std::filesystem::path& path, int recover, ProgressSink* progress,
                   const dbx_console& console = {},
                   DbxStream::Access access = DbxStream::Access::map,
                   const std::atomic<bool>* running = nullptr, DbxChainObserver* chains = nullptr);
void dbx_close(dbx_file* handle);

struct DbxFileCloser {
    void operator()(dbx_file* handle) const { dbx_close(handle); }
};
using DbxFilePtr = std::unique_ptr<dbx_file, DbxFileCloser>;

// Internal steps of dbx_open, exposed for tests.
void dbx_detect_kind(dbx_file* handle, ProgressSink* progress);
int dbx_walk_index(dbx_file* handle);
int dbx_walk_node(dbx_file* handle, std::uint32_t node_offset);
// Reads the zero-terminated text at `position` into the handle's texts.
dbx_text_ref read_cstring(dbx_file* handle, std::uint64_t position);
void dbx_scan(dbx_file* handle, ProgressSink* progress);
// Bytes the recovery scan walks in a file of `size_bytes` bytes: all of them, but no further than
// the last offset a 32-bit block header can name.
std::uint32_t dbx_scan_extent(std::uint64_t size_bytes);

// Reads the info object at `record.object_offset` into the record: its texts, its time and its
// first block (the first entry that names one, among the entries a signed count byte counts).
void dbx_read_info_object(dbx_file* handle, dbx_message_info& record);

// The bytes of a record's text; empty for none.
inline std::string_view dbx_info_text(const dbx_file* handle, dbx_text_ref text) {
    if (!text || text.offset > handle->info_texts.size() ||
        handle->info_texts.size() - text.offset < text.length)
        return {};
    return {handle->info_texts.data() + text.offset, text.length};
}

// Asks the processor for the first bytes of record `record_number`'s texts ahead of their use: a
// store's texts lie in the order of its info objects in the file, which in a store whose messages
// were moved about is not the order of its records.
inline void dbx_prefetch_info_texts(const dbx_file* handle, std::size_t record_number) {
    if (record_number >= handle->info.size() || handle->info_texts.empty())
        return;
    const dbx_message_info& record = handle->info[record_number];
    const char* texts = handle->info_texts.data();
    const std::size_t last = handle->info_texts.size() - 1;
    prefetch_line(texts + std::min<std::size_t>(record.subject.offset, last));
    prefetch_line(texts + std::min<std::size_t>(record.sender_name.offset, last));
    prefetch_line(texts + std::min<std::size_t>(record.sender_address.offset, last));
}

// Lets the records' texts go once nothing needs them any more: every record's texts become none.
void dbx_drop_info_texts(dbx_file* handle);

// The whole text of the message of info record `record_number`, followed in the buffer by one
// zero byte that size() does not count; null when there is no text. Where the text ends before
// the message does (a damaged block, a chain that turns back, the end of the file), `cut` (when
// given) receives the damage that ended it; it is left empty for a whole text. Once records are
// asked for one after the other, the records that follow are read ahead, in the order they lie
// in the file, and kept in the handle until asked for (a few MiB at most); the texts, and the
// warnings of damaged chains, written when their record is asked for, are those of a record read
// alone.
std::optional<std::string> dbx_message_text(std::uint32_t record_number, dbx_file* handle,
                                            std::optional<dbx_damage>* cut = nullptr);

// True when the zero-terminated part of the text dbx_message_text gives holds `needle`; the
// blocks are read in place, one by one, with the same warnings, and to the end of the chain, so
// that `cut` is what dbx_message_text gives.
bool dbx_message_contains(dbx_file* handle, std::uint32_t record_number, std::string_view needle,
                          std::optional<dbx_damage>* cut = nullptr);

// The answers of dbx_message_contains for a run of records, by record: whether the text holds the
// needle, and for the records whose chains are damaged, the damage that ended the text early (its
// `cut`) and the damaged block that ended the walk of the chain, whose warning
// dbx_message_contains would have written. Records of sound chains take one byte each.
struct DbxContainsAnswers {
    struct Damaged {
        std::uint32_t record = 0; // counted from the run's first record
        std::optional<dbx_damage> cut;
        std::optional<dbx_damage> bad_block;
    };
    std::vector<std::uint8_t> found; // 1 where the record's text holds the needle
    std::vector<Damaged> damaged;    // in record order

    std::size_t size() const { return found.size(); }
};

// The answers of dbx_message_contains for records first .. first + count - 1 (those that exist).
// The chains are read in the order they lie in the file, which is not the order of the records
// in a store whose messages were moved or compacted; no warning is written, so that the caller
// writes each one with its record, in the order of the records. When `running` reads false
// (looked at between chains) the work stops and no answer is given.
DbxContainsAnswers dbx_messages_contain(dbx_file* handle, std::uint32_t first, std::uint32_t count,
                                        std::string_view needle,
                                        const std::atomic<bool>* running = nullptr);

// The whole text of chain `chain_number` of scan group `group` (0 or 1); null when there is
// no such chain. A stored block gives its text count of bytes; one whose count is unreadable
// gives its whole data when a next block follows and its data up to the zero fill otherwise. A
// fragment of deleted mail gives the 508 data bytes after its offset field, nothing inserted;
// the zero bytes that end the last fragment are left out.
std::optional<std::string> dbx_chain_text(dbx_file* handle, int group, std::uint32_t chain_number);
// The same into `text` (its storage reused from chain to chain); false, with `text` empty, where
// dbx_chain_text gives null. With a `limit`, the fragments after the one that makes the text at
// least `limit` bytes long are left out, and `complete` (when given) says whether the text is
// whole; only a whole text of deleted mail loses its padding.
bool dbx_chain_text_into(dbx_file* handle, int group, std::uint32_t chain_number, std::string& text,
                         std::size_t limit = SIZE_MAX, bool* complete = nullptr);

// Where the text of chain `chain_number` of scan group `group` ends before its message does: its
// last fragment names a next block that is not part of it (chain_cut), it leads back to a
// fragment it holds (chain_loop) or the file ends inside it (file_end); nullopt for a text whose
// chain ends where its message does. Reads nothing but the scan's tables.
std::optional<dbx_damage> dbx_chain_status(const dbx_file* handle, int group,
                                           std::uint32_t chain_number);

// True when the zero-terminated part of the text dbx_chain_text gives holds `needle`; the
// fragments are read in place, one by one.
bool dbx_chain_contains(dbx_file* handle, int group, std::uint32_t chain_number,
                        std::string_view needle);

// The hint line that ends every damage warning.
inline constexpr const char* DBX_RECOVER_HINT =
    "         consider running in recovery mode with --recover command line option";

} // namespace quill
