/*
 * Writes the checked rows of a recovered DBX store as numbered EML files, and gives single rows'
 * text to other writers and the preview. export_eml clamps the row count and picks a writer by
 * recovery mode. Standard and Advanced read each row's text from the store through
 * row_message_text; Raw carves a byte region of the DBX file through raw_row_region and
 * carve_raw_message. Each writer opens the output folder once, then for each checked row writes a
 * PartialFile in it and publishes it under a free numbered name, noting every outcome in the
 * ExportResult. TempEml reuses one file in the private folder, written over for each row.
 */
#include "export/eml_writer.h"

#include "engine/fd_write.h"
#include "export/output_folder.h"
#include "export/row_visit.h"
#include "recovery/raw_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

// The "%.5llu" precision pads to at least five digits and never cuts: n = 7 gives "00007", n =
// 123456 stays "123456", so prefix "Recoverd_EML_" and ".eml" give "Recoverd_EML_00007.eml".
// Thirty-two bytes hold any 64-bit value.
std::string numbered_text(std::string_view prefix, std::uint64_t n, std::string_view extension) {
    char number[32];
    std::snprintf(number, sizeof number, "%.5llu", static_cast<unsigned long long>(n));
    std::string name(prefix);
    name += number;
    name += extension;
    return name;
}

std::filesystem::path numbered_name(const std::filesystem::path& folder, std::string_view prefix,
                                    std::uint64_t n, std::string_view extension) {
    return folder / numbered_text(prefix, n, extension);
}

// symlink_status looks at the name itself, so a link counts as taken even when its target is gone.
bool name_taken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string eml_name(std::uint64_t n) {
    return numbered_text(EML_PREFIX, n, EML_EXTENSION);
}

std::string error_text(int error) {
    return std::strerror(error);
}

// Puts a file written whole under the first free EML name from the row's number on; a file
// that could not be written whole goes, so nothing half-written is left behind as if it were a
// message. Empty, or why it failed.
std::string publish_written(PartialFile& file, std::size_t row, bool written) {
    // When the write failed, errno still holds the write's error, so it must be read before
    // anything else can change it.
    if (!written)
        return error_text(errno); // the destructor removes the partial file
    // row + 1 makes row 0 start at number 00001.
    const auto name = file.publish(eml_name, row + 1);
    return name ? std::string() : name.error().detail;
}

// A length of 0 is also a real length, so callers must check `ok`, not the value.
std::uint64_t file_length(const std::filesystem::path& path, bool& ok) {
    std::error_code ec;
    std::uint64_t length = std::filesystem::file_size(path, ec);
    ok = !ec;
    return ec ? 0 : length;
}

// The region of Raw row `row`, after the row's two progress steps (the fixed text, then the
// subject when there is one). `length_known` is false when the store's length cannot be read.
std::optional<RawRegion> begin_raw_row(const RowSource& rows, std::size_t row,
                                       const std::filesystem::path& dbx_path,
                                       ProgressSink& progress, bool& length_known) {
    // The region is worked out even when the length is unknown (then 0); callers decide from
    // `length_known`. Both progress steps are sent whether or not a region exists.
    const std::uint64_t length = file_length(dbx_path, length_known);
    auto region = raw_row_region(rows, row, length);
    progress.step(RAW_SAVE_STEP_TEXT, row);
    const std::string subject = rows.row_subject(row);
    if (!subject.empty())
        progress.step(subject.c_str(), row);
    return region;
}

// One shared reason for every skipped row, so summary_line's most frequent reason groups them.
constexpr const char* NO_TEXT = "the store holds no text for it";

// Gives the export up: the rows not yet visited are left, and `error` says why.
ExportResult& give_up(ExportResult& result, std::string error) {
    result.completed = false;
    result.error = std::move(error);
    return result;
}

// Reads errno when called, so it must come straight after the failing call, or after errno is set
// from the folder's open error.
std::string cannot_create(const std::filesystem::path& folder) {
    return "cannot create a file in " + folder.string() + ": " + error_text(errno);
}

// The output folder as a writer opened it: null when it could not be, with the errno and the
// text of why.
struct OpenedFolder {
    std::unique_ptr<OutputFolder> folder;
    int error_number = 0;
    std::string error;
    std::filesystem::path path;

    explicit OpenedFolder(const std::filesystem::path& output_folder) : path(output_folder) {
        // error_number is kept so errno can be set back to the open's error when a row later needs
        // to say why no file could be made.
        auto opened = OutputFolder::open(output_folder, false, &error_number);
        if (opened)
            folder = std::move(*opened);
        else
            error = opened.error().detail;
    }
    // A link at the folder's name ends every export at once.
    bool is_link() const { return !folder && error_number == ELOOP; }
};

