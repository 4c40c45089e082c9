/*
 * Builds and reads the info objects of a store: a 12-byte header, then one 4-byte index word per
 * field, then a data area. dbx_message_info_fields turns a message into fields sorted by index
 * number. dbx_info_body_length and dbx_info_object_bytes size those fields, and
 * dbx_put_info_object lays them out. DbxInfoTable::parse reads an object back; u32, u64 and text
 * decode its entries through find. The helpers beside these write a store header's fixed words and
 * pull values out of a message's header text.
 */
#include "engine/dbx_info_object.h"

#include "engine/ascii.h"
#include "engine/byte_order.h"
#include "engine/dbx_layout.h"

#include <algorithm>
#include <cstring>

namespace quill {

// Only the signature, the constant and the observed words are written; every other byte of `out`
// keeps what it held.
void dbx_put_header_start(std::span<std::uint8_t> out, std::uint32_t kind_word) {
    put_u32(out, 0, DBX_SIGNATURE_0);
    put_u32(out, 4, kind_word);
    put_u32(out, 8, DBX_SIGNATURE_2);
    put_u32(out, 12, DBX_SIGNATURE_3);
    put_u32(out, DBX_HDR_CONSTANT, DBX_HDR_CONSTANT_VALUE);
    for (const DbxHeaderWord& word : DBX_HDR_OBSERVED_WORDS)
        put_u32(out, word.offset, word.value);
}

std::uint32_t dbx_info_body_length(const std::vector<DbxInfoField>& fields) {
    // Each field takes one table word, and only data fields add bytes. Two direct fields and one
    // 5-byte text give 12 + 5 = 17, rounded up to 20.
    std::size_t length = 4 * fields.size();
    for (const DbxInfoField& f : fields)
        length += f.data.size();
    return round_up_4(static_cast<std::uint32_t>(length));
}

std::uint32_t dbx_info_object_bytes(const std::vector<DbxInfoField>& fields) {
    return DBX_OBJECT_HEADER_BYTES + dbx_info_body_length(fields);
}

void dbx_put_info_object(std::span<std::uint8_t> out, std::uint32_t self,
                         const std::vector<DbxInfoField>& fields) {
    put_u32(out, DBX_OBJECT_SELF, self);
    put_u32(out, DBX_OBJECT_BODY_LENGTH, dbx_info_body_length(fields));
    // parse reads this byte back to find where the data area begins.
    out[DBX_OBJECT_INDEX_COUNT] = static_cast<std::uint8_t>(fields.size());
    out[DBX_OBJECT_VERSION] = 1;
    std::size_t table = DBX_OBJECT_INDEXES;
    std::size_t data_start = table + 4 * fields.size();
    // Offsets count from the end of the table, which is where DbxInfoTable's m_data starts.
    std::uint32_t data_at = 0;
    for (const DbxInfoField& f : fields) {
        if (f.direct) {
            // The low byte is the index with bit 0x80 set, and the upper 24 bits are the value.
            // Index 0x10 with value 3 gives 0x00000390.
            put_u32(out, table,
                    static_cast<std::uint32_t>(f.index | DBX_INDEX_DIRECT_BIT) | (f.value << 8));
        } else {
            // A data word has the bare index in its low byte and the datum's offset in the data
            // area in its upper 24 bits.
            put_u32(out, table, f.index | (data_at << 8));
            // The padding bytes after the last datum are not written here.
            std::copy(f.data.begin(), f.data.end(), out.begin() + data_start + data_at);
            data_at += static_cast<std::uint32_t>(f.data.size());
        }
        table += 4;
    }
}

std::string dbx_subject_without_prefixes(const std::string& subject) {
    std::size_t at = 0;
    for (;;) {
        // Blanks are skipped before every prefix. For "Re: Fwd: Hi", at goes 3, 4, 8, 9 and the
        // loop stops at "Hi".
        while (at < subject.size() && subject[at] == ' ')
            ++at;
        if (starts_with_ignoring_case(subject, at, "re:"))
            at += 3;
        else if (starts_with_ignoring_case(subject, at, "fw:"))
            at += 3;
        else if (starts_with_ignoring_case(subject, at, "fwd:"))
            at += 4;
        else
            break;
    }
    // Leading blanks go even when there is no prefix, and a subject made only of prefixes yields
    // an empty string.
    return subject.substr(at);
}

std::optional<std::string> dbx_header_field(const std::string& text, std::string_view name) {
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t end = text.find('\n', line);
        if (end == std::string::npos)
            end = text.size();
        // A CRLF line ends before its CR.
        std::size_t content_end = end > line && text[end - 1] == '\r' ? end - 1 : end;
        if (content_end == line)
            return std::nullopt; // blank line: end of the header
        // The colon must follow the name directly. For "Message-ID: <a>" and the name
        // "message-id", the colon sits 10 bytes into the line.
        const std::size_t colon = line + name.size();
        if (colon < content_end && text[colon] == ':' &&
            starts_with_ignoring_case(text, line, name)) {
            // The value keeps any blank after the colon; dbx_header_message_id trims it.
            std::string value = text.substr(colon + 1, content_end - colon - 1);
            std::size_t next = end + 1;
            // Continuation lines begin with a space or tab. They are appended with that blank but
            // without their line breaks.
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
                std::size_t fold_end = text.find('\n', next);
                if (fold_end == std::string::npos)
                    fold_end = text.size();
                std::size_t fold_content =
                    fold_end > next && text[fold_end - 1] == '\r' ? fold_end - 1 : fold_end;
                value += text.substr(next, fold_content - next);
                next = fold_end + 1;
            }
            return value;
        }
        // On a last line without a newline, this steps past the end and the loop stops.
        line = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> dbx_header_message_id(const std::string& text) {
    std::optional<std::string> value = dbx_header_field(text, "message-id");
    if (!value)
        return std::nullopt;
    // Only spaces and tabs are trimmed; a value made only of blanks counts as absent.
    std::size_t first = value->find_first_not_of(" \t");
    std::size_t last = value->find_last_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    return value->substr(first, last - first + 1);
}

std::vector<DbxInfoField> dbx_message_info_fields(const DbxStoreMessage& m, std::uint32_t number,
                                                  std::uint32_t first_block) {
    std::vector<DbxInfoField> fields;
    auto data = [&](std::uint8_t index, std::vector<std::uint8_t> bytes) {
        fields.push_back({index, false, 0, std::move(bytes)});
    };
    auto direct = [&](std::uint8_t index, std::uint32_t value) {
        fields.push_back({index, true, value, {}});
    };
    // The number is masked to 24 bits so it fits a direct value.
    direct(DBX_INDEX_NUMBER, number & (DBX_INDEX_DIRECT_LIMIT - 1));
    data(DBX_INDEX_FLAGS, le_bytes(m.flags, 4));
    // Without a sent time, the received time stands in.
    if (auto sent = m.sent_time ? m.sent_time : m.date_time)
        data(DBX_INDEX_SENT_TIME, le_bytes(*sent, 8));
    // Both forms have a fixed size, so the value of first_block never changes the object's length.
    if (m.direct_block_offset)
        direct(DBX_INDEX_FIRST_BLOCK, first_block);
    else
        data(DBX_INDEX_FIRST_BLOCK, le_bytes(first_block, 4));
    // The mail client keeps the subject twice: without reply prefixes for sorting and threads
    // (0x05), and as the header gives it (0x08).
    if (m.subject)
        data(DBX_INDEX_SUBJECT_NO_PREFIX, cstring_bytes(dbx_subject_without_prefixes(*m.subject)));
    if (m.saved_time)
        data(DBX_INDEX_SAVED_TIME, le_bytes(*m.saved_time, 8));
    // Without a stored id, the id is taken from the message's own header.
    if (auto id = m.message_id ? m.message_id : dbx_header_message_id(m.text))
        data(DBX_INDEX_MESSAGE_ID, cstring_bytes(*id));
    if (m.subject)
        data(DBX_INDEX_HEADER_SUBJECT, cstring_bytes(*m.subject));
    if (m.sender_name)
        data(DBX_INDEX_SENDER_NAME, cstring_bytes(*m.sender_name));
    if (m.sender_address)
        data(DBX_INDEX_SENDER_ADDRESS, cstring_bytes(*m.sender_address));
    if (m.date_time)
        data(DBX_INDEX_RECEIVED_TIME, le_bytes(*m.date_time, 8));
    if (m.recipient_name)
        data(DBX_INDEX_RECIPIENT_NAME, cstring_bytes(*m.recipient_name));
    if (m.recipient_address)
        data(DBX_INDEX_RECIPIENT_ADDRESS, cstring_bytes(*m.recipient_address));
    // Every message gets priority 3.
    direct(DBX_INDEX_PRIORITY, 3);
    // The length is written only when it fits in a direct value's 24 bits.
    if (m.text.size() < DBX_INDEX_DIRECT_LIMIT)
        direct(DBX_INDEX_TEXT_LENGTH, static_cast<std::uint32_t>(m.text.size()));
    // Fields are pushed mostly in index order, but 0x10 and 0x11 come after 0x12 to 0x14. The sort
    // moves them ahead, and stable sorting keeps equal indexes in push order.
    std::stable_sort(
        fields.begin(), fields.end(),
        [](const DbxInfoField& a, const DbxInfoField& b) { return a.index < b.index; });
    return fields;
}

std::optional<DbxInfoTable> DbxInfoTable::parse(std::span<const std::uint8_t> object) {
    if (object.size() < DBX_OBJECT_HEADER_BYTES)
        return std::nullopt;
    // The table starts at 0x0C, one 4-byte word per entry.
    const std::size_t count = object[DBX_OBJECT_INDEX_COUNT];
    const std::size_t data_start = DBX_OBJECT_INDEXES + 4 * count;
    if (data_start > object.size())
        return std::nullopt;
    DbxInfoTable table;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word = load_u32(object, DBX_OBJECT_INDEXES + 4 * i);
        Entry entry;
        entry.direct = (word & DBX_INDEX_DIRECT_BIT) != 0;
        // The index is the low 7 bits, because bit 0x80 is the direct flag.
        entry.index = static_cast<std::uint8_t>(word & 0x7F);
        // For data entries, this is an offset into m_data.
        entry.value = word >> 8;
        table.m_entries.push_back(entry);
    }
    // The data area runs from the end of the table to the object's end, padding included.
    table.m_data.assign(object.begin() + static_cast<std::ptrdiff_t>(data_start), object.end());
    return table;
}

