#include "export/library_exports.h"

#include "engine/ascii.h"
#include "engine/fd_write.h"
#include "export/output_folder.h"
#include "export/row_visit.h"
#include "export/safe_name.h"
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

ExportResult failed_export(std::size_t requested, std::string error, std::filesystem::path output) {
    ExportResult result;
    result.completed = false;
    result.requested = requested;
    result.error = std::move(error);
    result.output = std::move(output);
    return result;
}

// The row's message as a temporary EML file; Standard and Advanced rows report their subject
// first (the Raw variant reports its own steps). `why` as write_temp_eml sets it.
std::optional<std::filesystem::path> temp_eml_of_row(std::size_t row, ExportState& state,
                                                     const RowSource& rows, TempEml& temp,
                                                     const std::filesystem::path& dbx_path,
                                                     std::string& why) {
    if (state.recovery_mode != RECOVERY_MODE_RAW && state.progress) {
        const std::string subject = rows.row_subject(row);
        if (!subject.empty())
            state.progress->step(subject.c_str(), row);
    }
    return temp.write(row, state, rows, dbx_path, &why);
}

const char* NO_TEXT_REASON = "the row's message could not be read";

// Runs `write_row` for every checked row while `running` is set (visit_checked_rows), counting
// what happened. The rows written are noted in `written_rows` when given.
template <typename WriteRow>
void run_rows(ExportState& state, const RowSource& rows, std::size_t row_count,
              const PrivateTempFolder& temp, const std::filesystem::path& dbx_path,
              ExportResult& result, WriteRow write_row,
              std::vector<std::size_t>* written_rows = nullptr) {
    TempEml temp_eml(temp);
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        std::string why;
        auto eml = temp_eml_of_row(row, state, rows, temp_eml, dbx_path, why);
        if (!eml) {
            // A row without text is skipped; a temporary folder that cannot take the message
            // (a full disk) fails the row, and says so rather than blaming the store.
            if (why.empty())
                result.add_problem(row, RowOutcome::Skipped, NO_TEXT_REASON);
            else
                result.add_problem(row, RowOutcome::Failed, why);
            return RowVisit::Next;
        }
        Status written = write_row(row, *eml);
        if (written) {
            result.add_written();
            if (written_rows)
                written_rows->push_back(row);
        } else {
            result.add_problem(row, RowOutcome::Failed, written.error().detail);
        }
        return RowVisit::Next;
    });
}

// Imports one message file into `folder` as a new item, marked as sent (not a draft).
Status import_sent_message(const library::Folder& folder, const std::filesystem::path& eml) {
    auto item = folder.add_item();
    if (!item)
        return item.error();
    if (Status s = item->import(eml, library::IMPORT_FORMAT_INTERNET_MESSAGE); !s)
        return s;
    item->set_sent(true);
    return item->save();
}

} // namespace

std::filesystem::path scratch_store_name() {
    return std::filesystem::path(TEMP_WORK_FOLDER) / std::string(SCRATCH_STORE_NAME);
}

std::string pst_base_name(const std::filesystem::path& dbx_path) {
    std::string base = ascii_uppered(dbx_path.filename().string());
    for (std::size_t pos = base.find(".DBX"); pos != std::string::npos;
         pos = base.find(".DBX", pos + 4))
        base.replace(pos, 4, ".PST");
    return base;
}

std::string pst_numbered_name(std::uint64_t c, std::string_view base) {
    if (c == 0)
        return std::string(base);
    char number[32];
    std::snprintf(number, sizeof number, "%.5llu", static_cast<unsigned long long>(c));
    return std::string(number) + std::string(base);
}

std::filesystem::path pst_store_path(const std::filesystem::path& folder, std::string_view base) {
    std::filesystem::path path = folder / std::string(base);
    for (std::uint64_t c = 1; exists_no_follow(path); ++c)
        path = folder / pst_numbered_name(c, base);
    return path;
}

