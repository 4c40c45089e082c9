#include "engine/dbx_file.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_warning.h"
#include "engine/huge_pages.h"
#include "engine/offset_sort.h"
#include "engine/text_search.h"
#include "engine/u32_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

namespace {

// Appends up to `count` bytes of the file at `offset`; only the bytes the file holds.
std::size_t append_file_bytes(dbx_file* handle, std::string& text, std::uint64_t offset,
                              std::size_t count) {
    if (handle->file.mapped().empty()) {
        // A file that is read, not mapped: a block's text comes out of the stream's window
        // rather than from a read of its own.
        const std::span<const std::uint8_t> bytes = handle->file.view(offset, count);
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    std::size_t old_size = text.size();
    text.resize(old_size + count);
    auto* tail = reinterpret_cast<std::uint8_t*>(text.data()) + old_size;
    std::size_t got = handle->file.read_at(offset, std::span<std::uint8_t>(tail, count));
    text.resize(old_size + got);
    return got;
}

// What the walk of a message's chain met: the damage that ended its text before the message
// ended (the first one), and the damaged block count that ended the walk, which is warned about
// when the text is handed out.
struct WalkDamage {
    std::optional<dbx_damage> cut;
    std::optional<dbx_damage> bad_block;

    void note(const dbx_damage& damage) {
        if (!cut)
            cut = damage;
        if (damage.kind == dbx_damage_kind::bad_block_size)
            bad_block = damage;
    }
    // Warns about the damaged block, and hands the cut to `to` (when given).
    void report(dbx_file* handle, std::optional<dbx_damage>* to) const {
        if (bad_block)
            dbx_report_damage(handle, *bad_block);
        if (to)
            *to = cut;
    }
};

// Walks the blocks of the message whose first block is `block`, handing the file offset and
// the text count of each block to `visit` (false from it stops the walk). A block with a damaged
// count ends the walk. A chain never holds more blocks than the file (a truncated last one
// included) and ends at the first block it reaches a second time. Every damage the walk meets
// goes to `damage`; `message` is the record number the damage belongs to.
template <typename Visit>
void walk_message_blocks(dbx_file* handle, std::uint32_t block, std::int64_t message,
                         WalkDamage& damage, Visit&& visit) {
    const std::uint64_t max_blocks =
        handle->size >= 0 ? static_cast<std::uint64_t>(handle->size) / DBX_BLOCK_BYTES + 1
                          : std::uint64_t{0xFFFFFFFF} + 1;
    DbxStream& file = handle->file;
    auto next_of = [&](std::uint32_t at) {
        file.seek(std::uint64_t{at} + DBX_BLOCK_NEXT);
        return file.read_u32_le();
    };
    auto note_cut = [&](const dbx_damage& found) { damage.note(found); };
    // The blocks of a sound store's chain lie ever further on in the file, and while they do
    // none can repeat: the set of blocks seen is made only once a chain turns back, from the
    // chain walked again up to there.
    const std::uint32_t first = block;
    std::uint32_t last = 0;
    bool forward = true;
    U32Set seen;
    std::uint64_t steps = 0;
    while (block != 0) {
        if (steps >= max_blocks) {
            note_cut({dbx_damage_kind::chain_loop, block, block, message});
            break;
        }
        if (forward && block > last) {
            last = block;
        } else {
            if (forward) {
                forward = false;
                std::uint32_t at = first;
                for (std::uint64_t k = 0; k < steps; ++k, at = next_of(at))
                    seen.insert(at);
            }
            if (!seen.insert(block)) {
                note_cut({dbx_damage_kind::chain_loop, block, block, message});
                break;
            }
        }
        ++steps;
        file.seek(std::uint64_t{block} + DBX_BLOCK_TEXT_COUNT);
        std::uint32_t count = file.read_u16_le();
        if (count == 0 || count > DBX_BLOCK_TEXT_BYTES) {
            const std::uint64_t at = std::uint64_t{block} + DBX_BLOCK_TEXT_COUNT;
            note_cut({dbx_damage_kind::bad_block_size, at, count, message});
            break;
        }
        const std::uint32_t next = next_of(block);
        const std::uint64_t data = std::uint64_t{block} + DBX_BLOCK_DATA;
        if (handle->size >= 0 && data + count > static_cast<std::uint64_t>(handle->size)) {
            const auto size = static_cast<std::uint64_t>(handle->size);
            note_cut(
                {dbx_damage_kind::file_end, data, data + count - std::max(size, data), message});
        }
        if (!visit(data, count))
            break;
        block = next;
    }
}

template <typename Visit>
void walk_message_blocks(dbx_file* handle, std::uint32_t block, Visit&& visit) {
    walk_message_blocks(handle, block, std::forward<Visit>(visit),
                        [handle](std::uint32_t count, std::uint64_t at) {
                            dbx_warn_bad_block_size(handle, count, at);
                        });
}

// The text of one record as dbx_message_text gives it, with the damage the walk of its chain met
// handed to `damage`.
std::optional<std::string> read_message_text(dbx_file* handle, std::uint32_t block,
                                             std::int64_t message, WalkDamage& damage) {
    if (block == 0)
        return std::nullopt;
    std::string text;
    walk_message_blocks(handle, block, message, damage,
                        [&](std::uint64_t data, std::uint32_t count) {
                            // Data cut off by the end of the file contributes the bytes that
                            // are there.
                            append_file_bytes(handle, text, data, count);
                            return true;
                        });
    if (text.empty())
        return std::nullopt;
    return text;
}

// Records read ahead: at most this many at once, and as many as the texts read so far say fit
// READ_AHEAD_BYTES. A read-ahead reads every record it takes on, so that none is left between
// records read (and read ahead once more at the next miss), unless its texts pass four times
// that (the record asked for is read whatever its length).
constexpr std::uint32_t READ_AHEAD_RECORDS = 8192;
constexpr std::size_t READ_AHEAD_BYTES = 16u << 20;

} // namespace

// The records after the one asked for, read before they are asked for. Exports ask for record
// after record in the order of the index, which leads all over the file of a store whose
// messages were moved or compacted; once the records asked for follow each other, the next ones
// are read together, in the order they lie in the file, and kept until they are asked for. The
// number read at once doubles while the records keep following each other.
struct DbxReadAhead {
    struct Entry {
        bool held = false;
        std::optional<std::string> text;
        WalkDamage damage;
    };
    std::uint32_t first = 0;      // the record of entries[0]
    std::vector<Entry> entries;   // records first, first + 1, ...
    std::uint32_t expected = 0;   // the record after the last one asked for
    bool following = false;       // `expected` is known
    std::uint32_t span = 1;       // records to read at the next miss
    std::uint64_t texts_read = 0; // records read ahead so far, and their bytes
    std::uint64_t bytes_read = 0;
};

void DbxReadAheadDeleter::operator()(DbxReadAhead* read_ahead) const {
    delete read_ahead;
}

namespace {

// Reads records record .. record + span - 1 into `ahead`, the one asked for first, the others in
// file order while their texts fit READ_AHEAD_BYTES.
void read_ahead_from(dbx_file* handle, DbxReadAhead& ahead, std::uint32_t record) {
    const std::uint32_t records =
        static_cast<std::uint32_t>(std::min<std::size_t>(handle->info_count, handle->info.size()));
    const std::uint32_t count = std::min(ahead.span, records - record);
    // Records read before and not asked for yet are kept, not read again.
    std::vector<DbxReadAhead::Entry> entries(count);
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t before = std::uint64_t{record} + i - ahead.first;
        if (record + i >= ahead.first && before < ahead.entries.size() &&
            ahead.entries[before].held) {
            entries[i] = std::move(ahead.entries[before]);
            bytes += entries[i].text ? entries[i].text->size() : 0;
        }
    }
    ahead.first = record;
    ahead.entries = std::move(entries);
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!ahead.entries[i].held)
            order.push_back(i);
    std::vector<std::uint32_t> blocks(count);
    for (std::uint32_t i : order)
        blocks[i] = handle->info[record + i].first_block;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return blocks[a] < blocks[b]; });
    auto read = [&](std::uint32_t i) {
        DbxReadAhead::Entry& entry = ahead.entries[i];
        if (entry.held)
            return;
        entry.held = true;
        entry.text = read_message_text(handle, blocks[i], record + i, entry.damage);
        const std::size_t length = entry.text ? entry.text->size() : 0;
        bytes += length;
        ++ahead.texts_read;
        ahead.bytes_read += length;
    };
    read(0);
    for (std::uint32_t i : order) {
        if (bytes >= 4 * READ_AHEAD_BYTES)
            break;
        read(i);
    }
}

} // namespace

