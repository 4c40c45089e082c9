// The main window's "Convert whole store…": the dialog, the conversion on the window's worker
// with the progress dialog and its Cancel, and the report opened at the end.

#include "app/convert_store_dialog.h"
#include "app/help_window.h"
#include "app/main_frame.h"
#include "widgets/show_message.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <memory>

namespace quill {

namespace {

// Hands the progress within each folder to the window's progress dialog, and names the folder
// being converted in the status pane.
class WindowConvertProgress final : public ConvertObserver {
  public:
    WindowConvertProgress(CMainFrame& frame, WindowListingSink& sink)
        : m_frame(frame), m_sink(sink) {}
    // Runs inside the conversion job; the status text is posted as a queued call, so the pane
    // changes later in the window's event loop and not inside this call.
    void folder_started(std::size_t index, std::size_t count, const std::string& path) override {
        // index is zero-based, so the first of three folders reads "Converting folder 1 of 3: "
        // followed by its path.
        const QString text = QStringLiteral("Converting folder %1 of %2: %3")
                                 .arg(index + 1)
                                 .arg(count)
                                 .arg(QString::fromStdString(path));
        QMetaObject::invokeMethod(
            &m_frame, [frame = &m_frame, text] { frame->status_pane_text(text); },
            Qt::QueuedConnection);
    }
    // Progress within a folder goes straight to the sink the worker job was handed.
    ProgressSink* progress() override { return &m_sink; }

  private:
    CMainFrame& m_frame;
    WindowListingSink& m_sink;
};

} // namespace

void CMainFrame::on_convert_store() {
    // Ignored while a run is in progress or the worker is still busy, before any dialog opens.
    if (is_running() || m_worker.busy())
        return;
    std::vector<OfferedStoreRoot> roots;
    // Only identities with a known folder are offered as roots.
    for (const DiscoveredIdentity& identity : m_discovered_identities) {
        if (!identity.folder.empty())
            roots.push_back({QString::fromStdString(identity.key_name), identity.folder});
    }
    ConvertStoreDialog dialog(roots, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const auto options = dialog.options())
        start_convert(*options);
}

// Returns false and starts nothing while a run is in progress; otherwise the running flag is set
// and command states refreshed before the job starts, and convert_store_root is handed that same
// flag.
bool CMainFrame::start_convert(const ConvertOptions& options) {
    if (is_running() || m_worker.busy())
        return false;
    m_worker.join();
    running_flag().store(true);
    update_command_states();

    // Shared by the work and finished callbacks: the work fills it, finished reads it, and the
    // shared_ptr keeps it alive for whichever copy outlives the other.
    auto report = std::make_shared<ConvertReport>();
    WindowWorker::Job job;
    job.receiver = this;
    job.window = this;
    job.tuning = m_listing_tuning;
    job.gate = &m_worker_gate;
    job.work = [this, options, report](WindowListingSink& sink) {
        WindowConvertProgress observer(*this, sink);
        *report = convert_store_root(options, running_flag(), &observer);
        sink.flush();
    };
    // An empty report folder or no file named CONVERT_REPORT_HTML in it leaves html empty, which
    // is treated as failure and shows the report's error text, escaped for HTML.
    job.finished = [this, report] {
        running_flag().store(false);
        progress_end();
        update_command_states();
        QString html;
        if (!report->folder.empty()) {
            const QString path = QFile::decodeName((report->folder / CONVERT_REPORT_HTML).c_str());
            if (QFileInfo(path).isFile())
                html = path;
        }
        status_pane_text(QString::fromStdString(report->summary_line()));
        if (html.isEmpty()) {
            show_message(this,
                         QStringLiteral("The store could not be converted: ") +
                             QString::fromStdString(report->error).toHtmlEscaped(),
                         MSG_OK_INFO);
        } else if (!open_url(QUrl::fromLocalFile(html).toString())) {
            // No program takes the page: it shows in the window the guide uses.
            if (m_help_window)
                m_help_window->close();
            m_help_window = new HelpWindow(this);
            m_help_window->setWindowTitle(QStringLiteral("Conversion report"));
            m_help_window->show_guide(html);
        }
        // Emitted with an empty path when no report page was found.
        emit convert_finished(html);
    };
    m_worker.start(std::move(job));
    return true;
}

} // namespace quill
