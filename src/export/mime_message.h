#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// What the preview and the writers of other formats need of a MIME message. Texts are UTF-8,
// decoded from encoded words and character sets.
struct MimeSummary {
    std::string subject;
    std::string from;
    std::string to;
    // File names of the attachment parts, in the order they stand in the message.
    std::vector<std::string> attachment_names;
    std::string html_body;  // the first HTML body part, empty when there is none
    std::string plain_body; // the first plain-text body part, empty when there is none
};

// A part of a message named by its Content-ID, for inline images of an HTML body.
struct MimeInlinePart {
    std::string content_type; // "image/png"
    std::string data;         // decoded bytes
};

// Parses a message held in memory. Nullopt when the bytes do not form a message at all.
std::optional<MimeSummary> parse_mime_message(std::string_view bytes);

// The decoded part whose Content-ID is `content_id` (without angle brackets).
std::optional<MimeInlinePart> find_mime_part_by_content_id(std::string_view bytes,
                                                           std::string_view content_id);

} // namespace quill
