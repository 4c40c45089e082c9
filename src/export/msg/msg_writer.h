#pragma once

#include "export/mapi/mapi_message.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quill::msg {

// The bytes of an Outlook message file holding `message`: its properties, recipient rows and
// attachments by value, text as UTF-16. Properties the file format wants and the model may
// lack are added (message class IPM.Note, the Unicode store mask, display lists made from the
// recipient rows, row and attachment numbers). Nullopt with a reason in `error` when a
// property's value does not fit its type or the compound file cannot be made.
std::optional<std::string> msg_file_bytes(const mapi::Message& message, std::string& error);

// Writes msg_file_bytes into a new file at `path`; an existing file is never replaced. False
// with a reason in `error`, and no file left behind, on failure.
bool write_msg_file(const mapi::Message& message, const std::filesystem::path& path,
                    std::string& error);

} // namespace quill::msg
