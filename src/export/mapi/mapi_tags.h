/*
 * MAPI property types and tags are built by packing a 16-bit id into the high half and a 16-bit
 * type into the low half of one 32-bit tag. make_tag builds a tag, and tag_id and tag_type take it
 * apart again. The named tags below are grouped by the object they belong to: message, sender,
 * recipient row and attachment. After them come the plain values that some of these properties
 * hold, such as recipient kinds, attach methods, store and object types and message flag bits. A
 * tag's type half decides which PropValue alternative fits it, for example a PT_LONG tag goes with
 * std::int32_t and a PT_UNICODE tag with UTF-8 text.
 */
#pragma once

#include <cstdint>

// MAPI property tags: (property id << 16) | property type. Ids and types from [MS-OXPROPS]
// and [MS-OXCDATA]; only the ones the object library fills and the writers serialise.
namespace quill::mapi {

// The fixed std::uint16_t base lets tag_type cast any low half to PropType, including values that
// none of these enumerators name.
enum PropType : std::uint16_t {
    // A PT_LONG value is set with set_int32. PT_BOOLEAN goes with set_bool, PT_SYSTIME with
    // set_time, and PT_I8 with the std::int64_t alternative.
    PT_LONG = 0x0003,
    PT_BOOLEAN = 0x000B,
    PT_I8 = 0x0014,
    // PT_UNICODE and PT_BINARY both go through set_string. The tag's type alone says whether the
    // string is UTF-8 text or raw bytes.
    PT_UNICODE = 0x001F,
    PT_SYSTIME = 0x0040,
    PT_BINARY = 0x0102,
};

// The id is widened before it is shifted so its bits are not lost. For example, make_tag(0x0037,
// PT_UNICODE) gives 0x0037 << 16 | 0x001F = 0x0037001F.
constexpr std::uint32_t make_tag(std::uint16_t id, PropType type) {
    return (static_cast<std::uint32_t>(id) << 16) | type;
}
// Keeps only the high half, so 0x0037001F gives 0x0037.
constexpr std::uint16_t tag_id(std::uint32_t tag) {
    return static_cast<std::uint16_t>(tag >> 16);
}
// Keeps only the low half, so 0x0037001F gives 0x001F, which is PT_UNICODE.
constexpr PropType tag_type(std::uint32_t tag) {
    return static_cast<PropType>(tag & 0xFFFF);
}

// Message
inline constexpr std::uint32_t PR_MESSAGE_CLASS = make_tag(0x001A, PT_UNICODE);
// The subject properties are all PT_UNICODE, so their values are stored as UTF-8 in the bag.
inline constexpr std::uint32_t PR_SUBJECT = make_tag(0x0037, PT_UNICODE);
inline constexpr std::uint32_t PR_SUBJECT_PREFIX = make_tag(0x003D, PT_UNICODE);
inline constexpr std::uint32_t PR_NORMALIZED_SUBJECT = make_tag(0x0E1D, PT_UNICODE);
inline constexpr std::uint32_t PR_CONVERSATION_TOPIC = make_tag(0x0070, PT_UNICODE);
inline constexpr std::uint32_t PR_CLIENT_SUBMIT_TIME = make_tag(0x0039, PT_SYSTIME);
inline constexpr std::uint32_t PR_MESSAGE_DELIVERY_TIME = make_tag(0x0E06, PT_SYSTIME);
inline constexpr std::uint32_t PR_CREATION_TIME = make_tag(0x3007, PT_SYSTIME);
inline constexpr std::uint32_t PR_LAST_MODIFICATION_TIME = make_tag(0x3008, PT_SYSTIME);
inline constexpr std::uint32_t PR_MESSAGE_FLAGS = make_tag(0x0E07, PT_LONG);
inline constexpr std::uint32_t PR_MESSAGE_SIZE = make_tag(0x0E08, PT_LONG);
inline constexpr std::uint32_t PR_IMPORTANCE = make_tag(0x0017, PT_LONG);
inline constexpr std::uint32_t PR_PRIORITY = make_tag(0x0026, PT_LONG);
inline constexpr std::uint32_t PR_SENSITIVITY = make_tag(0x0036, PT_LONG);
inline constexpr std::uint32_t PR_HASATTACH = make_tag(0x0E1B, PT_BOOLEAN);
inline constexpr std::uint32_t PR_INTERNET_MESSAGE_ID = make_tag(0x1035, PT_UNICODE);
inline constexpr std::uint32_t PR_IN_REPLY_TO_ID = make_tag(0x1042, PT_UNICODE);
inline constexpr std::uint32_t PR_INTERNET_REFERENCES = make_tag(0x1039, PT_UNICODE);
inline constexpr std::uint32_t PR_TRANSPORT_MESSAGE_HEADERS = make_tag(0x007D, PT_UNICODE);
inline constexpr std::uint32_t PR_BODY = make_tag(0x1000, PT_UNICODE);
// Although PR_HTML holds HTML text, it is typed PT_BINARY, so its value is raw bytes in the
// std::string rather than UTF-8 text.
inline constexpr std::uint32_t PR_HTML = make_tag(0x1013, PT_BINARY);
// The compressed RTF body is also PT_BINARY and is kept as raw bytes.
inline constexpr std::uint32_t PR_RTF_COMPRESSED = make_tag(0x1009, PT_BINARY);
// Both code-page properties are PT_LONG, so they are read back with get_int32.
inline constexpr std::uint32_t PR_INTERNET_CPID = make_tag(0x3FDE, PT_LONG);
inline constexpr std::uint32_t PR_MESSAGE_CODEPAGE = make_tag(0x3FFD, PT_LONG);
inline constexpr std::uint32_t PR_DISPLAY_TO = make_tag(0x0E04, PT_UNICODE);
inline constexpr std::uint32_t PR_DISPLAY_CC = make_tag(0x0E03, PT_UNICODE);
inline constexpr std::uint32_t PR_DISPLAY_BCC = make_tag(0x0E02, PT_UNICODE);
// This mask holds bit values such as STORE_UNICODE_OK, combined with OR.
inline constexpr std::uint32_t PR_STORE_SUPPORT_MASK = make_tag(0x340D, PT_LONG);

// Sender and sent representing (the From: of the message)
inline constexpr std::uint32_t PR_SENDER_NAME = make_tag(0x0C1A, PT_UNICODE);
// The sender group and the sent-representing group each come as name, email address, address type
// and SMTP address.
inline constexpr std::uint32_t PR_SENDER_EMAIL_ADDRESS = make_tag(0x0C1F, PT_UNICODE);
inline constexpr std::uint32_t PR_SENDER_ADDRTYPE = make_tag(0x0C1E, PT_UNICODE);
inline constexpr std::uint32_t PR_SENDER_SMTP_ADDRESS = make_tag(0x5D01, PT_UNICODE);
inline constexpr std::uint32_t PR_SENT_REPRESENTING_NAME = make_tag(0x0042, PT_UNICODE);
inline constexpr std::uint32_t PR_SENT_REPRESENTING_EMAIL_ADDRESS = make_tag(0x0065, PT_UNICODE);
inline constexpr std::uint32_t PR_SENT_REPRESENTING_ADDRTYPE = make_tag(0x0064, PT_UNICODE);
inline constexpr std::uint32_t PR_SENT_REPRESENTING_SMTP_ADDRESS = make_tag(0x5D02, PT_UNICODE);

// Recipient rows
inline constexpr std::uint32_t PR_RECIPIENT_TYPE = make_tag(0x0C15, PT_LONG);
// Each Recipient holds these properties in its own bag, separate from the message's bag.
inline constexpr std::uint32_t PR_DISPLAY_NAME = make_tag(0x3001, PT_UNICODE);
inline constexpr std::uint32_t PR_EMAIL_ADDRESS = make_tag(0x3003, PT_UNICODE);
inline constexpr std::uint32_t PR_ADDRTYPE = make_tag(0x3002, PT_UNICODE);
inline constexpr std::uint32_t PR_SMTP_ADDRESS = make_tag(0x39FE, PT_UNICODE);
// PR_ROWID, PR_OBJECT_TYPE and PR_DISPLAY_TYPE are PT_LONG and take the plain values defined
// further down.
inline constexpr std::uint32_t PR_ROWID = make_tag(0x3000, PT_LONG);
inline constexpr std::uint32_t PR_OBJECT_TYPE = make_tag(0x0FFE, PT_LONG);
inline constexpr std::uint32_t PR_DISPLAY_TYPE = make_tag(0x3900, PT_LONG);

// MAPI_TO, MAPI_CC and MAPI_BCC are values of PR_RECIPIENT_TYPE.
inline constexpr std::int32_t MAPI_TO = 1;
inline constexpr std::int32_t MAPI_CC = 2;
inline constexpr std::int32_t MAPI_BCC = 3;

// Attachments
inline constexpr std::uint32_t PR_ATTACH_NUM = make_tag(0x0E21, PT_LONG);
// Each Attachment's bag holds these properties. PR_ATTACH_METHOD takes ATTACH_BY_VALUE.
inline constexpr std::uint32_t PR_ATTACH_METHOD = make_tag(0x3705, PT_LONG);
// The attachment's content is kept as raw bytes in the bag's std::string.
inline constexpr std::uint32_t PR_ATTACH_DATA_BIN = make_tag(0x3701, PT_BINARY);
inline constexpr std::uint32_t PR_ATTACH_FILENAME = make_tag(0x3704, PT_UNICODE);
inline constexpr std::uint32_t PR_ATTACH_LONG_FILENAME = make_tag(0x3707, PT_UNICODE);
inline constexpr std::uint32_t PR_ATTACH_EXTENSION = make_tag(0x3703, PT_UNICODE);
inline constexpr std::uint32_t PR_ATTACH_MIME_TAG = make_tag(0x370E, PT_UNICODE);
inline constexpr std::uint32_t PR_ATTACH_CONTENT_ID = make_tag(0x3712, PT_UNICODE);
inline constexpr std::uint32_t PR_ATTACH_SIZE = make_tag(0x0E20, PT_LONG);
inline constexpr std::uint32_t PR_ATTACH_FLAGS = make_tag(0x3714, PT_LONG);
// PR_ATTACHMENT_HIDDEN is PT_BOOLEAN and is read back with get_bool.
inline constexpr std::uint32_t PR_ATTACHMENT_HIDDEN = make_tag(0x7FFE, PT_BOOLEAN);
inline constexpr std::uint32_t PR_RENDERING_POSITION = make_tag(0x370B, PT_LONG);

// With this method, the attachment's bytes are held in PR_ATTACH_DATA_BIN.
inline constexpr std::int32_t ATTACH_BY_VALUE = 1;

// PR_STORE_SUPPORT_MASK bit: text properties are stored as UTF-16.
inline constexpr std::int32_t STORE_UNICODE_OK = 0x00040000;

// PR_OBJECT_TYPE and PR_DISPLAY_TYPE values
inline constexpr std::int32_t MAPI_MAILUSER = 6;
// MAPI_ATTACH is the PR_OBJECT_TYPE value for an attachment. MAPI_MAILUSER is the value for a
// recipient row.
inline constexpr std::int32_t MAPI_ATTACH = 7;
// DT_MAILUSER is a PR_DISPLAY_TYPE value, not an object type.
inline constexpr std::int32_t DT_MAILUSER = 0;

// PR_MESSAGE_FLAGS bits
inline constexpr std::int32_t MSGFLAG_READ = 0x0001;
// The message flags are bits combined with OR. For example, MSGFLAG_READ | MSGFLAG_HASATTACH gives
// 0x0011.
inline constexpr std::int32_t MSGFLAG_UNSENT = 0x0008;
inline constexpr std::int32_t MSGFLAG_HASATTACH = 0x0010;

} // namespace quill::mapi
