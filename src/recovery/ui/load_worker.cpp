#include "recovery/ui/load_worker.h"

#include "recovery/listing.h"

#include <cstdio>
#include <cstdlib>

namespace quill {

LoadWorker::~LoadWorker() {
    join();
}

void LoadWorker::join() {
    if (m_thread.joinable())
        m_thread.join();
}

void LoadWorker::start(Job job) {
    join();
    m_done.store(false);
    m_thread = std::thread([this, job = std::move(job)] {
        // Damage warnings are kept for the window, which shows them, and then also go to the
        // standard error stream; the scan's percentage line is the console's, the dialog
        // shows the same progress.
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* warnings = ::open_memstream(&buffer, &size);
        {
            WindowListingSink sink(*job.receiver, *job.window, job.tuning);
            ListingContext context{*job.running, sink, &sink, *job.current_store,
                                   dbx_console{warnings ? warnings : stderr, nullptr}};
            run_listing(context, job.mode, job.path);
            sink.flush();
        }
        if (warnings) {
            std::fclose(warnings);
            const std::string text(buffer ? buffer : "", size);
            std::free(buffer);
            if (!text.empty()) {
                std::fputs(text.c_str(), stderr);
                if (job.warnings)
                    QMetaObject::invokeMethod(
                        job.receiver, [report = job.warnings, text] { report(text); },
                        Qt::QueuedConnection);
            }
        }
        if (job.finished)
            QMetaObject::invokeMethod(job.receiver, job.finished, Qt::QueuedConnection);
        m_done.store(true);
    });
}

} // namespace quill
