#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>

namespace quill {

class CMainFrame;
class CQuillomarentBottomView;
class PrivateTempFolder;
class RowSource;

// The text of the placeholder page, stored as UTF-16LE without a byte-order mark.
inline constexpr const char* PLACEHOLDER_TEXT = "Click on email items to see preview....";

// The preview's files live in the window's private temporary folder (see PrivateTempFolder):
// the placeholder page "tmp1.htm" in it, and the preview files in its work folder "InfoTemp".

// "tmp1.htm" in the private temporary folder.
QString placeholder_page_path(const PrivateTempFolder& temp);
// Writes the placeholder page (replacing any file of that name). False when it cannot be written.
bool write_placeholder_page(const PrivateTempFolder& temp);
// Deletes the placeholder page (exit).
void remove_placeholder_page(const PrivateTempFolder& temp);
// "InfoTemp" in the private temporary folder: the preview files and the exports' scratch files.
QString preview_temp_folder(const PrivateTempFolder& temp);

// Empties and removes the preview folder (files opened, exit).
void remove_preview_temp_folder(const PrivateTempFolder& temp);

// Creates the preview folder when needed and a new, empty file "Tmp" + four hex digits + ".mht"
// in it whose name differs from the last one made. Empty when no file can be made.
QString make_preview_file(const PrivateTempFolder& temp);

enum class PreviewOutcome {
    Ignored,      // a worker runs, no mode, or no such row
    NoText,       // the reader gave no text: the pane is unchanged
    NoFile,       // the preview file could not be made: the pane is unchanged
    StoreMissing, // Raw: the store file has gone; the user was told
    Shown,        // the preview file was written and handed to build_preview
};

// Writes the message of a row of the list on display into `file`: the indexed text (Standard),
// the chain's text (Advanced) or the Raw row's message carved out of the store file at
// `current_dbx_path` by the Raw writer's own streaming carve (Raw). NoText when the row has no
// text or the store cannot be read, NoFile when the file cannot be written, else Shown.
PreviewOutcome write_preview_row(const CMainFrame& frame, const RowSource& rows, std::size_t row,
                                 const QString& file);

// Parses the message file and fills the pane's header band; shows its HTML body, else its
// plain-text body, in the browser (the page written beside the file, in the preview folder of
// `temp`). A file that is no message leaves the band empty and the browser on its page.
void build_preview(CQuillomarentBottomView& pane, const PrivateTempFolder& temp,
                   const QString& message_file);

} // namespace quill
