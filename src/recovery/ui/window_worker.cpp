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
        if (job.finished)
            QMetaObject::invokeMethod(job.receiver, job.finished, Qt::QueuedConnection);
        m_done.store(true);
    });
}

} // namespace quill