ExportResult export_pst(ExportState& state, const RowSource& rows,
                        const std::filesystem::path& output_folder,
                        const std::filesystem::path& dbx_path, std::size_t row_count,
                        const LibraryExportSetup& setup) {
    row_count = std::min(row_count, rows.row_count());
    const std::size_t requested = checked_row_count(rows, row_count);
    auto opened = OutputFolder::open(output_folder, false);
    if (!opened)
        return failed_export(requested, opened.error().detail, output_folder);
    const std::unique_ptr<OutputFolder>& folder = *opened;
    if (std::string problem = prepare_temp_folder(setup.temp); !problem.empty())
        return failed_export(requested, problem, output_folder);

    const std::string base = pst_base_name(dbx_path);
    std::uint64_t first = 0;
    while (folder->taken(pst_numbered_name(first, base)))
        ++first;
    const std::filesystem::path store_path = output_folder / pst_numbered_name(first, base);
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));

    // The store is made in the folder held open. When its name has been taken by the time it is
    // complete (another export of a file of the same name), it goes under the next free number
    // rather than being thrown away.
    library::StoreFileTarget target{store_path, folder->fd(), [&base, first](std::uint64_t n) {
                                        return pst_numbered_name(first + n, base);
                                    }};
    Session session(setup.writers);
    auto store = session.open_store_file(target, std::string(PST_DISPLAY_PREFIX) + base);
    if (!store)
        return failed_export(requested, "cannot create the store: " + store.error().detail,
                             output_folder);

    // The messages go into a folder of their own beside the Inbox. Without it nothing can be
    // imported, and the export says so rather than reporting an empty store as a success.
    auto inbox = session.default_folder(library::FOLDER_KIND_INBOX);
    auto parent = inbox ? inbox->parent() : inbox.error();
    auto target_folder = parent ? parent->add_subfolder(std::string(RECOVERY_FOLDER_NAME),
                                                        std::string(RECOVERY_FOLDER_CLASS))
                                : parent.error();
    ExportResult result;
    result.requested = requested;
    result.output = output_folder;
    std::vector<std::size_t> imported;
    if (!target_folder) {
        result.completed = false;
        result.error =
            "cannot make the folder \"Recovery Folder\": " + target_folder.error().detail;
    } else {
        run_rows(
            state, rows, row_count, setup.temp, dbx_path, result,
            [&](std::size_t, const std::filesystem::path& eml) {
                return import_sent_message(*target_folder, eml);
            },
            &imported);
    }
    // Completing the store also ends a stopped export with a valid store of the rows so far.
    if (Status closed = session.log_off(); !closed) {
        // No store came of it: the rows imported into it are lost with it, and count as failed.
        for (std::size_t row : imported)
            result.add_problem(row, RowOutcome::Failed, "the store could not be completed");
        result.written = 0;
        result.completed = false;
        result.error = "cannot complete the store: " + closed.error().detail;
    } else {
        result.output = (*store)->path();
    }
    return result;
}

ExportResult import_rows_into_folder(ExportState& state, const RowSource& rows,
                                     const std::filesystem::path& dbx_path, std::size_t row_count,
                                     const library::Folder& folder, const PrivateTempFolder& temp,
                                     std::vector<std::size_t>& imported) {
    row_count = std::min(row_count, rows.row_count());
    ExportResult result;
    result.requested = checked_row_count(rows, row_count);
    if (std::string problem = prepare_temp_folder(temp); !problem.empty())
        return failed_export(result.requested, problem, {});
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    run_rows(
        state, rows, row_count, temp, dbx_path, result,
        [&](std::size_t, const std::filesystem::path& eml) {
            return import_sent_message(folder, eml);
        },
        &imported);
    progress->end();
    return result;
}