std::optional<std::string> dbx_message_text(std::uint32_t record_number, dbx_file* handle,
                                            std::optional<dbx_damage>* cut) {
    if (cut)
        cut->reset();
    if (!handle || record_number >= handle->info_count || record_number >= handle->info.size())
        return std::nullopt;
    try {
        if (!handle->read_ahead)
            handle->read_ahead.reset(new DbxReadAhead);
        DbxReadAhead& ahead = *handle->read_ahead;
        const bool following = ahead.following && record_number == ahead.expected;
        ahead.expected = record_number + 1;
        ahead.following = true;
        const std::uint32_t slot = record_number - ahead.first;
        if (record_number < ahead.first || slot >= ahead.entries.size() ||
            !ahead.entries[slot].held) {
            const std::uint64_t mean =
                ahead.texts_read == 0
                    ? 1
                    : std::max<std::uint64_t>(1, ahead.bytes_read / ahead.texts_read);
            const auto fitting = static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(READ_AHEAD_BYTES / mean, 2, READ_AHEAD_RECORDS));
            ahead.span = following ? std::min(2 * ahead.span, fitting) : 1;
            if (ahead.span == 1) {
                ahead.entries.clear();
                std::uint32_t block = handle->info[record_number].first_block;
                WalkDamage damage;
                std::optional<std::string> text =
                    read_message_text(handle, block, record_number, damage);
                damage.report(handle, cut);
                return text;
            }
            read_ahead_from(handle, ahead, record_number);
        }
        DbxReadAhead::Entry& entry = ahead.entries[record_number - ahead.first];
        entry.held = false;
        entry.damage.report(handle, cut);
        return std::move(entry.text);
    } catch (const std::bad_alloc&) {
        if (handle->read_ahead)
            handle->read_ahead->entries.clear();
        return std::nullopt;
    }
}

