#include "export/dbx_export.h"

#include "export/row_visit.h"
#include "headers/charset.h"
#include "recovery/message_row.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

constexpr std::string_view CUT_MARK = "...";

// Copies the temporary EML file whole into the message stream.
bool copy_into(const std::filesystem::path& path, MessageStream& stream, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot read the temporary message: ") + std::strerror(errno);
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::string("cannot read the temporary message: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        stream.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return true;
}

} // namespace

std::string dbx_subfolder_name(const std::filesystem::path& dbx_path) {
    // Folder names are narrow text in the mail client's code page, one byte a character.
    std::string name = windows1252_from_utf8(utf8_from_undeclared(dbx_path.string()));
    if (name.size() <= STORE_FOLDER_NAME_MAX_BYTES)
        return name;
    // The end of a path tells more than its beginning.
    return std::string(CUT_MARK) +
           name.substr(name.size() - (STORE_FOLDER_NAME_MAX_BYTES - CUT_MARK.size()));
}

ExportResult export_dbx(ExportState& state, StoreNamespace& store, std::uint32_t target_folder_id,
                        const std::filesystem::path& dbx_path, const RowSource& rows,
                        std::size_t row_count, const PrivateTempFolder& temp_folder) {
    row_count = std::min(row_count, rows.row_count());
    ExportResult result = begin_export_result(rows, row_count, {});
    auto give_up = [&](std::string why) {
        result.completed = false;
        result.error = std::move(why);
        return result;
    };
    if (target_folder_id == 0)
        return give_up("no folder was chosen");
    if (auto target = store.open_folder(target_folder_id); !target)
        return give_up(target.error().detail);
    const std::string name = dbx_subfolder_name(dbx_path);
    Result<std::uint32_t> created = store.create_folder(target_folder_id, name);
    std::optional<std::uint32_t> id;
    if (created)
        id = *created;
    // A subfolder this save made and could store nothing in is taken back, so that a save
    // that fails (a full disk, say) leaves the store as it was.
    const std::optional<std::uint32_t> made = id;
    auto take_back = [&](std::unique_ptr<StoreFolder>& open) {
        open.reset();
        if (!made)
            return;
        if (result.written == 0 && !result.stopped && store.undo_create_folder(*made))
            result.output.clear();
        else
            store.keep_created_folder();
    };
    // Another save holds the store: waiting for it once is enough.
    if (!id && created.error().code == ErrorCode::InUse)
        return give_up(created.error().detail);
    if (!id) {
        // The subfolder made by an earlier save of the same file is filled further.
        for (std::uint32_t child : store.sub_folders(target_folder_id)) {
            if (store.find(child)->name == name) {
                id = child;
                break;
            }
        }
        if (!id)
            return give_up(created.error().detail);
    }
    auto opened = store.open_folder(*id);
    std::unique_ptr<StoreFolder> folder;
    if (!opened) {
        take_back(folder);
        return give_up(opened.error().detail);
    }
    folder = std::move(*opened);
    result.output = folder->file_path();
    if (Status begun = folder->begin(); !begun) {
        take_back(folder);
        return give_up(begun.error().detail);
    }

    ProgressOrNull progress(state.progress);
    std::vector<std::size_t> stored;
    TempEml temp_eml(temp_folder);
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        // The Raw variant of the temporary EML shows its own steps.
        if (state.recovery_mode != RECOVERY_MODE_RAW) {
            const std::string subject = rows.row_subject(row);
            if (!subject.empty())
                progress->step(subject.c_str(), row);
        }
        auto temp = temp_eml.write(row, state, rows, dbx_path);
        if (!temp) {
            result.add_problem(row, RowOutcome::Skipped, "no message text could be read");
            return RowVisit::Next;
        }
        std::unique_ptr<MessageStream> stream = folder->create_stream();
        std::string reason;
        if (!copy_into(*temp, *stream, reason)) {
            result.add_problem(row, RowOutcome::Failed, reason);
            return RowVisit::Next;
        }
        if (Status committed = folder->commit_stream(*stream); !committed) {
            result.add_problem(row, RowOutcome::Failed, committed.error().detail);
            return RowVisit::Next;
        }
        stored.push_back(row);
        result.add_written();
        return RowVisit::Next;
    });
    if (Status closed = folder->close(); !closed) {
        // The store file stays as it was: none of this save's messages reached it.
        for (std::size_t row : stored)
            result.add_problem(row, RowOutcome::Failed, closed.error().detail);
        result.written = 0;
        take_back(folder);
        return give_up(closed.error().detail);
    }
    if (result.requested > 0)
        take_back(folder);
    else if (made)
        store.keep_created_folder();
    return result;
}

} // namespace quill
