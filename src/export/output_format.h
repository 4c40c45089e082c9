#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill {

// Output formats of the save command, as the saving options number them; 0 means that none was
// chosen. The window and the command line both take them from here.
enum : int {
    OUTPUT_FORMAT_NONE = 0,
    OUTPUT_FORMAT_EML = 1,
    OUTPUT_FORMAT_DBX = 2,
    OUTPUT_FORMAT_MSG = 3,
    OUTPUT_FORMAT_RTF = 4,
    OUTPUT_FORMAT_PST = 5,
    // Beyond the five formats of the saving options: one mbox file for the mail clients of Linux.
    OUTPUT_FORMAT_MBOX = 6,
    OUTPUT_FORMAT_LAST = OUTPUT_FORMAT_MBOX,
};

// The format's short name on the command line ("eml", "dbx", "msg", "rtf", "pst", "mbox"), or
// null.
const char* output_format_name(int format);
// The format named so, or nullopt.
std::optional<int> output_format_from_name(std::string_view name);

// The folder made below the destination for the format's files: "Recoverd" + "_As_EML",
// "_As_MSG", "_As_RTF", "_As_PST" or "_As_MBOX". Empty for a format without an output folder (DBX
// writes into an Outlook Express folder, none writes nothing).
std::string output_folder_name(int format);

} // namespace quill
