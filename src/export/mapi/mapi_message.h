#pragma once

#include "engine/filetime.h"
#include "export/mapi/mapi_tags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::mapi {

// A FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
struct FileTime {
    std::uint64_t ticks = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Seconds since 1970-01-01 UTC as a FILETIME.
constexpr FileTime filetime_from_unix(std::int64_t seconds) {
    return {filetime_from_unix_seconds(seconds)};
}

// One property value. Text is held as UTF-8 and written as UTF-16LE by the writers; binary
// values are raw bytes in a std::string.
using PropValue = std::variant<std::int32_t, bool, std::int64_t, FileTime, std::string>;

struct Property {
    std::uint32_t tag = 0;
    PropValue value;
};

// The properties of one object (message, recipient row, attachment), in the order set; a tag
// set twice keeps its first place and takes the new value.
class PropertyBag {
  public:
    void set(std::uint32_t tag, PropValue value);
    void set_int32(std::uint32_t tag, std::int32_t v) { set(tag, v); }
    void set_bool(std::uint32_t tag, bool v) { set(tag, v); }
    void set_time(std::uint32_t tag, FileTime v) { set(tag, v); }
    // Text (PT_UNICODE, UTF-8 here) or bytes (PT_BINARY), by the tag's type.
    void set_string(std::uint32_t tag, std::string v) { set(tag, std::move(v)); }
    void remove(std::uint32_t tag);

    const Property* find(std::uint32_t tag) const;
    std::optional<std::int32_t> get_int32(std::uint32_t tag) const;
    std::optional<bool> get_bool(std::uint32_t tag) const;
    std::optional<FileTime> get_time(std::uint32_t tag) const;
    // Text or bytes; nullptr when the property is absent.
    const std::string* get_string(std::uint32_t tag) const;

    const std::vector<Property>& properties() const { return m_props; }
    bool empty() const { return m_props.empty(); }

  private:
    std::vector<Property> m_props;
};

struct Recipient {
    PropertyBag props; // PR_RECIPIENT_TYPE, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE, ...
};

struct Attachment {
    PropertyBag props; // PR_ATTACH_METHOD, PR_ATTACH_DATA_BIN, PR_ATTACH_LONG_FILENAME, ...
};

// A message as the object library holds it; the PST and MSG writers serialise exactly this.
struct Message {
    PropertyBag props;
    std::vector<Recipient> recipients;
    std::vector<Attachment> attachments;
};

} // namespace quill::mapi