namespace {

enum class FileFormat { Msg, Rtf };

std::string numbered(std::string_view prefix, std::uint64_t n, std::string_view suffix) {
    char number[32];
    std::snprintf(number, sizeof number, "%.5llu", static_cast<unsigned long long>(n));
    return std::string(prefix) + number + std::string(suffix);
}

// A message's file, and for RTF its attachments, written whole under partial names in the
// output folder and not yet in place.
struct PreparedFiles {
    std::unique_ptr<PartialFile> file;
    std::unique_ptr<PartialFolder> attachments; // RTF with attachments only
};

library::Result<PreparedFiles>
prepare_message_files(const MailItem& item, const OutputFolder& folder, FileFormat format) {
    using Prepared = library::Result<PreparedFiles>;
    const bool msg = format == FileFormat::Msg;
    auto bytes = item.file_bytes(msg ? library::SAVE_AS_MSG : library::SAVE_AS_RTF);
    if (!bytes)
        return bytes.error();
    PreparedFiles prepared;
    prepared.file = PartialFile::create(folder.fd());
    if (!prepared.file)
        return Prepared::failure("cannot create a file in " + folder.path().string() + ": " +
                                 std::strerror(errno));
    if (!write_all(prepared.file->fd(), *bytes))
        return Prepared::failure(std::strerror(errno));
    if (msg || item.attachment_count() == 0)
        return prepared;
    prepared.attachments = PartialFolder::create(folder.fd());
    if (!prepared.attachments)
        return Prepared::failure("cannot create the attachment folder: " +
                                 std::string(std::strerror(errno)));
    for (std::size_t k = 1; k <= item.attachment_count(); ++k) {
        auto attachment = item.attachment(k);
        if (!attachment)
            return attachment.error();
        auto written = write_unique_file_at(prepared.attachments->fd(), attachment->file_name(),
                                            attachment->data());
        if (!written) {
            Error error = written.error();
            error.detail = "attachment " + std::to_string(k) + ": " + error.detail;
            return error;
        }
    }
    return prepared;
}

// Puts the prepared files into place under one number: the first from the row's number on at
// which neither the file nor (for RTF) an attachment folder is there, so that an RTF file and
// its attachment folder always share their number.
Status publish_message_files(PreparedFiles& prepared, std::size_t row, FileFormat format) {
    if (format == FileFormat::Msg) {
        const auto name = prepared.file->publish(
            [](std::uint64_t n) { return numbered(MSG_PREFIX, n, MSG_EXTENSION); }, row + 1);
        return name ? library::ok_status() : Status(name.error());
    }
    const auto name = publish_pair(
        *prepared.file, prepared.attachments.get(),
        [](std::uint64_t n) { return numbered(RTF_PREFIX, n, RTF_EXTENSION); },
        [](std::uint64_t n) { return numbered(RTF_PREFIX, n, RTF_ATTACHMENT_SUFFIX); }, row + 1);
    return name ? library::ok_status() : Status(name.error());
}

ExportResult export_files(ExportState& state, const RowSource& rows,
                          const std::filesystem::path& output_folder,
                          const std::filesystem::path& dbx_path, std::size_t row_count,
                          const LibraryExportSetup& setup, FileFormat format) {
    row_count = std::min(row_count, rows.row_count());
    const std::size_t requested = checked_row_count(rows, row_count);
    auto opened = OutputFolder::open(output_folder, false);
    if (!opened)
        return failed_export(requested, opened.error().detail, output_folder);
    const std::unique_ptr<OutputFolder>& folder = *opened;
    if (std::string problem = prepare_temp_folder(setup.temp); !problem.empty())
        return failed_export(requested, problem, output_folder);

    // A scratch store left by an earlier export goes first.
    const std::filesystem::path scratch = setup.temp / scratch_store_name();
    setup.temp.remove(scratch_store_name());
    Session session(setup.writers);
    auto store = session.open_store_file(scratch);
    if (!store)
        return failed_export(requested, "cannot create the scratch store: " + store.error().detail,
                             output_folder);
    auto items = session.default_folder(library::FOLDER_KIND_INBOX);
    if (!items)
        return failed_export(requested, "the scratch store has no Inbox: " + items.error().detail,
                             output_folder);

    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    ExportResult result;
    result.requested = requested;
    result.output = output_folder;
    const bool msg = format == FileFormat::Msg;
    run_rows(state, rows, row_count, setup.temp, dbx_path, result,
             [&](std::size_t row, const std::filesystem::path& eml) -> Status {
                 auto item = items->add_item();
                 if (!item)
                     return item.error();
                 if (Status s = item->import(eml, library::IMPORT_FORMAT_INTERNET_MESSAGE); !s)
                     return s;
                 if (msg)
                     item->set_sent(true);
                 if (Status s = item->save(); !s)
                     return s;
                 auto prepared = prepare_message_files(*item, *folder, format);
                 // The scratch store holds no message between rows, whatever became of this one.
                 Status removed = item->remove(library::DELETE_PERMANENTLY);
                 auto deleted = session.default_folder(library::FOLDER_KIND_DELETED_ITEMS);
                 Status emptied = deleted ? deleted->empty() : deleted.error();
                 if (!prepared)
                     return prepared.error();
                 if (!removed)
                     return removed;
                 if (!emptied)
                     return emptied;
                 // Only a row whole in every part takes its final names.
                 return publish_message_files(*prepared, row, format);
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
