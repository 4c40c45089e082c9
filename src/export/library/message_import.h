#pragma once

#include "export/library/result.h"
#include "export/mapi/mapi_message.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quill::library {

// The largest message file an import reads. The writers read messages a few MB large; a bound
// keeps a hostile or runaway file from taking the memory of the whole machine.
inline constexpr std::size_t MAX_IMPORT_BYTES = std::size_t{256} << 20;

// An Internet message (RFC 5322 with MIME) as a MAPI message of class IPM.Note: subject with its
// prefix, sender and sent-representing, recipient rows for To, Cc and Bcc with the display
// lists, submit time from Date and delivery time from the topmost Received line (else Date),
// message id and references, the whole header block as transport headers, the plain body as
// Unicode, the HTML body as bytes with their code page, and every other part as an attachment
// by value (inline parts named by a cid: of the HTML body marked hidden). Fails only when the
// bytes hold no message at all.
Result<mapi::Message> import_internet_message(std::string_view bytes);

// The same for a file.
Result<mapi::Message> import_internet_message_file(const std::filesystem::path& path);

// The Windows code page of a MIME charset name; 0 when it has none we know.
int codepage_of_charset(std::string_view charset);

} // namespace quill::library