namespace {

// Whether the text of the chain from `block` holds `needle`, with the damage the walk met handed
// to `damage`.
bool chain_from_contains(dbx_file* handle, std::uint32_t block, std::int64_t message,
                         std::string_view needle, WalkDamage& damage) {
    if (block == 0)
        return false;
    ZeroTerminatedSearch search(needle);
    bool searching = true;
    // The walk goes on to the end of the chain once the answer is known, for the warnings
    // of a damaged block further on; only the texts are no longer read.
    walk_message_blocks(handle, block, message, damage,
                        [&](std::uint64_t data, std::uint32_t count) {
                            if (searching)
                                searching = search.feed(handle->file.view(data, count));
                            return true;
                        });
    return search.found();
}

} // namespace

bool dbx_message_contains(dbx_file* handle, std::uint32_t record_number, std::string_view needle,
                          std::optional<dbx_damage>* cut) {
    if (cut)
        cut->reset();
    if (!handle || record_number >= handle->info_count || record_number >= handle->info.size())
        return false;
    try {
        std::uint32_t block = handle->info[record_number].first_block;
        WalkDamage damage;
        const bool found = chain_from_contains(handle, block, record_number, needle, damage);
        damage.report(handle, cut);
        return found;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

DbxContainsAnswers dbx_messages_contain(dbx_file* handle, std::uint32_t first, std::uint32_t count,
                                        std::string_view needle, const std::atomic<bool>* running) {
    DbxContainsAnswers answers;
    if (!handle || first >= handle->info_count || first >= handle->info.size())
        return answers;
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        count, std::min<std::uint64_t>(handle->info_count, handle->info.size()) - first));
    answers.found.assign(count, 0);
    // The chains in the order they lie in the file: a store's index leads all over the file, and
    // following it would jump back and forth for every message where going through the file in
    // order reads it like a sequential pass. Sorted as first block, then record: the block in the
    // high half of one number.
    HugeTable<std::uint64_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i)
        order[i] = std::uint64_t{handle->info[first + i].first_block} << 32 | i;
    sort_by_offset(order);
    for (const std::uint64_t key : order) {
        const auto i = static_cast<std::uint32_t>(key);
        const auto block = static_cast<std::uint32_t>(key >> 32);
        if (running && !running->load(std::memory_order_relaxed))
            return {};
        try {
            WalkDamage damage;
            answers.found[i] =
                chain_from_contains(handle, block, first + i, needle, damage) ? 1 : 0;
            if (damage.cut || damage.bad_block)
                answers.damaged.push_back({i, damage.cut, damage.bad_block});
        } catch (const std::bad_alloc&) {
            answers.found[i] = 0;
        }
    }
    std::sort(answers.damaged.begin(), answers.damaged.end(),
              [](const DbxContainsAnswers::Damaged& a, const DbxContainsAnswers::Damaged& b) {
                  return a.record < b.record;
              });
    return answers;
}

