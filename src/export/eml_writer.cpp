#include "export/eml_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/fd_write.h"
#include "recovery/raw_text.h"

namespace quill {

namespace {

std::filesystem::path numbered_name(const std::filesystem::path& folder, std::string_view prefix,
                                    std::uint64_t n, std::string_view extension) {
    char number[32];
    std::snprintf(number, sizeof number, "%.5llu", static_cast<unsigned long long>(n));
    std::string name(prefix);
    name += number;
    name += extension;
    return folder / name;
}

bool name_taken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Creates the next free numbered file; never opens an existing one, even when another process
// creates a name between the test and the open. -1 when no file can be created.
int create_numbered(const std::filesystem::path& folder, std::string_view prefix,
                    std::uint64_t row_index, std::string_view extension,
                    std::filesystem::path& path_out) {
    for (std::uint64_t n = row_index + 1;; ++n) {
        path_out = numbered_name(folder, prefix, n, extension);
        if (name_taken(path_out))
            continue;
        int fd = ::open(path_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// Writes `text` to a new file and closes it; a file that could not be written whole is removed,
// so nothing half-written is left behind as if it were a message.
bool finish_file(int fd, const std::filesystem::path& path, std::string_view text) {
    bool ok = write_all(fd, text);
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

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
    const std::uint64_t length = file_length(dbx_path, length_known);
    auto region = raw_row_region(rows, row, length);
    progress.step(RAW_SAVE_STEP_TEXT, row);
    const std::string subject = rows.row_subject(row);
    if (!subject.empty())
        progress.step(subject.c_str(), row);
    return region;
}

enum class RowResult { Written, Skipped, Stop };

// Writes one Standard or Advanced row into a new numbered file.
RowResult write_indexed_row(ExportState& state, const RowSource& rows, std::size_t row,
                            const std::filesystem::path& folder, bool send_subject_after_read) {
    ProgressSink* progress = state.progress;
    std::string subject = rows.row_subject(row);
    if (!send_subject_after_read && !subject.empty() && progress)
        progress->step(subject.c_str(), row);
    auto text = row_message_text(state, rows.row_item_data(row));
    if (send_subject_after_read && !subject.empty() && progress)
        progress->step(subject.c_str(), row);
    if (!text)
        return RowResult::Skipped;
    std::filesystem::path path;
    int fd = create_numbered(folder, EML_PREFIX, row, EML_EXTENSION, path);
    if (fd < 0)
        return send_subject_after_read ? RowResult::Stop : RowResult::Skipped;
    return finish_file(fd, path, *text) ? RowResult::Written : RowResult::Skipped;
}

} // namespace

std::filesystem::path next_free_name(const std::filesystem::path& folder, std::string_view prefix,
                                     std::uint64_t row_index, std::string_view extension) {
    for (std::uint64_t n = row_index + 1;; ++n) {
        std::filesystem::path path = numbered_name(folder, prefix, n, extension);
        if (!name_taken(path))
            return path;
    }
}

std::optional<std::string> row_message_text(const ExportState& state, std::int64_t item_data) {
    if (!state.current_store || item_data < 0)
        return std::nullopt;
    if (state.recovery_mode == RECOVERY_MODE_STANDARD)
        return dbx_message_text(static_cast<std::uint32_t>(item_data), state.current_store);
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
    CachedFileSource bytes(source, file_length);
    std::vector<std::uint8_t> buffer;
    buffer.reserve(RAW_CHUNK_BYTES);
    bool written = true;
    auto flush = [&]() {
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
    return flush() && read;
}

bool export_eml_standard(ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder, std::size_t row_count) {
    for (std::size_t row = 0; row < row_count && state.running.load() != 0; ++row) {
        if (rows.row_checked(row))
            write_indexed_row(state, rows, row, output_folder, false);
    }
    return true;
}

bool export_eml_advanced(ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder, std::size_t row_count) {
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    for (std::size_t row = 0; row < row_count && state.running.load() != 0; ++row) {
        if (!rows.row_checked(row))
            continue;
        if (write_indexed_row(state, rows, row, output_folder, true) == RowResult::Stop)
            return false;
    }
    progress->end();
    return true;
}

bool export_eml_raw(ExportState& state, const RowSource& rows,
                    const std::filesystem::path& output_folder,
                    const std::filesystem::path& dbx_path, std::size_t row_count) {
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    for (std::size_t row = 0; row < row_count && state.running.load() != 0; ++row) {
        if (!rows.row_checked(row))
            continue;
        bool length_known = false;
        auto region = begin_raw_row(rows, row, dbx_path, *progress, length_known);
        if (!region)
            continue;

        DbxStream source;
        if (!length_known || !source.open(dbx_path))
            return false;
        std::filesystem::path path;
        int fd = create_numbered(output_folder, EML_PREFIX, row, EML_EXTENSION, path);
        if (fd < 0)
            return false;
        bool ok = carve_raw_message(source, file_length(dbx_path, length_known), *region, fd);
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
    progress->end();
    return true;
}

bool export_eml(ExportState& state, const RowSource& rows, const std::filesystem::path& output_folder,
                const std::filesystem::path& dbx_path, std::size_t row_count) {
    row_count = std::min(row_count, rows.row_count());
    switch (state.recovery_mode) {
    case RECOVERY_MODE_STANDARD:
        return export_eml_standard(state, rows, output_folder, row_count);
    case RECOVERY_MODE_ADVANCED:
        return export_eml_advanced(state, rows, output_folder, row_count);
    case RECOVERY_MODE_RAW:
        return export_eml_raw(state, rows, output_folder, dbx_path, row_count);
    default:
        return true;
    }
}

std::optional<std::filesystem::path> write_temp_eml(std::size_t row, ExportState& state,
                                                    const RowSource& rows,
                                                    const std::filesystem::path& temp_folder,
                                                    const std::filesystem::path& dbx_path) {
    if (row >= rows.row_count())
        return std::nullopt;
    std::filesystem::path path = temp_folder / (std::to_string(row) + ".eml");
    if (state.recovery_mode == RECOVERY_MODE_RAW) {
        bool length_known = false;
        ProgressOrNull progress(state.progress);
        auto region = begin_raw_row(rows, row, dbx_path, *progress, length_known);
        DbxStream source;
        if (!region || !length_known || !source.open(dbx_path))
            return std::nullopt;
        const std::uint64_t length = file_length(dbx_path, length_known);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::nullopt;
        bool ok = carve_raw_message(source, length, *region, fd);
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return std::nullopt;
        }
        return path;
    }
    auto message = row_message_text(state, rows.row_item_data(row));
    if (!message)
        return std::nullopt;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !finish_file(fd, path, *message))
        return std::nullopt;
    return path;
}

} // namespace quill