// Writes one Standard or Advanced row into a new numbered file, noting the outcome. Advanced
// sends the subject after the read and gives up at a file it cannot create.
RowVisit write_indexed_row(ExportState& state, const RowSource& rows, std::size_t row,
                           const OpenedFolder& folder, bool advanced, ExportResult& result) {
    // Standard sends the subject step before the read, Advanced after it; both check for a null
    // sink themselves.
    ProgressSink* progress = state.progress;
    std::string subject = rows.row_subject(row);
    if (!advanced && !subject.empty() && progress)
        progress->step(subject.c_str(), row);
    auto text = row_message_text(state, rows.row_item_data(row));
    if (advanced && !subject.empty() && progress)
        progress->step(subject.c_str(), row);
    // A row without text is skipped in both modes; the export goes on.
    if (!text) {
        result.add_problem(row, RowOutcome::Skipped, NO_TEXT);
        return RowVisit::Next;
    }
    auto file = folder.folder ? PartialFile::create(folder.folder->fd()) : nullptr;
    if (!file) {
        // With no folder there was no create call, so errno is set to the folder's open error to
        // report the real cause.
        if (!folder.folder)
            errno = folder.error_number;
        if (advanced) {
            give_up(result, cannot_create(folder.path));
            return RowVisit::GiveUp;
        }
        result.add_problem(row, RowOutcome::Failed, error_text(errno));
        return RowVisit::Next;
    }
    // publish_written drops the partial file when the write fell short, so only whole messages are
    // named.
    std::string error = publish_written(*file, row, write_all(file->fd(), *text));
    if (error.empty())
        result.add_written();
    else
        result.add_problem(row, RowOutcome::Failed, error);
    return RowVisit::Next;
}

} // namespace

// Counts up without bound from row_index + 1: with row_index 4 and "..._00005" taken, "..._00006"
// is tried next.
std::filesystem::path next_free_name(const std::filesystem::path& folder, std::string_view prefix,
                                     std::uint64_t row_index, std::string_view extension) {
    for (std::uint64_t n = row_index + 1;; ++n) {
        std::filesystem::path path = numbered_name(folder, prefix, n, extension);
        if (!name_taken(path))
            return path;
    }
}

std::optional<std::string> row_message_text(const ExportState& state, std::int64_t item_data) {
    // A negative item data means the row has nothing in the store.
    if (!state.current_store || item_data < 0)
        return std::nullopt;
    if (state.recovery_mode == RECOVERY_MODE_STANDARD)
        return dbx_message_text(static_cast<std::uint32_t>(item_data), state.current_store);
    // Advanced packs two values: the low bit and the rest shifted right by one, so item data 11
    // gives 1 and 5. Any other mode, Raw included, has no store text here.
    if (state.recovery_mode == RECOVERY_MODE_ADVANCED)
        return dbx_chain_text(state.current_store, static_cast<int>(item_data & 1),
                              static_cast<std::uint32_t>(item_data >> 1));
    return std::nullopt;
}

std::optional<RawRegion> raw_row_region(const RowSource& rows, std::size_t row,
                                        std::uint64_t file_length) {
    auto start = rows.row_raw_start(row);
    if (!start)
        return std::nullopt;
    std::optional<std::uint64_t> next;
    // Every row but the last ends where the next begins; if that start is missing the end is
    // unknown and the whole region fails.
    if (row + 1 < rows.row_count()) {
        next = rows.row_raw_start(row + 1);
        if (!next)
            return std::nullopt;
    }
    return RawRegion{*start, raw_region_end(*start, next, file_length),
                     next ? RAW_NO_BYTE_LIMIT : RAW_LAST_ROW_CAP_BYTES};
}

bool carve_raw_message(const DbxStream& source, std::uint64_t file_length, const RawRegion& region,
                       int destination) {
    // Pieces gather in one buffer that is written out when the next piece would overflow it; a
    // piece larger than the buffer goes in alone after a flush.
    CachedFileSource bytes(source, file_length);
    std::vector<std::uint8_t> buffer;
    buffer.reserve(RAW_CHUNK_BYTES);
    bool written = true;
    auto flush = [&]() {
        // Once a write fails, `written` stays false and later flushes write nothing; the
        // callback's false then stops the carve.
        written = written && write_all(destination, std::span<const std::uint8_t>(buffer));
        buffer.clear();
        return written;
    };
    const bool read = raw_carve(bytes, region.start, region.end, region.max_bytes,
                                [&](std::span<const std::uint8_t> piece) {
                                    if (buffer.size() + piece.size() > RAW_CHUNK_BYTES && !flush())
                                        return false;
                                    buffer.insert(buffer.end(), piece.begin(), piece.end());
                                    return true;
                                });
    // flush() is evaluated first, so bytes carved before a read error still reach the destination,
    // but the result is false.
    return flush() && read;
}