namespace {

// Walks the fragments of chain `chain_number` of scan group `group`, handing each to `visit`
// (false from it stops the walk); false when there is no such chain. `looped` (when given) is
// set when the walk ends at a fragment it reached before.
template <typename Visit>
bool walk_chain(const dbx_file* handle, int group, std::uint32_t chain_number, Visit&& visit,
                std::int32_t* looped = nullptr) {
    if (!handle || (group != 0 && group != 1))
        return false;
    const dbx_scan_group& scan = handle->scan[group];
    if (chain_number >= scan.chain_count || chain_number >= scan.chains.size())
        return false;
    std::int32_t index = scan.chains[chain_number];
    if (index < 0 || static_cast<std::size_t>(index) >= scan.fragments.size())
        return false;

    // The scan links fragments without rings; the walk ends at a fragment reached a second
    // time all the same. Chains mostly run forward through the table, and while they do no
    // fragment can repeat: the set of fragments seen is made only once a chain turns back, from
    // the chain walked again up to there.
    const std::int32_t head = index;
    std::int32_t last = -1;
    bool forward = true;
    U32Set seen;
    std::size_t steps = 0;
    while (index >= 0 && static_cast<std::size_t>(index) < scan.fragments.size()) {
        if (forward && index > last) {
            last = index;
        } else {
            if (forward) {
                forward = false;
                std::int32_t at = head;
                for (std::size_t k = 0; k < steps; ++k) {
                    seen.insert(static_cast<std::uint32_t>(at));
                    at = scan.fragments[static_cast<std::size_t>(at)].next_index;
                }
            }
            if (!seen.insert(static_cast<std::uint32_t>(index))) {
                if (looped)
                    *looped = index;
                break;
            }
        }
        ++steps;
        const dbx_fragment& fragment = scan.fragments[static_cast<std::size_t>(index)];
        if (!visit(fragment))
            break;
        index = fragment.next_index;
    }
    return true;
}

// Where the text of a fragment lies in the file. A stored block holds its text count of bytes
// from 0x10; one whose count is unreadable (0 or above 512, yet its own offset and next pointer
// agree with the chain) holds a whole block of text when a next block follows and its data up
// to the zero fill otherwise. A fragment of deleted mail holds 508 data bytes after its offset
// field.
struct FragmentText {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool trim_zero_fill = false; // the length still includes the block's zero fill
};

bool lost_count(const dbx_fragment& f) {
    return f.length == 0 || f.length > DBX_BLOCK_TEXT_BYTES;
}

FragmentText fragment_text(int group, const dbx_fragment& f) {
    if (group == 1)
        return {std::uint64_t{f.offset} + DBX_FRAGMENT_DATA, DBX_FRAGMENT_TEXT_BYTES, false};
    if (!lost_count(f))
        return {std::uint64_t{f.offset} + DBX_BLOCK_DATA, f.length, false};
    return {std::uint64_t{f.offset} + DBX_BLOCK_DATA, DBX_BLOCK_TEXT_BYTES, f.next_index < 0};
}

void drop_zero_fill(std::string& text, std::size_t piece_start) {
    std::size_t length = text.size();
    while (length > piece_start && text[length - 1] == '\0')
        --length;
    text.resize(length);
}

} // namespace

