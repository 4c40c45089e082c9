#pragma once

#include "export/export_result.h"
#include "export/library/object_library.h"
#include "recovery/ui/window_worker.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>

namespace quill {

class CMainFrame;
struct SaveOptions;

// The completion text of a save as DBX.
inline constexpr const char* DBX_COMPLETION_TEXT = "Saving process has been completed.";

// "Recoverd" + the format's suffix below the destination, ending in a separator; empty for a
// format without an output folder (DBX, none).
QString output_folder_for(const QString& destination, int format);

// The completion message of a save into `output_folder`, which names the folder twice: as the
// link's target and as its text.
QString save_completion_message(const QString& output_folder);

// Where the rows of a save that wrote some but not all of them went: "Saved emails are in:" and
// the folder as a link.
QString save_location_text(const QString& folder);

// The text of a save as DBX that wrote every row: the completion text, then the store's folder
// that holds the messages ("Local Folders/Inbox/<file>") and the store folder as a link.
QString dbx_completion_message(const QString& store_folder, const QString& subfolder);

// The message box that ends a save: its text (HTML) and style.
struct SaveReport {
    QString text;
    unsigned style = 0;
};

// What to tell the user when a save has ended. The completion text (with the information icon)
// only when every requested row was written; otherwise a warning, or an error when nothing was
// written or the writer gave up, whose first sentence says what happened ("33 of 33 emails
// could not be saved: ...", "The save was stopped after 51,818 of 135,000 emails."), followed
// by `location` when some rows were written and by the result's summary line when rows failed.
SaveReport save_end_report(const QString& completion, const QString& location,
                           const ExportResult& result);

// The save command of a main window: the checks, the saving options (shown modally on the
// interface thread, before any worker exists, since widgets live on that thread), then the
// export on the save worker thread while the progress dialog shows and Cancel can stop it.
class SaveWorkflow : public QObject {
    Q_OBJECT
  public:
    explicit SaveWorkflow(CMainFrame& frame);
    ~SaveWorkflow() override;

    // The workflow of `frame`, made on first use as a child of the frame.
    static SaveWorkflow& of(CMainFrame& frame);

    void on_save_command();

    // How long progress steps may wait to be shown together (0: every step at once).
    void set_progress_interval(std::chrono::milliseconds interval) {
        m_progress_interval = interval;
    }

    // The writers behind the MSG, RTF and PST outputs (tests put their own in place).
    void set_library_writers(library::Writers writers) { m_writers = std::move(writers); }

    // True from the start of an export on a worker until its end has been handled.
    bool busy() const { return m_busy; }
    // Waits for the worker; the interface thread's calls are served meanwhile.
    void wait();
    // Waits for the worker of a window that is going: the save's end then changes nothing and
    // shows nothing.
    void abandon();

  signals:
    // The save has ended (finished, stopped, or given up), after its last message.
    void finished(bool ok);

  private:
    void start_export(int format, const QString& output_folder, const QString& dbx_path);
    void start_dbx_export(const SaveOptions& options, const QString& dbx_path);
    void end_export(bool ok, const SaveReport& report);
    // Runs `work` on the worker with progress going to the window; `ended` follows on this
    // thread unless the window has abandoned the save.
    void start_worker(std::function<void(WindowListingSink&)> work, std::function<void()> ended);

    CMainFrame& m_frame;
    library::Writers m_writers = library::default_writers();
    WindowWorker m_worker;
    bool m_busy = false;
    bool m_abandoned = false;
    // The dialog is redrawn at most this often; a row takes far less.
    std::chrono::milliseconds m_progress_interval{20};
};

// True while a save of `frame` has not ended.
bool save_busy(CMainFrame& frame);
// The frame's destructor waits for its save worker this way.
void wait_for_save(CMainFrame& frame);

} // namespace quill
