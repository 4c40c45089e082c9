#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The layout of an Outlook message file inside its compound file ([MS-OXMSG] 2.2 and 2.4):
// one storage per object, a property stream in each, one stream per variable-length value.
namespace quill::msg {

inline constexpr std::string_view PROPERTIES_STREAM = "__properties_version1.0";
// Followed by the property tag as eight upper-case hex digits: __substg1.0_0037001F.
inline constexpr std::string_view VALUE_STREAM_PREFIX = "__substg1.0_";
// Followed by '#' and the object's number as eight upper-case hex digits.
inline constexpr std::string_view RECIPIENT_STORAGE_PREFIX = "__recip_version1.0_#";
inline constexpr std::string_view ATTACHMENT_STORAGE_PREFIX = "__attach_version1.0_#";
inline constexpr std::string_view NAMED_PROPERTY_STORAGE = "__nameid_version1.0";
// The named-property storage's three streams: GUIDs, entries, names. Empty when the message
// has no named properties, but present all the same.
inline constexpr std::string_view NAMEID_GUID_STREAM = "__substg1.0_00020102";
inline constexpr std::string_view NAMEID_ENTRY_STREAM = "__substg1.0_00030102";
inline constexpr std::string_view NAMEID_STRING_STREAM = "__substg1.0_00040102";

// Property stream header sizes in bytes: the top-level message (reserved 8, next recipient
// id, next attachment id, recipient count, attachment count, reserved 8), a message embedded
// in an attachment (the same without the last reserved 8), and a recipient or an attachment
// (reserved 8).
inline constexpr std::size_t TOP_LEVEL_HEADER_SIZE = 32;
inline constexpr std::size_t EMBEDDED_HEADER_SIZE = 24;
inline constexpr std::size_t SUBOBJECT_HEADER_SIZE = 8;

// One entry: tag (4), flags (4), value or size (8). A fixed-size value sits in the entry; a
// variable-length one has its byte size there (for UTF-16 text the stream's size plus 2, for
// the terminator the stream leaves out) and its bytes in the value stream.
inline constexpr std::size_t PROPERTY_ENTRY_SIZE = 16;
inline constexpr std::uint32_t PROPATTR_MANDATORY = 0x1;
inline constexpr std::uint32_t PROPATTR_READABLE = 0x2;
inline constexpr std::uint32_t PROPATTR_WRITABLE = 0x4;

// The class id Outlook gives the root storage of a message file.
inline constexpr std::uint8_t MESSAGE_FILE_CLSID[16] = {
    0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

} // namespace quill::msg
