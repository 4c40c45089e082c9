#include "export/library_exports.h"

#include "recovery/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quill {

namespace {

using library::Folder;
using library::MailItem;
using library::Session;
using library::Status;

bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The work folder in the private temporary folder, made when missing. An empty reason on
// success.
std::string prepare_temp_folder(const PrivateTempFolder& temp) {
    if (!temp.make_folder(std::string(TEMP_WORK_FOLDER)))
        return "cannot create the temporary folder: " + std::string(std::strerror(errno));
    return {};
}

std::size_t count_checked(const RowSource& rows, std::size_t row_count) {
    std::size_t n = 0;
    for (std::size_t row = 0; row < row_count; ++row)
        n += rows.row_checked(row) ? 1 : 0;
    return n;
}

ExportResult failed_export(std::size_t requested, std::string error, std::filesystem::path output) {
    ExportResult result;
    result.completed = false;
    result.requested = requested;
    result.error = std::move(error);
    result.output = std::move(output);
    return result;
}

// The row's message as a temporary EML file; Standard and Advanced rows report their subject
// first (the Raw variant reports its own steps).
std::optional<std::filesystem::path> temp_eml_of_row(std::size_t row, ExportState& state,
                                                     const RowSource& rows,
                                                     const PrivateTempFolder& temp,
                                                     const std::filesystem::path& dbx_path) {
    if (state.recovery_mode != RECOVERY_MODE_RAW && state.progress) {
        const std::string subject = rows.row_subject(row);
        if (!subject.empty())
            state.progress->step(subject.c_str(), row);
    }
    return write_temp_eml(row, state, rows, temp, dbx_path);
}

const char* NO_TEXT_REASON = "the row's message could not be read";

// Runs `write_row` for every checked row while `running` is set, counting what happened.
template <typename WriteRow>
void run_rows(ExportState& state, const RowSource& rows, std::size_t row_count,
              const PrivateTempFolder& temp, const std::filesystem::path& dbx_path,
              ExportResult& result, WriteRow write_row) {
    std::size_t row = 0;
    for (; row < row_count && state.running.load() != 0; ++row) {
        if (!rows.row_checked(row))
            continue;
        auto eml = temp_eml_of_row(row, state, rows, temp, dbx_path);
        if (!eml) {
            result.add_problem(row, RowOutcome::Skipped, NO_TEXT_REASON);
            continue;
        }
        Status written = write_row(row, *eml);
        // The temporary copy of the message is removed either way: the private folder is no
        // place to keep mail that a failed row did not deliver.
        temp.remove(temp_eml_name(row));
        if (written)
            result.add_written();
        else
            result.add_problem(row, RowOutcome::Failed, written.error());
    }
    for (; row < row_count; ++row) {
        if (rows.row_checked(row)) {
            result.stopped = true;
            break;
        }
    }
}

std::string ascii_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return text;
}

} // namespace

std::filesystem::path scratch_store_name() {
    return std::filesystem::path(TEMP_WORK_FOLDER) / std::string(SCRATCH_STORE_NAME);
}

std::string pst_base_name(const std::filesystem::path& dbx_path) {
    std::string base = ascii_upper(dbx_path.filename().string());
    for (std::size_t pos = base.find(".DBX"); pos != std::string::npos;
         pos = base.find(".DBX", pos + 4))
        base.replace(pos, 4, ".PST");
    return base;
}

std::filesystem::path pst_store_path(const std::filesystem::path& folder, std::string_view base) {
    std::filesystem::path path = folder / std::string(base);
    for (unsigned long long c = 1; exists_no_follow(path); ++c) {
        char number[32];
        std::snprintf(number, sizeof number, "%.5llu", c);
        path = folder / (std::string(number) + std::string(base));
    }
    return path;
}

