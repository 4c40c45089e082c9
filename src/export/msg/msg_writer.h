#pragma once

#include "engine/result.h"
#include "export/mapi/mapi_message.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quill::msg {

// The bytes of an Outlook message file holding `message`: its properties, recipient rows and
// attachments by value, text as UTF-16. Properties the file format wants and the model may
// lack are added (message class IPM.Note, the Unicode store mask, display lists made from the
// recipient rows, row and attachment numbers). The error (Failed, with the reason) when a
// property's value does not fit its type or the compound file cannot be made.
Result<std::string> msg_file_bytes(const mapi::Message& message);

// Writes msg_file_bytes into a new file at `path`; an existing file is never replaced. The
// error (Io when the file could not be written), and no file left behind, on failure.
Status write_msg_file(const mapi::Message& message, const std::filesystem::path& path);

} // namespace quill::msg
