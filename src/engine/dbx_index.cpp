#include "engine/byte_order.h"
#include "engine/dbx_file.h"
#include "engine/dbx_layout.h"
#include "engine/dbx_warning.h"
#include "engine/huge_pages.h"
#include "engine/offset_sort.h"
#include "engine/prefetch.h"
#include "engine/u32_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace quill {

namespace {

constexpr std::size_t CSTRING_CHUNK = 255;
// The most bytes the records' texts hold together: a text's offset and length are 32-bit.
constexpr std::size_t TEXTS_MOST = UINT32_MAX;

// The most bytes the records' texts of `handle` hold together. Each record's texts lie in its own
// info object, so those of a sound store add up to less than its file; only entries crafted to
// name one long text again and again pass that, and without the bound they would take the file's
// size in memory for every record.
std::size_t texts_most(const dbx_file* handle) {
    if (handle->size < 0)
        return TEXTS_MOST;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(handle->size), TEXTS_MOST));
}
// The most entries room is made for before the walk, whatever the header says.
constexpr std::uint64_t EXPECTED_MOST = 1u << 22;
// Records asked for ahead of the one being filled from its object.
constexpr std::size_t RECORDS_AHEAD = 8;

// One node on the way down: its entries are appended once its left subtree is done.
struct WalkFrame {
    std::uint32_t node = 0;
    int entry_count = 0;
    int next_entry = 0;
    std::uint32_t left_child = 0;
    bool left_pending = false;
};

