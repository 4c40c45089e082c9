// The message-file and rich-text writers over messages built from arbitrary bytes: any message
// whose values fit their types gives a compound file with the message-file layout, one that
// does not is refused with a reason; every message gives a sound RTF text; every attachment
// name made safe is safe.
//
// Input: one byte of counts (recipients in bits 0-2, attachments in bits 3-5), then records of
// [object][tag index][length, 16-bit LE][value bytes] until the input ends. The object byte
// picks the message, a recipient or an attachment; tag index 0xFF takes a raw 32-bit tag from
// the value's first four bytes, 0xFE the next listed tag with a value of the wrong type.
#include "export/mapi/mapi_message.h"
#include "writer_checks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quill::mapi;
using quill::fuzz::check_writers;

constexpr std::uint32_t TAGS[] = {PR_SUBJECT,
                                  PR_BODY,
                                  PR_HTML,
                                  PR_INTERNET_CPID,
                                  PR_SENDER_NAME,
                                  PR_SENDER_EMAIL_ADDRESS,
                                  PR_SENDER_SMTP_ADDRESS,
                                  PR_SENT_REPRESENTING_NAME,
                                  PR_CLIENT_SUBMIT_TIME,
                                  PR_MESSAGE_DELIVERY_TIME,
                                  PR_DISPLAY_TO,
                                  PR_DISPLAY_CC,
                                  PR_MESSAGE_FLAGS,
                                  PR_HASATTACH,
                                  PR_TRANSPORT_MESSAGE_HEADERS,
                                  PR_INTERNET_MESSAGE_ID,
                                  PR_RECIPIENT_TYPE,
                                  PR_DISPLAY_NAME,
                                  PR_EMAIL_ADDRESS,
                                  PR_SMTP_ADDRESS,
                                  PR_ATTACH_DATA_BIN,
                                  PR_ATTACH_LONG_FILENAME,
                                  PR_ATTACH_FILENAME,
                                  PR_ATTACH_MIME_TAG,
                                  PR_ATTACH_CONTENT_ID,
                                  PR_ATTACHMENT_HIDDEN,
                                  PR_ATTACH_METHOD,
                                  PR_MESSAGE_CLASS};
constexpr std::size_t TAG_COUNT = sizeof TAGS / sizeof TAGS[0];

std::uint64_t little_endian(std::string_view bytes, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && i < bytes.size(); ++i)
        v |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return v;
}

// The value of a tag's own type made from the bytes; a string for a type the model lacks.
PropValue value_for(std::uint32_t tag, std::string_view bytes) {
    switch (tag_type(tag)) {
    case PT_LONG:
        return static_cast<std::int32_t>(little_endian(bytes, 4));
    case PT_BOOLEAN:
        return !bytes.empty() && (bytes[0] & 1);
    case PT_I8:
        return static_cast<std::int64_t>(little_endian(bytes, 8));
    case PT_SYSTIME:
        return FileTime{little_endian(bytes, 8)};
    default:
        return std::string(bytes);
    }
}

Message build(std::string_view in) {
    Message m;
    if (in.empty())
        return m;
    const auto counts = static_cast<unsigned char>(in[0]);
    m.recipients.resize(counts & 7);
    m.attachments.resize((counts >> 3) & 7);
    in.remove_prefix(1);
    while (in.size() >= 4) {
        const auto object = static_cast<unsigned char>(in[0]);
        const auto index = static_cast<unsigned char>(in[1]);
        std::size_t length = static_cast<std::size_t>(little_endian(in.substr(2), 2));
        in.remove_prefix(4);
        length = std::min(length, in.size());
        std::string_view bytes = in.substr(0, length);
        in.remove_prefix(length);

        const std::size_t objects = 1 + m.recipients.size() + m.attachments.size();
        const std::size_t k = object % objects;
        PropertyBag& bag = k == 0 ? m.props
                           : k <= m.recipients.size()
                               ? m.recipients[k - 1].props
                               : m.attachments[k - 1 - m.recipients.size()].props;
        if (index == 0xFF) {
            const auto tag = static_cast<std::uint32_t>(little_endian(bytes, 4));
            bag.set(tag, value_for(tag, bytes.substr(std::min<std::size_t>(4, bytes.size()))));
        } else if (index == 0xFE) {
            const std::uint32_t tag = TAGS[length % TAG_COUNT];
            const bool text = tag_type(tag) == PT_UNICODE || tag_type(tag) == PT_BINARY;
            bag.set(tag, text ? PropValue(std::int32_t{7}) : PropValue(std::string(bytes)));
        } else {
            const std::uint32_t tag = TAGS[index % TAG_COUNT];
            bag.set(tag, value_for(tag, bytes));
        }
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(size ? reinterpret_cast<const char*>(data) : "", size);
    const Message message = build(in);

    check_writers(message);
    return 0;
}