const DbxInfoTable::Entry* DbxInfoTable::find(std::uint8_t index) const {
    // A later entry of the same index wins, as for the reader.
    const Entry* found = nullptr;
    // Every entry is scanned so that the last one with a matching index is the one kept.
    for (const Entry& e : m_entries)
        if (e.index == index)
            found = &e;
    return found;
}

bool DbxInfoTable::has(std::uint8_t index) const {
    return find(index) != nullptr;
}

std::optional<std::uint32_t> DbxInfoTable::u32(std::uint8_t index) const {
    const Entry* e = find(index);
    if (!e)
        return std::nullopt;
    if (e->direct)
        return e->value;
    // Adding in 64 bits keeps an offset near 2^32 from wrapping past the check.
    if (std::uint64_t{e->value} + 4 > m_data.size())
        return std::nullopt;
    return load_u32(m_data, e->value);
}

std::optional<std::uint64_t> DbxInfoTable::u64(std::uint8_t index) const {
    const Entry* e = find(index);
    // A direct value holds only 24 bits, so a direct entry never yields a 64-bit value.
    if (!e || e->direct || std::uint64_t{e->value} + 8 > m_data.size())
        return std::nullopt;
    // The low word comes first, as in the little-endian 8-byte values dbx_message_info_fields
    // writes.
    return load_u32(m_data, e->value) | std::uint64_t{load_u32(m_data, e->value + 4)} << 32;
}

std::optional<std::string> DbxInfoTable::text(std::uint8_t index) const {
    const Entry* e = find(index);
    if (!e || e->direct || e->value >= m_data.size())
        return std::nullopt;
    const auto begin = m_data.begin() + e->value;
    // The text ends at the first zero byte, which must lie inside the data area.
    const auto end = std::find(begin, m_data.end(), std::uint8_t{0});
    if (end == m_data.end() || end == begin)
        return std::nullopt;
    return std::string(begin, end);
}

} // namespace quill
