#include "recovery/ui/window_worker.h"

namespace quill {

WindowWorker::~WindowWorker() {
    join();
}

void WindowWorker::join() {
    if (m_thread.joinable())
        m_thread.join();
}

void WindowWorker::wait() {
    serve_worker_calls_until([this] { return !busy(); });
    join();
}

void WindowWorker::start(Job job) {
    join();
    m_done.store(false);
    m_thread = std::thread([this, job = std::move(job)] {
        {
            WindowListingSink sink(*job.receiver, *job.window, job.tuning, job.gate);
            if (job.work)
                job.work(sink);
            sink.flush();
        }
        // Done before `finished` is queued, so that `finished` and what it leads to (a next
        // job started at once) find the worker no longer busy. start() joins this thread first.
        m_done.store(true);
        if (job.finished)
            QMetaObject::invokeMethod(job.receiver, job.finished, Qt::QueuedConnection);
    });
}

} // namespace quill