// Bounds that make the walk end on every file: no node is entered twice (a revisit would
// repeat records or loop for ever), the path down is no deeper than the file can hold distinct
// nodes, and no more records are made than the file holds 12-byte entries.
class IndexWalk {
  public:
    // `expected`: the number of entries the file's header announces, or 0; room for them is
    // made at once (no more than the file can hold, and no more than EXPECTED_MOST).
    explicit IndexWalk(dbx_file* handle, std::uint32_t expected = 0) : m_handle(handle) {
        if (handle->size >= 0) {
            auto size = static_cast<std::uint64_t>(handle->size);
            m_max_depth = size / DBX_NODE_MIN_BYTES;
            m_max_records = size / DBX_NODE_ENTRY_BYTES;
        }
        try {
            m_listed.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>({expected, m_max_records, EXPECTED_MOST})));
        } catch (const std::bad_alloc&) {
            // the list grows as the nodes ask
        }
    }

    // Walks the tree from `root`, appending a record per entry to the handle's table; 1 when it
    // ends whole, 0 at damage. The entries that repeat a chain are found once the walk is done
    // (see drop_repeated_chains), so the warnings are written then: the duplicate's first, then
    // the damage that ended the walk, as they lie in tree order.
    int run(std::uint32_t root) {
        const int whole = walk(root);
        drop_repeated_chains();
        if (m_duplicate_at)
            dbx_warn_duplicate_entry(m_handle, *m_duplicate_at);
        if (m_damage)
            m_damage();
        return whole;
    }

  private:
    int walk(std::uint32_t root) {
        if (!enter(root))
            return 0;
        while (!m_stack.empty()) {
            WalkFrame& frame = m_stack.back();
            if (frame.left_pending) {
                frame.left_pending = false;
                if (!enter(frame.left_child))
                    return 0;
                continue;
            }
            if (frame.next_entry == 0 && !make_room(frame))
                return 0;
            if (frame.next_entry == frame.entry_count) {
                m_stack.pop_back();
                continue;
            }
            std::uint64_t at =
                frame.node + DBX_NODE_ENTRIES + DBX_NODE_ENTRY_BYTES * frame.next_entry;
            ++frame.next_entry;
            DbxStream& file = m_handle->file;
            file.seek(at);
            std::uint32_t object_offset = file.read_u32_le();
            std::uint32_t right_child = file.read_u32_le();
            auto right_values = static_cast<std::int32_t>(file.read_u32_le());

            m_listed.push_back({object_offset, m_entries_seen, at});
            ++m_entries_seen;

            if (right_values > 0 && !enter(right_child))
                return 0; // `frame` may dangle after enter(); it is not used again
        }
        return 1;
    }

    // An entry naming an info object, or a message chain, that an earlier entry named already,
    // is a duplicate. Listing it again would repeat a message, and entries crafted that way
    // would make a listing (each row reads its whole chain) and an export grow with the square
    // of the file. One warning tells of them: at the first in tree order.
    void note_duplicate(std::uint64_t entry, std::uint64_t at) {
        if (!m_duplicate_at || entry < m_duplicate_entry) {
            m_duplicate_entry = entry;
            m_duplicate_at = at;
        }
    }

    // Makes the records of the entries listed, but for those whose object or chain an earlier
    // entry names. The objects are read in file order, not in the order of the index: the index
    // of a store whose messages came and went over the years leads all over the file, and reading
    // in its order would jump back and forth for every message. In that order the entries that
    // name one object come together, the earliest first. Each object is read once, for its first
    // block (which tells the repeated chains) and its fields together. The table of records is
    // made in one go, at its size, and the records of repeated objects and chains are taken out
    // of it.
    void drop_repeated_chains() {
        const std::size_t count = m_listed.size();
        HugeTable<dbx_message_info>& info = m_handle->info;
        const std::size_t base = info.size();
        try {
            // Room for every entry the nodes counted, duplicates too, as `info_capacity` says.
            info.reserve(std::max<std::size_t>(base + count, m_handle->info_capacity));
            info.resize(base + count);
        } catch (const std::bad_alloc&) {
            // the records made so far stay; nothing more can be held
            m_handle->info_count = static_cast<std::uint32_t>(info.size());
            return;
        }
        {
            HugeTable<std::uint64_t> order(count); // object offset, then the entry's place
            for (std::size_t i = 0; i < count; ++i)
                order[i] = std::uint64_t{m_listed[i].object} << 32 | i;
            sort_by_offset(order);
            try {
                // Room for a subject, a name and an address of a usual length for every record.
                m_handle->info_texts.reserve(m_handle->info_texts.size() + 64 * count);
            } catch (const std::bad_alloc&) {
                // the texts grow as they are read
            }
            std::uint64_t previous = UINT64_MAX;
            for (std::size_t k = 0; k < count; ++k) {
                // The records are filled in file order, which is not theirs: each is asked for
                // a few objects ahead, so that it is at hand when its object has been read.
                if (k + RECORDS_AHEAD < count)
                    prefetch_line(&info[base + (order[k + RECORDS_AHEAD] & 0xFFFFFFFF)]);
                const std::uint64_t key = order[k];
                const std::size_t i = key & 0xFFFFFFFF;
                const std::uint64_t object = key >> 32;
                if (object == previous) {
                    note_duplicate(m_listed[i].entry, m_listed[i].at);
                    m_listed[i].entry = REPEATED;
                    continue;
                }
                previous = object;
                dbx_message_info& record = info[base + i];
                record.object_offset = static_cast<std::uint32_t>(object);
                dbx_read_info_object(m_handle, record);
            }
        }
        U32Set chains(count);
        std::size_t kept = base;
        for (std::size_t i = 0; i < count; ++i) {
            dbx_message_info& record = info[base + i];
            if (m_listed[i].entry == REPEATED)
                continue;
            if (record.first_block != 0 && !chains.insert(record.first_block)) {
                note_duplicate(m_listed[i].entry, m_listed[i].at);
                continue;
            }
            if (kept != base + i)
                info[kept] = std::move(record);
            ++kept;
        }
        info.resize(kept);
        m_handle->info_count = static_cast<std::uint32_t>(info.size());
    }

    // Checks node N and puts it on the stack; false (with the warning noted) at damage.
    bool enter(std::uint32_t node) {
        bool offset_ok = static_cast<std::int32_t>(node) > 0 &&
                         (m_handle->size < 0 || node < static_cast<std::uint64_t>(m_handle->size));
        // A node seen before, or a path deeper than the file can hold, is a cycle in the tree:
        // reported like any other pointer that leads nowhere.
        if (!offset_ok || m_stack.size() >= m_max_depth || !m_visited.insert(node)) {
            m_damage = [handle = m_handle, node] { dbx_warn_bad_seek_offset(handle, node); };
            return false;
        }

        DbxStream& file = m_handle->file;
        WalkFrame frame;
        frame.node = node;
        file.seek(node + DBX_NODE_LEFT_CHILD);
        frame.left_child = file.read_u32_le();

        // A count byte the file does not hold reads as 0, not 0xFF.
        std::array<std::uint8_t, 1> count_byte{0};
        file.seek(node + DBX_NODE_ENTRY_COUNT);
        file.read_block(count_byte);
        frame.entry_count = static_cast<std::int8_t>(count_byte[0]);
        if (frame.entry_count <= 0) {
            note_bad_count(frame.entry_count, node);
            return false;
        }

        file.seek(node + DBX_NODE_LEFT_VALUES);
        frame.left_pending = static_cast<std::int32_t>(file.read_u32_le()) > 0;
        m_stack.push_back(frame);
        return true;
    }

    void note_bad_count(int count, std::uint32_t node) {
        m_damage = [handle = m_handle, count, node] {
            dbx_warn_bad_count(handle, count, std::uint64_t{node} + DBX_NODE_ENTRY_COUNT);
        };
    }

    // Grows the table once per node, by the node's entry count, before its first entry.
    bool make_room(const WalkFrame& frame) {
        std::uint64_t wanted =
            std::uint64_t{m_handle->info_capacity} + static_cast<std::uint64_t>(frame.entry_count);
        if (wanted > m_max_records) {
            // More entries than the file can hold: the count is as wrong as a count out of range.
            note_bad_count(frame.entry_count, frame.node);
            return false;
        }
        try {
            // The list of entries grows geometrically underneath: growing it to the exact
            // capacity at every node would copy all entries once per node, quadratic in the
            // number of nodes. `info_capacity` still counts the room the nodes asked for.
            const std::uint64_t listed =
                m_listed.size() + static_cast<std::uint64_t>(frame.entry_count);
            if (listed > m_listed.capacity())
                m_listed.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::max<std::uint64_t>(listed, 2 * m_listed.capacity()), m_max_records)));
        } catch (const std::bad_alloc&) {
            return false; // the records so far stay; nothing more can be held
        }
        m_handle->info_capacity = static_cast<std::uint32_t>(wanted);
        return true;
    }

    dbx_file* m_handle;
    std::vector<WalkFrame> m_stack;
    U32Set m_visited;
    // An entry of the index: the object it names, where the entry came in tree order and where it
    // lies (for the warning). REPEATED in place of its place: an earlier entry names its object.
    static constexpr std::uint64_t REPEATED = UINT64_MAX;
    struct ListedEntry {
        std::uint32_t object = 0;
        std::uint64_t entry = 0;
        std::uint64_t at = 0;
    };
    HugeTable<ListedEntry> m_listed;
    std::uint64_t m_entries_seen = 0;
    std::uint64_t m_duplicate_entry = 0;
    std::optional<std::uint64_t> m_duplicate_at;
    std::function<void()> m_damage; // writes the warning of the damage that ended the walk
    std::uint64_t m_max_depth = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_max_records = std::numeric_limits<std::uint32_t>::max();
};

} // namespace

