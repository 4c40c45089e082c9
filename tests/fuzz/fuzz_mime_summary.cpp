// The MIME summary the preview feeds with message text, over arbitrary bytes: the summary of
// the whole message, then the part named by the first Content-ID the bytes mention (as the
// preview looks up the cid: images of an HTML body).
#include "export/mime_message.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quill::fuzz::valid_utf8;

// The first "<...>" of the text after a Content-ID, or the first "cid:..." word, or nothing.
std::string_view first_content_id(std::string_view text) {
    for (std::string_view mark : {std::string_view("Content-ID:"), std::string_view("cid:")}) {
        std::size_t at = text.find(mark);
        if (at == std::string_view::npos)
            continue;
        std::string_view rest = text.substr(at + mark.size());
        std::size_t open = rest.find_first_not_of(" \t<");
        if (open == std::string_view::npos)
            continue;
        std::size_t close = rest.find_first_of(">\"' \r\n", open);
        return rest.substr(open,
                           close == std::string_view::npos ? rest.size() - open : close - open);
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size == 0)
        bytes = {};
    const std::optional<quill::MimeSummary> summary = quill::parse_mime_message(bytes);
    if (summary) {
        // The summary's texts are UTF-8 whatever the message's character sets claim, and no
        // attachment is listed without a name.
        for (const std::string* text : {&summary->subject, &summary->from, &summary->to,
                                        &summary->html_body, &summary->plain_body}) {
            if (!valid_utf8(*text))
                __builtin_trap();
        }
        for (const std::string& name : summary->attachment_names) {
            if (name.empty() || !valid_utf8(name))
                __builtin_trap();
        }
    }
    std::string_view id = first_content_id(bytes);
    if (!id.empty()) {
        if (auto part = quill::find_mime_part_by_content_id(bytes, id)) {
            if (part->content_type.empty())
                __builtin_trap();
        }
    }
    return 0;
}