ExportResult export_pst(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup) {
    row_count = std::min(row_count, rows.row_count());
    const std::size_t requested = count_checked(rows, row_count);
    if (std::string problem = prepare_temp_folder(setup.temp); !problem.empty())
        return failed_export(requested, problem, output_folder);

    const std::string base = pst_base_name(dbx_path);
    const std::filesystem::path store_path = pst_store_path(output_folder, base);
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));

    Session session(setup.writers);
    auto store = session.open_store_file(store_path, std::string(PST_DISPLAY_PREFIX) + base);
    if (!store)
        return failed_export(requested, "cannot create the store: " + store.error(), store_path);

    // The messages go into a folder of their own beside the Inbox. Without it nothing can be
    // imported, and the export says so rather than reporting an empty store as a success.
    auto inbox = session.default_folder(library::FOLDER_KIND_INBOX);
    auto parent = inbox ? inbox->parent() : library::Result<Folder>::failure(inbox.error());
    auto target = parent ? parent->add_subfolder(std::string(RECOVERY_FOLDER_NAME),
                                                 std::string(RECOVERY_FOLDER_CLASS))
                         : library::Result<Folder>::failure(parent.error());
    ExportResult result;
    result.requested = requested;
    result.output = store_path;
    if (!target) {
        result.completed = false;
        result.error = "cannot make the folder \"Recovery Folder\": " + target.error();
    } else {
        run_rows(state, rows, row_count, setup.temp, dbx_path, result,
                 [&](std::size_t, const std::filesystem::path& eml) -> Status {
                     auto item = target->add_item();
                     if (!item)
                         return Status::failure(item.error());
                     if (Status s = item->import(eml, library::IMPORT_FORMAT_INTERNET_MESSAGE); !s)
                         return s;
                     item->set_sent(true);
                     return item->save();
                 });
    }
    // Completing the store also ends a stopped export with a valid store of the rows so far.
    if (Status closed = session.log_off(); !closed) {
        result.completed = false;
        result.written = 0;
        result.error = "cannot complete the store: " + closed.error();
    }
    return result;
}

namespace {

enum class FileFormat { Msg, Rtf };

ExportResult export_files(ExportState& state, const RowSource& rows,
                          const std::filesystem::path& output_folder,
                          const std::filesystem::path& dbx_path, std::size_t row_count,
                          const LibraryExportSetup& setup, FileFormat format) {
    row_count = std::min(row_count, rows.row_count());
    const std::size_t requested = count_checked(rows, row_count);
    if (std::string problem = prepare_temp_folder(setup.temp); !problem.empty())
        return failed_export(requested, problem, output_folder);

    // A scratch store left by an earlier export goes first.
    const std::filesystem::path scratch = setup.temp / scratch_store_name();
    setup.temp.remove(scratch_store_name());
    Session session(setup.writers);
    auto store = session.open_store_file(scratch);
    if (!store)
        return failed_export(requested, "cannot create the scratch store: " + store.error(),
                             output_folder);
    auto items = session.default_folder(library::FOLDER_KIND_INBOX);
    if (!items)
        return failed_export(requested, "the scratch store has no Inbox: " + items.error(),
                             output_folder);

    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    ExportResult result;
    result.requested = requested;
    result.output = output_folder;
    const bool msg = format == FileFormat::Msg;
    run_rows(state, rows, row_count, setup.temp, dbx_path, result,
             [&](std::size_t row, const std::filesystem::path& eml) -> Status {
                 const std::filesystem::path path =
                     msg ? next_free_name(output_folder, MSG_PREFIX, row, MSG_EXTENSION)
                         : next_free_name(output_folder, RTF_PREFIX, row, RTF_EXTENSION);
                 auto item = items->add_item();
                 if (!item)
                     return Status::failure(item.error());
                 if (Status s = item->import(eml, library::IMPORT_FORMAT_INTERNET_MESSAGE); !s)
                     return s;
                 if (msg)
                     item->set_sent(true);
                 if (Status s = item->save(); !s)
                     return s;
                 if (Status s =
                         item->save_as(path, msg ? library::SAVE_AS_MSG : library::SAVE_AS_RTF);
                     !s)
                     return s;
                 if (!msg && item->attachment_count() > 0) {
                     const std::filesystem::path folder =
                         next_free_name(output_folder, RTF_PREFIX, row, RTF_ATTACHMENT_SUFFIX);
                     std::error_code ec;
                     if (!std::filesystem::create_directory(folder, ec))
                         return Status::failure("cannot create the attachment folder: " +
                                                (ec ? ec.message() : std::string("it exists")));
                     for (std::size_t k = 1; k <= item->attachment_count(); ++k) {
                         auto attachment = item->attachment(k);
                         if (!attachment)
                             return Status::failure(attachment.error());
                         if (auto saved = attachment->save_in_folder(folder); !saved)
                             return Status::failure("attachment " + std::to_string(k) + ": " +
                                                    saved.error());
                     }
                 }
                 if (Status s = item->remove(library::DELETE_PERMANENTLY); !s)
                     return s;
                 auto deleted = session.default_folder(library::FOLDER_KIND_DELETED_ITEMS);
                 if (!deleted)
                     return Status::failure(deleted.error());
                 return deleted->empty();
             });
    const Status closed = session.log_off();
    if (msg || !closed)
        // After an RTF export that could not complete it, the files are written; only the
        // scratch store is lost, which the next export replaces.
        setup.temp.remove(scratch_store_name());
    return result;
}

} // namespace

ExportResult export_msg(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup) {
    return export_files(state, rows, output_folder, dbx_path, row_count, setup, FileFormat::Msg);
}

ExportResult export_rtf(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup) {
    return export_files(state, rows, output_folder, dbx_path, row_count, setup, FileFormat::Rtf);
}

} // namespace quill
