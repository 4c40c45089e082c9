#pragma once

// What the message-file and rich-text writers must make of any message, for the fuzz targets
// that build messages from bytes or import them from mail: a message whose values fit their
// types gives a sound compound file with the message-file layout holding its subject and
// attachment bytes, one that does not is refused with a reason; every message gives a sound
// RTF text; every attachment name made safe is safe. A fault aborts with a description.
#include "export/mapi/mapi_message.h"
#include "export/mapi/utf16.h"
#include "export/msg/msg_writer.h"
#include "export/rtf/rtf_writer.h"
#include "export/safe_name.h"
#include "support/cfb_reader.h"
#include "support/rtf_check.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace quill::fuzz {

using namespace quill::mapi;

[[noreturn]] inline void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

inline bool fits(const Property& p) {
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

inline bool all_fit(const Message& m) {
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

inline void check_writers(const Message& message) {
    std::string error;
    const quill::Result<std::string> msg = quill::msg::msg_file_bytes(message);
    if (all_fit(message)) {
        if (!msg)
            fault("message file refused", msg.error().detail);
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
    } else if (msg || msg.error().detail.empty()) {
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
}

} // namespace quill::fuzz