int dbx_walk_index(dbx_file* handle) {
    DbxStream& file = handle->file;
    file.seek(DBX_HDR_MESSAGE_COUNT);
    auto message_count = static_cast<std::int32_t>(file.read_u32_le());
    file.seek(DBX_HDR_INDEX_ROOT);
    std::uint32_t root = file.read_u32_le();
    if (message_count <= 0)
        return 0;
    return IndexWalk(handle, static_cast<std::uint32_t>(message_count)).run(root);
}

int dbx_walk_node(dbx_file* handle, std::uint32_t node_offset) {
    return IndexWalk(handle).run(node_offset);
}

void dbx_read_info_object(dbx_file* handle, dbx_message_info& record) {
    struct FieldEntry {
        bool seen = false;
        bool direct = false;
        std::uint64_t position = 0;
    };
    DbxStream& file = handle->file;
    const std::uint64_t object = record.object_offset;
    // The entry count byte is read two ways, as the two kinds of reader of the object have always
    // read it: for the first block as a signed count where a missing byte counts none (0x80 and
    // above count none too), for the texts and the time as an unsigned count where a missing byte
    // reads as 0xFF like every other byte past the end (whose entries then name nothing).
    const std::span<const std::uint8_t> count_view = file.view(object + DBX_OBJECT_INDEX_COUNT, 1);
    const std::uint64_t index_count = count_view.empty() ? 0xFF : count_view[0];
    const std::uint64_t block_entries =
        count_view.empty() ? 0
                           : std::max(0, static_cast<int>(static_cast<std::int8_t>(count_view[0])));
    const std::uint64_t data_area = object + DBX_OBJECT_INDEXES + 4 * index_count;
    bool block_found = false;
    FieldEntry first_block; // the entry that names the first block
    record.first_block = 0;

    // Of several entries for one field the last one counts, so the entries are looked at first
    // and only the texts that count are read. A direct entry holds at most 24 bits and no text;
    // for these fields it stands for "no value", which, being the later entry, also replaces an
    // earlier one.
    FieldEntry subject;        // 0x05, the subject without reply prefixes
    FieldEntry header_subject; // 0x08, the subject as the header gives it
    FieldEntry sender_name;
    FieldEntry sender_address;
    FieldEntry received;
    // The entries are read together where the file holds them all, each on its own otherwise
    // (words past the end read as all ones). Nothing else is read until they are all decoded: a
    // read may take the place of the bytes of the view.
    const std::span<const std::uint8_t> entries =
        file.view(object + DBX_OBJECT_INDEXES, static_cast<std::size_t>(4 * index_count));
    const bool entries_held = entries.size() == 4 * index_count;
    for (std::uint64_t k = 0; k < index_count; ++k) {
        std::uint32_t word = 0;
        if (entries_held) {
            word = load_u32_le(entries.data() + 4 * k);
        } else {
            file.seek(object + DBX_OBJECT_INDEXES + 4 * k);
            word = file.read_u32_le();
        }
        auto type = static_cast<std::uint8_t>(word & 0xFF);
        std::uint32_t value = word >> 8;
        bool direct = (type & DBX_INDEX_DIRECT_BIT) != 0;
        std::uint8_t index = type & static_cast<std::uint8_t>(~DBX_INDEX_DIRECT_BIT);
        const FieldEntry entry{true, direct, data_area + value};

        // The first entry that names the first block gives it.
        if (index == DBX_INDEX_FIRST_BLOCK && !block_found && k < block_entries) {
            block_found = true;
            first_block = entry;
            if (direct)
                record.first_block = value;
            continue;
        }
        switch (index) {
        case DBX_INDEX_SUBJECT_NO_PREFIX:
            subject = entry;
            break;
        case DBX_INDEX_HEADER_SUBJECT:
            header_subject = entry;
            break;
        case DBX_INDEX_SENDER_NAME:
            sender_name = entry;
            break;
        case DBX_INDEX_SENDER_ADDRESS:
            sender_address = entry;
            break;
        case DBX_INDEX_RECEIVED_TIME:
            received = entry;
            break;
        default:
            break;
        }
    }
    if (first_block.seen && !first_block.direct) {
        file.seek(first_block.position);
        record.first_block = file.read_u32_le();
    }
    auto text = [&](const FieldEntry& entry) {
        return entry.direct ? dbx_text_ref{} : read_cstring(handle, entry.position);
    };
    // The subject as the header gives it is the one shown; the one without reply prefixes stands
    // in only where the object holds no such text.
    const dbx_text_ref shown = header_subject.seen ? text(header_subject) : dbx_text_ref{};
    if (shown)
        record.subject = shown;
    else if (subject.seen)
        record.subject = text(subject);
    if (sender_name.seen)
        record.sender_name = text(sender_name);
    if (sender_address.seen)
        record.sender_address = text(sender_address);
    if (received.seen) {
        if (received.direct) {
            record.date_time = 0;
        } else {
            file.seek(received.position);
            record.date_time = file.read_u64_le();
        }
    }
}

