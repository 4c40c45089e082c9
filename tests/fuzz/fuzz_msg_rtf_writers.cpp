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
#include "export/mapi/utf16.h"
#include "export/msg/msg_writer.h"
#include "export/rtf/rtf_writer.h"
#include "export/safe_name.h"
#include "support/cfb_reader.h"
#include "support/rtf_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace quill::mapi;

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

bool fits(const Property& p) {
    switch (tag_type(p.tag)) {
    case PT_LONG:
        return std::holds_alternative<std::int32_t>(p.value);
    case PT_BOOLEAN:
        return std::holds_alternative<bool>(p.value);
    case PT_I8:
        return std::holds_alternative<std::int64_t>(p.value);
    case PT_SYSTIME:
        return std::holds_alternative<FileTime>(p.value);
    case PT_UNICODE:
    case PT_BINARY:
        return std::holds_alternative<std::string>(p.value);
    }
    return false;
}

bool all_fit(const Message& m) {
    const auto bag_fits = [](const PropertyBag& bag) {
        for (const Property& p : bag.properties())
            if (!fits(p))
                return false;
        return true;
    };
    if (!bag_fits(m.props))
        return false;
    for (const Recipient& r : m.recipients)
        if (!bag_fits(r.props))
            return false;
    for (const Attachment& a : m.attachments)
        if (!bag_fits(a.props))
            return false;
    return true;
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

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(size ? reinterpret_cast<const char*>(data) : "", size);
    const Message message = build(in);

    std::string error;
    const std::optional<std::string> msg = quill::msg::msg_file_bytes(message, error);
    if (all_fit(message)) {
        if (!msg)
            fault("message file refused", error);
        quill::test::CfbFile cfb;
        if (!quill::test::read_cfb(*msg, cfb, error) || !quill::test::check_msg_layout(cfb, error))
            fault("message file unsound", error);
        if (const std::string* subject = message.props.get_string(PR_SUBJECT)) {
            const quill::test::CfbEntry* stream = cfb.find("__substg1.0_0037001F");
            if (!stream || stream->data != utf8_to_utf16le(*subject))
                fault("subject stream", "differs from the subject");
        }
        for (std::size_t i = 0; i < message.attachments.size(); ++i) {
            const std::string* bytes = message.attachments[i].props.get_string(PR_ATTACH_DATA_BIN);
            char name[64];
            std::snprintf(name, sizeof name, "__attach_version1.0_#%08zX/__substg1.0_37010102", i);
            const quill::test::CfbEntry* stream = cfb.find(name);
            if (bytes && (!stream || stream->data != *bytes))
                fault("attachment stream", name);
        }
    } else if (msg || error.empty()) {
        fault("message with a mistyped value", msg ? "written" : "refused without a reason");
    }

    const std::string rtf = quill::rtf::message_to_rtf(message);
    if (!quill::test::check_rtf_structure(rtf, error))
        fault("RTF unsound", error);

    for (const Attachment& a : message.attachments) {
        const std::string safe = quill::make_safe_file_name(quill::rtf::attachment_name(a));
        if (safe.empty() || safe.size() > quill::MAX_FILE_NAME_BYTES ||
            safe.find('/') != std::string::npos || safe.find("..") != std::string::npos ||
            safe.front() == '.')
            fault("unsafe attachment name", safe);
        for (char c : safe)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                fault("control character in a name", safe);
        const std::string second = quill::numbered_file_name(safe, 2);
        if (second.size() > quill::MAX_FILE_NAME_BYTES || second == safe)
            fault("numbered name", second);
    }
    return 0;
}
