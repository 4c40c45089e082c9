#pragma once

#include "export/eml_writer.h"
#include "export/export_result.h"
#include "export/output_folder.h"
#include "export/row_source.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill {

inline constexpr std::string_view MBOX_EXTENSION = ".mbox";
inline constexpr const char* MBOX_SAVE_STEP_TEXT =
    "Please wait while recovered emails are saving....";

// Escapes a message for an mboxrd file as it streams through: every line that begins with
// "From ", after any number of '>', gets one more '>' in front. Nothing else changes, so taking
// one '>' off such lines gives the bytes back.
class MboxEscaper {
  public:
    // Appends the escaped form of the next bytes of the message to `out`.
    void feed(std::string_view bytes, std::string& out);
    // Ends the message: a line begun with '>' characters that the message ends in is written.
    void finish(std::string& out);
    // True when the bytes fed so far end with a line break (or none were fed).
    bool at_line_start() const { return m_state == State::LineStart; }

  private:
    enum class State { LineStart, Quotes, Matching, Rest };
    State m_state = State::LineStart;
    std::string m_held; // '>' characters and the start of "From " not yet known to need a '>'
    std::size_t m_matched = 0; // letters of "From " in m_held
};

// The envelope line that opens a message in an mbox file: "From " + the sender address (the
// Return-Path, else the From address, else MAILER-DAEMON) + " " + the time in asctime form (the
// topmost Received line's time, else the Date, else `fallback_time`, seconds since 1970 UTC) +
// "\n". `head` holds the message's header (at least).
std::string mbox_from_line(std::string_view head, std::int64_t fallback_time);

// The file an export of the store at `dbx_path` writes into `folder`: "<store name>.mbox", or
// "<store name> (2).mbox" and up when taken.
std::filesystem::path mbox_file_path(const std::filesystem::path& folder,
                                     const std::filesystem::path& dbx_path, unsigned n);

// Writes the checked rows among rows 0 .. row_count - 1 into one new mboxrd file in
// `output_folder` (see mbox_file_path; an existing file is never written through), each message
// as the EML writer would write it, escaped, after its envelope line and followed by an empty
// line. A message without a final line break gets one, so that its separator stays a line of
// its own. The messages are read, escaped and written one at a time. Progress as the Raw EML
// writer sends it. The result's `output` is the file.
ExportResult export_mbox(ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder,
                         const std::filesystem::path& dbx_path, std::size_t row_count);

// The same under the first free name of names(1), names(2), ...: the mailboxes of a folder tree,
// named after their folders.
ExportResult export_mbox_named(ExportState& state, const RowSource& rows,
                               const std::filesystem::path& output_folder,
                               const std::filesystem::path& dbx_path, std::size_t row_count,
                               const NumberedName& names);

} // namespace quill