dbx_text_ref read_cstring(dbx_file* handle, std::uint64_t position) {
    DbxStream& file = handle->file;
    HugeTable<char>& texts = handle->info_texts;
    const std::size_t start = texts.size();
    const std::size_t most = texts_most(handle);
    // Each round either ends the text or takes 255 bytes the file holds, so the loop ends at
    // the end of the file at the latest. A mapped file's bytes are looked at in place.
    for (;;) {
        const std::span<const std::uint8_t> chunk = file.view(position, CSTRING_CHUNK);
        if (chunk.empty())
            break;
        const void* zero = std::memchr(chunk.data(), 0, chunk.size());
        std::size_t take =
            zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - chunk.data())
                 : chunk.size();
        const std::size_t room = most - std::min(texts.size(), most);
        const bool full = take > room;
        take = std::min(take, room);
        try {
            const auto* bytes = reinterpret_cast<const char*>(chunk.data());
            texts.insert(texts.end(), bytes, bytes + take);
        } catch (const std::bad_alloc&) {
            break; // keep what fitted
        }
        if (full || take != CSTRING_CHUNK)
            break;
        position += CSTRING_CHUNK;
    }
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(texts.size() - start)};
}

void dbx_drop_info_texts(dbx_file* handle) {
    for (dbx_message_info& record : handle->info)
        record.subject = record.sender_name = record.sender_address = dbx_text_ref{};
    HugeTable<char>().swap(handle->info_texts);
}

} // namespace quill
