#pragma once

#include "engine/dbx_file.h"
#include "engine/progress_sink.h"
#include "export/export_result.h"
#include "export/private_temp.h"
#include "export/row_source.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quill {

// What every writer is given besides the rows.
struct ExportState {
    std::atomic<bool>& running;        // cleared by a cancel; read before every row
    dbx_file* current_store = nullptr; // the store of the rows (Standard, Advanced)
    int recovery_mode = 0;             // the mode that made the rows
    ProgressSink* progress = nullptr;  // null: no progress reported
};

inline constexpr std::string_view EML_PREFIX = "Recoverd_EML_";
inline constexpr std::string_view EML_EXTENSION = ".eml";
inline constexpr const char* RAW_SAVE_STEP_TEXT =
    "Please wait while recovered emails are saving....";

// The first free name folder/prefix + n + extension, n = row_index + 1 written with at least
// five digits, counting up while the name is taken. An existing file is never chosen.
std::filesystem::path next_free_name(const std::filesystem::path& folder, std::string_view prefix,
                                     std::uint64_t row_index, std::string_view extension);

// Writes every checked row among rows 0 .. row_count - 1 as an EML file into `output_folder`.
// The result counts the rows written and says why the others were not. Standard notes a file
// it cannot create as a failed row and goes on; Advanced and Raw give up there (completed is
// false). A row without text is skipped.
ExportResult export_eml(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count);
ExportResult export_eml_standard(ExportState& state, const RowSource& rows,
                                 const std::filesystem::path& output_folder, std::size_t row_count);
ExportResult export_eml_advanced(ExportState& state, const RowSource& rows,
                                 const std::filesystem::path& output_folder, std::size_t row_count);
ExportResult export_eml_raw(ExportState& state, const RowSource& rows,
                            const std::filesystem::path& output_folder,
                            const std::filesystem::path& dbx_path, std::size_t row_count);

enum class RowTextOutcome { Written, NoText, WriteFailed };

// Writes the text of row `row` into `destination` (an open file descriptor) as the writers save
// it and the preview shows it: the indexed text (Standard), the chain's text (Advanced) or the
// carve of the Raw region of the store file at `dbx_path`, streamed (Raw). NoText when the row
// has none or the store cannot be read.
RowTextOutcome write_row_text(const ExportState& state, const RowSource& rows, std::size_t row,
                              const std::filesystem::path& dbx_path, int destination);

// The temporary EML file that the rows of one save are written to in turn, for the writers of
// other formats: "InfoTemp/message.eml" in the private folder, made once (a file or link found at
// its name is removed first, never written through), written over for each row, and removed when
// the save ends. A file made and removed for every row would cost more than the writing: a file
// system hands out new inodes by passing over the ones just freed, longer with every row.
class TempEml {
  public:
    explicit TempEml(const PrivateTempFolder& temp) : m_temp(temp) {}
    ~TempEml();
    TempEml(const TempEml&) = delete;
    TempEml& operator=(const TempEml&) = delete;

    // Writes row `row`'s message into the file and gives its path; the file holds the message
    // until the next write(). Nullopt when the row has no text or the file cannot be written.
    // `why`, when given, tells the two apart: empty when the row has no text, else why the
    // temporary file could not be made or written.
    std::optional<std::filesystem::path> write(std::size_t row, ExportState& state,
                                               const RowSource& rows,
                                               const std::filesystem::path& dbx_path,
                                               std::string* why = nullptr);

  private:
    // True when the file is open and its name still leads to it (the preview's clearing of the
    // work folder may have taken it).
    bool still_named() const;

    const PrivateTempFolder& m_temp;
    int m_fd = -1;
    std::uint64_t m_length = 0; // bytes the file holds
};

// The message text of a Standard or Advanced row by its item data.
std::optional<std::string> row_message_text(const ExportState& state, std::int64_t item_data);

// Where a Raw row's message lies: it begins at `start`; its carve stops at `end` (the next
// row's start, or for the last row the file's end, at most RAW_LAST_ROW_CAP_BYTES beyond the
// start) and after `max_bytes` bytes (the same cap for the last row, none for the others).
struct RawRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t max_bytes = 0;
};
std::optional<RawRegion> raw_row_region(const RowSource& rows, std::size_t row,
                                        std::uint64_t file_length);

// Carves a Raw row's message out of `source` (a file of `file_length` bytes) and writes it to
// `destination` (an open file descriptor) as it goes, through one buffer of RAW_CHUNK_BYTES:
// the EML writer and the preview both save a Raw row this way. False on a read or write error.
bool carve_raw_message(const DbxStream& source, std::uint64_t file_length, const RawRegion& region,
                       int destination);

} // namespace quill
