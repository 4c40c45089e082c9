#pragma once

#include "engine/dbx_writer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// One index of an info object: a direct 24-bit value, or data in the object's data area.
struct DbxInfoField {
    std::uint8_t index = 0;
    bool direct = false;
    std::uint32_t value = 0;        // direct entries
    std::vector<std::uint8_t> data; // data entries
};

// Bytes after the 12-byte header: index table and data, padded to 4.
std::uint32_t dbx_info_body_length(const std::vector<DbxInfoField>& fields);
// The whole object, header included.
std::uint32_t dbx_info_object_bytes(const std::vector<DbxInfoField>& fields);
// Lays the object out in `out` (at least dbx_info_object_bytes long) for file offset `self`.
// `fields` are written in the order given, which is the order of their index numbers.
// The words every store file's header starts with: the signature, whose second word
// (`kind_word`) tells a message store from the folder list, the constant and the words seen the
// same in every real store.
void dbx_put_header_start(std::span<std::uint8_t> out, std::uint32_t kind_word);

void dbx_put_info_object(std::span<std::uint8_t> out, std::uint32_t self,
                         const std::vector<DbxInfoField>& fields);

// The subject with leading "Re:", "Fw:" and "Fwd:" prefixes (any case, blanks between) removed.
std::string dbx_subject_without_prefixes(const std::string& subject);
// The value of the first field called `name` (any case) in the text's header, unfolded and
// untrimmed, looked for up to the blank line.
std::optional<std::string> dbx_header_field(const std::string& text, std::string_view name);
// The Message-ID field of the text's header (unfolded, trimmed), looked for up to the blank line.
std::optional<std::string> dbx_header_message_id(const std::string& text);

// The fields of a message's info object, sorted by index number. `number` and `first_block`
// change values only, never sizes, so the object's length is known before its place is.
std::vector<DbxInfoField> dbx_message_info_fields(const DbxStoreMessage& message,
                                                  std::uint32_t number, std::uint32_t first_block);

// An info object read back: its index table, checked against the object's own length.
class DbxInfoTable {
  public:
    // Null when the table or a data offset lies outside the object's bytes.
    static std::optional<DbxInfoTable> parse(std::span<const std::uint8_t> object);

    // The value of `index`: the direct value, or a 32-bit word at its data. Null when the index
    // is absent or its data runs past the object.
    std::optional<std::uint32_t> u32(std::uint8_t index) const;
    std::optional<std::uint64_t> u64(std::uint8_t index) const;
    // A zero-terminated text at the index's data; null when absent, empty, or not terminated
    // inside the object.
    std::optional<std::string> text(std::uint8_t index) const;
    bool has(std::uint8_t index) const;

  private:
    struct Entry {
        std::uint8_t index = 0;
        bool direct = false;
        std::uint32_t value = 0;
    };
    const Entry* find(std::uint8_t index) const;

    std::vector<Entry> m_entries;
    std::vector<std::uint8_t> m_data; // the data area, from the end of the table
};

} // namespace quill
