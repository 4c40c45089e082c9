/*
 * Runs the save command of a main window: it checks the listed rows, asks for the save options,
 * runs the export on a WindowWorker thread and ends with a message box. on_save_command does every
 * check and dialog on the interface thread, remembers the chosen format and folder, then disables
 * the views, sets the frame's running flag and m_busy before handing off to start_export or
 * start_dbx_export. Both of these give start_worker a work function, which fills a shared
 * ExportResult from the frame's listed rows, and an ended function, which turns that result into a
 * report through save_end_report. Every path taken after the busy state is set, refusals included,
 * goes through end_export, which undoes that state, shows the report and emits finished. The free
 * functions build the HTML texts of those reports.
 */
#include "app/save_workflow.h"

#include "app/main_frame.h"
#include "app/message_list_model.h"
#include "app/model_row_source.h"
#include "app/native_path.h"
#include "app/preview.h"
#include "app/user_settings.h"
#include "app/window_messages.h"
#include "export/dbx_export.h"
#include "export/eml_writer.h"
#include "export/export_rows.h"
#include "export/library_exports.h"
#include "export/output_folder.h"
#include "export/store_namespace.h"
#include "export/ui/save_options_dialog.h"
#include "recovery/ui/window_listing_sink.h"
#include "widgets/show_message.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <algorithm>
#include <filesystem>

