#pragma once

#include "engine/result.h"
#include "export/mapi/mapi_message.h"

#include <filesystem>
#include <string>

namespace quill::rtf {

// A message as a rich-text document, the way a mail client saves one: a header block with bold
// labels (From, Sent, To, Cc, Subject, Attachments; a line without a value is left out), a
// blank line, then the body: the plain body as paragraphs or, for a message with an HTML body
// only, that body's text with its paragraphs, line breaks, emphasis, lists and links. "Sent"
// is in local time.
std::string message_to_rtf(const mapi::Message& message);

// message_to_rtf, or the error (Failed, with the reason) when it could not be made (memory).
Result<std::string> rtf_file_bytes(const mapi::Message& message);

// Writes message_to_rtf into a new file at `path`; an existing file is never replaced. The
// error (Io when the file could not be written), and no file left behind, on failure.
Status write_rtf_file(const mapi::Message& message, const std::filesystem::path& path);

// The name an attachment goes by: its long file name, else its short one, else its display
// name; empty when it has none. Not yet safe for a file system (see make_safe_file_name).
std::string attachment_name(const mapi::Attachment& attachment);

} // namespace quill::rtf