ExportResult export_eml_standard(ExportState& state, const RowSource& rows,
                                 const std::filesystem::path& output_folder,
                                 std::size_t row_count) {
    ExportResult result = begin_export_result(rows, row_count, output_folder);
    const OpenedFolder folder(output_folder);
    // A link at the folder's name ends the export before any row, so no row is counted. Other open
    // failures go on, and each row reports them.
    if (folder.is_link())
        return give_up(result, folder.error);
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        return write_indexed_row(state, rows, row, folder, false, result);
    });
    return result;
}

ExportResult export_eml_advanced(ExportState& state, const RowSource& rows,
                                 const std::filesystem::path& output_folder,
                                 std::size_t row_count) {
    ExportResult result = begin_export_result(rows, row_count, output_folder);
    const OpenedFolder folder(output_folder);
    if (folder.is_link())
        return give_up(result, folder.error);
    ProgressOrNull progress(state.progress);
    // The progress is started with all rows asked for, checked or not.
    progress->start(static_cast<std::uint32_t>(row_count));
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        return write_indexed_row(state, rows, row, folder, true, result);
    });
    // An export given up ends without closing its progress, as it always has.
    if (result.completed)
        progress->end();
    return result;
}

ExportResult export_eml_raw(ExportState& state, const RowSource& rows,
                            const std::filesystem::path& output_folder,
                            const std::filesystem::path& dbx_path, std::size_t row_count) {
    ExportResult result = begin_export_result(rows, row_count, output_folder);
    const OpenedFolder folder(output_folder);
    if (folder.is_link())
        return give_up(result, folder.error);
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        bool length_known = false;
        // The progress steps come first, so a skipped row still advances the progress.
        auto region = begin_raw_row(rows, row, dbx_path, *progress, length_known);
        if (!region) {
            result.add_problem(row, RowOutcome::Skipped, NO_TEXT);
            return RowVisit::Next;
        }

        DbxStream source;
        // An unreadable store ends the whole export rather than the row, since every later row
        // reads the same file.
        if (!length_known || !source.open(dbx_path)) {
            give_up(result, "cannot read " + dbx_path.string() + ": " + error_text(errno));
            return RowVisit::GiveUp;
        }
        // Unlike Standard, a file that cannot be made ends the Raw export.
        auto file = folder.folder ? PartialFile::create(folder.folder->fd()) : nullptr;
        if (!file) {
            if (!folder.folder)
                errno = folder.error_number;
            give_up(result, cannot_create(output_folder));
            return RowVisit::GiveUp;
        }
        const bool written =
            carve_raw_message(source, file_length(dbx_path, length_known), *region, file->fd());
        std::string error = publish_written(*file, row, written);
        if (error.empty())
            result.add_written();
        else
            result.add_problem(row, RowOutcome::Failed, error);
        return RowVisit::Next;
    });
    if (result.completed)
        progress->end();
    return result;
}

ExportResult export_eml(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count) {
    // A count beyond the rows is cut down: 500 asked of 320 rows visits 320.
    row_count = std::min(row_count, rows.row_count());
    switch (state.recovery_mode) {
    case RECOVERY_MODE_STANDARD:
        return export_eml_standard(state, rows, output_folder, row_count);
    case RECOVERY_MODE_ADVANCED:
        return export_eml_advanced(state, rows, output_folder, row_count);
    case RECOVERY_MODE_RAW:
        return export_eml_raw(state, rows, output_folder, dbx_path, row_count);
    default:
        // An unknown mode writes nothing: zero requested and completed stays true.
        return begin_export_result(rows, 0, output_folder);
    }
}