std::optional<std::string> dbx_chain_text(dbx_file* handle, int group, std::uint32_t chain_number) {
    std::string text;
    if (!dbx_chain_text_into(handle, group, chain_number, text))
        return std::nullopt;
    return text;
}

bool dbx_chain_text_into(dbx_file* handle, int group, std::uint32_t chain_number, std::string& text,
                         std::size_t limit, bool* complete) {
    text.clear();
    bool whole = true;
    try {
        const bool found = walk_chain(handle, group, chain_number, [&](const dbx_fragment& f) {
            if (text.size() >= limit) {
                whole = false;
                return false;
            }
            const std::size_t piece_start = text.size();
            const FragmentText piece = fragment_text(group, f);
            append_file_bytes(handle, text, piece.offset, piece.length);
            if (piece.trim_zero_fill)
                drop_zero_fill(text, piece_start);
            return true;
        });
        if (!found)
            return false;
        // Deleted fragments are whole pieces of 508 bytes; the zeros after the text are padding.
        if (group == 1 && whole)
            drop_zero_fill(text, 0);
        if (complete)
            *complete = whole;
        return true;
    } catch (const std::bad_alloc&) {
        text.clear();
        return false;
    }
}

std::optional<dbx_damage> dbx_chain_status(const dbx_file* handle, int group,
                                           std::uint32_t chain_number) {
    const std::int64_t message = static_cast<std::int64_t>(chain_number) * 2 + group;
    const dbx_fragment* last = nullptr;
    std::uint64_t missing = 0;
    std::uint64_t missing_at = 0;
    std::int32_t looped = -1;
    walk_chain(
        handle, group, chain_number,
        [&](const dbx_fragment& f) {
            last = &f;
            const FragmentText piece = fragment_text(group, f);
            if (handle->size >= 0 &&
                piece.offset + piece.length > static_cast<std::uint64_t>(handle->size)) {
                const auto size = static_cast<std::uint64_t>(handle->size);
                if (missing == 0)
                    missing_at = piece.offset;
                missing += piece.offset + piece.length - std::max(size, piece.offset);
            }
            return true;
        },
        &looped);
    if (looped >= 0) {
        const std::uint32_t at =
            handle->scan[group].fragments[static_cast<std::size_t>(looped)].offset;
        return dbx_damage{dbx_damage_kind::chain_loop, at, at, message};
    }
    if (missing != 0)
        return dbx_damage{dbx_damage_kind::file_end, missing_at, missing, message};
    if (last && last->next_offset != 0)
        return dbx_damage{dbx_damage_kind::chain_cut, std::uint64_t{last->offset} + DBX_BLOCK_NEXT,
                          last->next_offset, message};
    return std::nullopt;
}

bool dbx_chain_contains(dbx_file* handle, int group, std::uint32_t chain_number,
                        std::string_view needle) {
    ZeroTerminatedSearch search(needle);
    try {
        walk_chain(handle, group, chain_number, [&](const dbx_fragment& f) {
            const FragmentText piece = fragment_text(group, f);
            auto bytes = handle->file.view(piece.offset, piece.length);
            return search.feed(bytes);
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return search.found();
}

} // namespace quill