namespace quill {

namespace {

// Shared by the library formats and the DBX export, each of which refuses to start without the
// window's private temporary folder.
constexpr const char* NO_TEMP_FOLDER_TEXT =
    "The emails could not be saved: no private temporary folder could be made.";

// The object library behind the MSG, RTF and PST outputs answers a session probe with a
// non-empty text when it can be used.
bool outlook_session_usable(const library::Writers& writers) {
    // A new session is made from the writers on every call, so each save probes afresh.
    const library::Session session(writers);
    return !session.probe().empty();
}

} // namespace

// Gives an empty folder when the format has no folder name or no destination was chosen. Otherwise
// one separator is ensured: with a name "R", "/d" and "/d/" both give "/d/R/".
QString output_folder_for(const QString& destination, int format) {
    const std::string name = output_folder_name(format);
    if (name.empty() || destination.isEmpty())
        return {};
    QString folder = destination;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + QString::fromStdString(name) + QLatin1Char('/');
}

// The folder goes in as given, both inside the single-quoted href and as the link text.
QString save_completion_message(const QString& output_folder) {
    return QStringLiteral("Email(s) saving process has been completed.Saved Email(s) location "
                          "is:<br><a href=") +
           QLatin1Char('\'') + output_folder + QLatin1Char('\'') + QLatin1Char('>') +
           output_folder + QStringLiteral("</a>");
}

// The link's target is the folder as given; only its visible text is HTML-escaped.
QString save_location_text(const QString& folder) {
    return QStringLiteral("Saved emails are in:<br><a href='") + folder + QStringLiteral("'>") +
           folder.toHtmlEscaped() + QStringLiteral("</a>");
}

// Both shown names are HTML-escaped and the subfolder is set in curly quotes; only the href keeps
// the raw store folder.
QString dbx_completion_message(const QString& store_folder, const QString& subfolder) {
    return QString::fromLatin1(DBX_COMPLETION_TEXT) +
           QStringLiteral("<br>The emails are in the folder \u201C") + subfolder.toHtmlEscaped() +
           QStringLiteral("\u201D of the store folder:<br><a href='") + store_folder +
           QStringLiteral("'>") + store_folder.toHtmlEscaped() + QStringLiteral("</a>");
}

namespace {

// Counts with thousands separators, as the window shows them.
QString count_text(std::size_t n) {
    // A fixed US English locale, so separators do not depend on the system's: 51818 gives
    // "51,818".
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(static_cast<qulonglong>(n));
}

// The plural follows the number it is used with, so 1 gives "email" and 0 or 2 give "emails".
QString emails_text(std::size_t n) {
    return n == 1 ? QStringLiteral("email") : QStringLiteral("emails");
}

// The reason of the first row that failed, else of the first row skipped.
QString first_reason(const ExportResult& result) {
    // Two passes: every Failed problem is looked at before any Skipped one, so a failure's reason
    // wins even when a skipped row comes first. Problems with an empty reason are passed over, and
    // the result is empty when none has a reason.
    for (RowOutcome outcome : {RowOutcome::Failed, RowOutcome::Skipped})
        for (const RowProblem& problem : result.problems)
            if (problem.outcome == outcome && !problem.reason.empty())
                return QString::fromStdString(problem.reason);
    return {};
}

// "The emails could not be saved" with "disk full" gives "The emails could not be saved: disk
// full."; a reason that already ends in a period gets no second one, and an empty reason leaves
// just the period.
QString with_reason(const QString& sentence, const QString& reason) {
    return reason.isEmpty()
               ? sentence + QLatin1Char('.')
               : sentence + QStringLiteral(": ") + reason.toHtmlEscaped() +
                     (reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral("."));
}

} // namespace

// Three failure cases, checked in order: the writer gave up, the user stopped, or some rows could
// not be written. Example: a stopped, completed save of 135000 rows with 51818 written gives "The
// save was stopped after 51,818 of 135,000 emails." in warning style, then the location line.
SaveReport save_end_report(const QString& completion, const QString& location,
                           const ExportResult& result) {
    if (result.all_written()) {
        // Every row was written; the count line follows when some of them are incomplete.
        const QString notice = QString::fromStdString(result.notice_line()).toHtmlEscaped();
        // The notice line is appended only when it is non-empty; the completion text alone is
        // shown otherwise.
        return {notice.isEmpty() ? completion : completion + QStringLiteral("<br>") + notice,
                MSG_OK_INFO};
    }
    const std::size_t requested = result.requested;
    // Clamped to the requested count so that the subtraction for the missing rows below cannot
    // wrap around.
    const std::size_t written = std::min(result.written, requested);
    QString text;
    unsigned style = MSG_OK_WARNING;
    // The writer gave up: "The emails could not be saved: <error>." when nothing was written, else
    // "The save failed after 3 of 10 emails: <error>."; both are errors.
    if (!result.completed) {
        const QString error = QString::fromStdString(result.error);
        text = written == 0 ? with_reason(QStringLiteral("The emails could not be saved"), error)
                            : with_reason(QStringLiteral("The save failed after %1 of %2 %3")
                                              .arg(count_text(written), count_text(requested),
                                                   emails_text(requested)),
                                          error);
        style = MSG_OK_ERROR;
    } else if (result.stopped) {
        text = QStringLiteral("The save was stopped after %1 of %2 %3.")
                   .arg(count_text(written), count_text(requested), emails_text(requested));
    } else {
        // Example: 33 requested and none written gives "33 of 33 emails could not be saved: <first
        // reason>.", raised to error style because nothing was written.
        const std::size_t missing = requested - written;
        text = with_reason(
            QStringLiteral("%1 of %2 %3 could not be saved")
                .arg(count_text(missing), count_text(requested), emails_text(requested)),
            first_reason(result));
        if (written == 0)
            style = MSG_OK_ERROR;
    }
    // The location is shown only when at least one row was written and a location was given.
    if (written > 0 && !location.isEmpty())
        text += QStringLiteral("<br>") + location;
    // The summary line follows whenever any problem was recorded or any row was written
    // incomplete.
    if (!result.problems.empty() || result.incomplete != 0)
        text +=
            QStringLiteral("<br>") + QString::fromStdString(result.summary_line()).toHtmlEscaped();
    return {text, style};
}

// A child of the frame, so of() and the free functions below find it with findChild and it is
// deleted with the frame.
SaveWorkflow::SaveWorkflow(CMainFrame& frame) : QObject(&frame), m_frame(frame) {
    setObjectName(QStringLiteral("saveWorkflow"));
}

// Waits so that no worker still runs the job, which holds this object, after it is gone.
SaveWorkflow::~SaveWorkflow() {
    wait();
}

// Only direct children are searched; when none exists a new workflow is made, owned by the frame
// through its parent.
SaveWorkflow& SaveWorkflow::of(CMainFrame& frame) {
    if (auto* workflow = frame.findChild<SaveWorkflow*>(QString(), Qt::FindDirectChildrenOnly))
        return *workflow;
    return *new SaveWorkflow(frame);
}

void SaveWorkflow::wait() {
    // The worker may be waiting for this thread to carry out a progress call.
    m_worker.wait();
}

// Nothing happens while a save is busy or the frame is running another task.
void SaveWorkflow::on_save_command() {
    if (m_busy || m_frame.is_running())
        return;
    // The save's worker reads the rows: the load's last rows must be in the list before it starts.
    m_frame.finish_loading();
    if (!m_frame.folder_item_selected()) {
        show_message(&m_frame, QStringLiteral("Please select .dbx file(s) to save."), MSG_OK_INFO);
        return;
    }
    const MessageListModel& model = m_frame.listed_rows();
    if (model.size() == 0) {
        show_message(&m_frame,
                     QStringLiteral("No email item is present in the list to save,Please select "
                                    "dbx file from the tree."),
                     MSG_OK_INFO);
        return;
    }
    bool any_checked = false;
    // Stops at the first checked row; a list with no checked row ends with a prompt below.
    for (std::size_t row = 0; row < model.size() && !any_checked; ++row)
        any_checked = model.is_checked(row);
    if (!any_checked) {
        show_message(&m_frame, QStringLiteral("Please select email items to save."), MSG_OK_INFO);
        return;
    }
    // Any earlier worker is waited for before the options dialog opens.
    wait();

    // The options start with what the user chose last time.
    SaveOptionsDefaults defaults;
    bool known = false;
    // The stored format is used only when it parses as a number within the known output formats;
    // otherwise the dialog's default stays.
    const int last_format = read_setting(SETTING_LAST_SAVE_FORMAT).toInt(&known);
    if (known && last_format >= OUTPUT_FORMAT_EML && last_format <= OUTPUT_FORMAT_LAST)
        defaults.format = last_format;
    defaults.folder = read_setting(SETTING_LAST_SAVE_FOLDER).toString();
    const SaveOptions options = ask_save_options(
        &m_frame,
        save_store_folder(m_frame.first_store_root(), native_path(m_frame.current_dbx_path())),
        defaults);
    // A cancelled dialog returns before any state is changed, so nothing needs undoing.
    if (!options.accepted || options.format == OUTPUT_FORMAT_NONE)
        return;
    // Settings are written only after acceptance; an empty destination keeps the last stored
    // folder.
    write_setting(SETTING_LAST_SAVE_FORMAT, options.format);
    if (!options.destination.isEmpty())
        write_setting(SETTING_LAST_SAVE_FOLDER, options.destination);

    // The rows on display belong to the file last loaded. The tree's selection can name another
    // file (one whose mode question was cancelled), and Raw rows cut from the wrong file would
    // be garbage, so the writers read the file the rows came from.
    const QString dbx_path = m_frame.current_dbx_path();
    // From here the window is busy; every path below ends through end_export, which reverses these
    // steps.
    m_frame.send_message(WM_PROGRESS_START, model.size());
    m_frame.set_views_enabled(false);
    m_frame.running_flag().store(true);
    m_frame.update_command_states();
    m_busy = true;

    // DBX output goes into a store namespace chosen in the dialog rather than into a format
    // folder.
    if (options.format == OUTPUT_FORMAT_DBX) {
        start_dbx_export(options, dbx_path);
        return;
    }
    const QString folder = output_folder_for(options.destination, options.format);
    // A folder that cannot be made is not reported here: the writer, finding no folder, then
    // reports every row as failed with the reason.
    if (!folder.isEmpty())
        static_cast<void>(make_format_folder(native_path(options.destination), options.format));
    // Every format other than EML and MBOX goes through the object library and needs a usable
    // session. The folder is made before this check, so it may already exist when the save is
    // refused.
    if (options.format != OUTPUT_FORMAT_EML && options.format != OUTPUT_FORMAT_MBOX &&
        !outlook_session_usable(m_writers)) {
        end_export(false,
                   {QStringLiteral("Please configure MS Outlook to save the selected emails"),
                    MSG_OK_INFO});
        return;
    }
    start_export(options.format, folder, dbx_path);
}

// The previous worker is joined before another is started.
void SaveWorkflow::start_export(int format, const QString& output_folder, const QString& dbx_path) {
    m_worker.join();
    const std::filesystem::path folder = native_path(output_folder);
    const std::filesystem::path dbx = native_path(dbx_path);
    dbx_file* store = m_frame.current_store();
    const int mode = m_frame.recovery_mode();
    // Only PST, MSG and RTF require the temporary folder; other formats get the pointer passed
    // through, which may be null.
    const bool library_format =
        format == OUTPUT_FORMAT_PST || format == OUTPUT_FORMAT_MSG || format == OUTPUT_FORMAT_RTF;
    // The exports through the object library work in the window's private temporary folder.
    const PrivateTempFolder* temp = m_frame.temp_files();
    if (library_format && !temp) {
        end_export(false, {QString::fromLatin1(NO_TEMP_FOLDER_TEXT), MSG_OK_ERROR});
        return;
    }
    // The result is shared between the work, which fills it on the worker thread, and the end,
    // which reads it on this thread. The writers are copied into the work, so a later
    // set_library_writers leaves a running save alone.
    auto result = std::make_shared<ExportResult>();
    start_worker(
        [this, result, format, folder, dbx, store, mode, temp,
         writers = m_writers](WindowListingSink& sink) {
            // Progress reaches the dialog through the window, coalesced as for a listing.
            ExportState state{m_frame.running_flag(), store, mode, &sink};
            // Rows are read from the frame's list on the worker; on_save_command finished the load
            // first, so the list is complete.
            const ModelRowSource rows(m_frame.listed_rows());
            *result =
                export_rows(format, state, rows, folder, dbx, rows.row_count(), temp, writers);
        },
        [this, result, output_folder] {
            // The save's outcome is the result's completed flag; the same folder serves as the
            // completion link and the location.
            end_export(result->completed,
                       save_end_report(save_completion_message(output_folder),
                                       save_location_text(output_folder), *result));
        });
}

// Without a store namespace the save ends with ok false and an empty report, so no message box is
// shown.
void SaveWorkflow::start_dbx_export(const SaveOptions& options, const QString& dbx_path) {
    m_worker.join();
    if (!options.store_namespace) {
        end_export(false, {});
        return;
    }
    const std::filesystem::path dbx = native_path(dbx_path);
    // The exports' temporary files go to the window's private temporary folder.
    const PrivateTempFolder* temp_folder = m_frame.temp_files();
    if (!temp_folder) {
        end_export(false, {QString::fromLatin1(NO_TEMP_FOLDER_TEXT), MSG_OK_ERROR});
        return;
    }
    dbx_file* store = m_frame.current_store();
    const int mode = m_frame.recovery_mode();
    std::shared_ptr<StoreNamespace> store_namespace = options.store_namespace;
    // The store folder that is to receive the messages, passed on to export_dbx.
    const std::uint32_t target = options.target_folder_id;
    auto result = std::make_shared<ExportResult>();
    start_worker(
        [this, result, dbx, temp_folder, store, mode, store_namespace,
         target](WindowListingSink& sink) {
            ExportState state{m_frame.running_flag(), store, mode, &sink};
            const ModelRowSource rows(m_frame.listed_rows());
            *result = export_dbx(state, *store_namespace, target, dbx, rows, rows.row_count(),
                                 *temp_folder);
            // Incomplete rows are counted after the export so that the report can tell of them.
            result->count_incomplete(rows, rows.row_count());
        },
        [this, result, store_namespace, target, dbx] {
            // Where the messages went: the store folder and the folder's place in the store.
            const QString store_folder =
                QFile::decodeName(QByteArray::fromStdString(store_namespace->folder().string()));
            const QString subfolder = QString::fromStdString(store_namespace->folder_path(target) +
                                                             "/" + dbx_subfolder_name(dbx));
            end_export(result->completed,
                       save_end_report(dbx_completion_message(store_folder, subfolder),
                                       save_location_text(store_folder), *result));
        });
}

// Progress is batched at m_progress_interval and passed to this object and the frame; the frame's
// worker gate goes with the job.
void SaveWorkflow::start_worker(std::function<void(WindowListingSink&)> work,
                                std::function<void()> ended) {
    WindowWorker::Job job;
    job.receiver = this;
    job.window = &m_frame;
    job.tuning.batch_interval = m_progress_interval;
    job.gate = &m_frame.worker_gate();
    job.work = std::move(work);
    // A window that is going has abandoned the save: its end then changes nothing.
    job.finished = [this, ended = std::move(ended)] {
        if (!m_abandoned)
            ended();
    };
    m_worker.start(std::move(job));
}

// Reverses the busy steps of on_save_command in the same order; a report with empty text shows no
// box. finished is emitted after the message call.
void SaveWorkflow::end_export(bool ok, const SaveReport& report) {
    m_worker.join();
    m_frame.send_message(WM_PROGRESS_END);
    m_frame.set_views_enabled(true);
    m_frame.running_flag().store(false);
    m_frame.update_command_states();
    m_busy = false;
    if (!report.text.isEmpty())
        show_message(&m_frame, report.text, report.style);
    emit finished(ok);
}

// The flag is set before the wait, so an end delivered during the wait changes nothing.
void SaveWorkflow::abandon() {
    m_abandoned = true;
    wait();
}

// False also when the frame has no workflow yet.
bool save_busy(CMainFrame& frame) {
    auto* workflow = frame.findChild<SaveWorkflow*>(QString(), Qt::FindDirectChildrenOnly);
    return workflow && workflow->busy();
}

// A frame that never saved has no workflow, and this returns at once.
void wait_for_save(CMainFrame& frame) {
    if (auto* workflow = frame.findChild<SaveWorkflow*>(QString(), Qt::FindDirectChildrenOnly))
        workflow->abandon();
}

} // namespace quill