RowTextOutcome write_row_text(const ExportState& state, const RowSource& rows, std::size_t row,
                              const std::filesystem::path& dbx_path, int destination) {
    if (row >= rows.row_count())
        return RowTextOutcome::NoText;
    // Standard and Advanced write the whole text in one write_all; Raw streams it.
    if (state.recovery_mode != RECOVERY_MODE_RAW) {
        const auto text = row_message_text(state, rows.row_item_data(row));
        if (!text)
            return RowTextOutcome::NoText;
        return write_all(destination, *text) ? RowTextOutcome::Written
                                             : RowTextOutcome::WriteFailed;
    }
    bool length_known = false;
    const std::uint64_t length = file_length(dbx_path, length_known);
    const auto region = raw_row_region(rows, row, length);
    DbxStream source;
    // An unknown length, a missing region or a store that cannot be opened all read as NoText, not
    // WriteFailed, so callers treat them as a row without text.
    if (!length_known || !region || !source.open(dbx_path))
        return RowTextOutcome::NoText;
    return carve_raw_message(source, length, *region, destination) ? RowTextOutcome::Written
                                                                   : RowTextOutcome::WriteFailed;
}

namespace {

// The one file of a TempEml, relative to the private folder.
std::filesystem::path temp_eml_name() {
    return std::filesystem::path(TEMP_WORK_FOLDER) / "message.eml";
}

} // namespace

TempEml::~TempEml() {
    // The name is checked before the close, while the open file can still be compared with it;
    // only a name still leading to this file is removed, so a file made there by something else
    // stays.
    if (m_fd < 0)
        return;
    const bool named = still_named();
    ::close(m_fd);
    if (named)
        m_temp.remove(temp_eml_name());
}

bool TempEml::still_named() const {
    struct stat named {};
    struct stat open {};
    // lstat does not follow links, so a link at the name never matches the open file; st_dev is
    // compared too because inode numbers repeat across devices.
    return m_fd >= 0 && ::lstat((m_temp / temp_eml_name()).c_str(), &named) == 0 &&
           ::fstat(m_fd, &open) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev;
}

std::optional<std::filesystem::path> TempEml::write(std::size_t row, ExportState& state,
                                                    const RowSource& rows,
                                                    const std::filesystem::path& dbx_path,
                                                    std::string* why) {
    // Cleared first so an empty `why` after a nullopt means the row had no text.
    if (why)
        why->clear();
    if (row >= rows.row_count())
        return std::nullopt;
    if (state.recovery_mode == RECOVERY_MODE_RAW) {
        // The Raw writer's progress steps for the row.
        bool length_known = false;
        ProgressOrNull progress(state.progress);
        // write_row_text sends no progress, so the Raw steps are sent here; the region found is
        // not used and is found again there.
        begin_raw_row(rows, row, dbx_path, *progress, length_known);
    }
    const auto temp_failure = [&](int error) {
        if (why)
            *why = "cannot write the temporary copy of the message: " + error_text(error);
        // No length is above UINT64_MAX, so the next successful write always cuts the file to what
        // it wrote.
        m_length = UINT64_MAX; // whatever reached the file is cut at the next row
        return std::nullopt;
    };
    // The file of the rows before is written over from its start and cut to the new length,
    // never emptied first: emptying a file makes the file system write out what it held at its
    // next close, a wait on the disk for every row. A file whose name no longer leads to it is
    // made again.
    if (m_fd >= 0 && !still_named()) {
        ::close(m_fd);
        // Closed and marked unopened so the file is made again below.
        m_fd = -1;
    }
    if (m_fd >= 0 && ::lseek(m_fd, 0, SEEK_SET) != 0)
        return temp_failure(errno);
    if (m_fd < 0) {
        m_fd = m_temp.create_file(temp_eml_name());
        // A new file is empty, so the cut below is never needed for it.
        m_length = 0;
    }
    if (m_fd < 0)
        return temp_failure(errno);
    const RowTextOutcome outcome = write_row_text(state, rows, row, dbx_path, m_fd);
    if (outcome == RowTextOutcome::WriteFailed)
        return temp_failure(errno);
    // NoText returns with `why` left empty.
    if (outcome != RowTextOutcome::Written)
        return std::nullopt;
    // The offset after writing from 0 is the length of the new message.
    const off_t length = ::lseek(m_fd, 0, SEEK_CUR);
    if (length < 0)
        return temp_failure(errno);
    // Cut only when the new message is shorter: after 5000 bytes, a 3000-byte message cuts the
    // file to 3000; a 7000-byte one needs no cut.
    if (static_cast<std::uint64_t>(length) < m_length && ::ftruncate(m_fd, length) != 0)
        return temp_failure(errno);
    m_length = static_cast<std::uint64_t>(length);
    return m_temp / temp_eml_name();
}

} // namespace quill
