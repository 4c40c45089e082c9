#include "recovery/ui/load_worker.h"

#include "recovery/listing.h"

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
        {
            WindowListingSink sink(*job.receiver, *job.window, job.tuning);
            // Damage warnings still go to the standard error stream; the scan's percentage
            // line is the console's, the dialog shows the same progress.
            ListingContext context{*job.running, sink, &sink, *job.current_store,
                                   dbx_console{stderr, nullptr}};
            run_listing(context, job.mode, job.path);
            sink.flush();
        }
        if (job.finished)
            QMetaObject::invokeMethod(job.receiver, job.finished, Qt::QueuedConnection);
        m_done.store(true);
    });
}

} // namespace quill
