#pragma once

#include "recovery/ui/listing_window.h"
#include "recovery/ui/window_listing_sink.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

namespace quill {

// The worker thread of a window, shared by the loading of a store and the saves: it runs one
// job at a time off the interface thread. The job hands rows and progress to the window through
// a WindowListingSink, and stops early when the `running` flag it reads is cleared (the progress
// dialog's Cancel); once the job has returned and its sink is flushed, `finished` runs on the
// receiver's thread.
class WindowWorker {
  public:
    struct Job {
        QObject* receiver = nullptr; // lives on the interface thread
        ListingWindow* window = nullptr;
        WindowListingSink::Tuning tuning;
        WorkerGate* gate = nullptr; // held at while the window asks whether to stop
        // Runs on the worker thread.
        std::function<void(WindowListingSink& sink)> work;
        // Queued onto the receiver's thread once the work has returned.
        std::function<void()> finished;
    };

    WindowWorker() = default;
    ~WindowWorker();
    WindowWorker(const WindowWorker&) = delete;
    WindowWorker& operator=(const WindowWorker&) = delete;

    // Starts the thread, after the last one has been joined. The caller has set `running` and
    // made sure that no job is active.
    void start(Job job);

    // True from start() until the thread has finished its work.
    bool busy() const { return m_thread.joinable() && !m_done.load(); }
    // Joins the thread; the interface thread must have served the worker's calls until it
    // finished (see wait).
    void join();
    // On the interface thread: carries out the calls the worker waits on until it has finished,
    // then joins it.
    void wait();

  private:
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

} // namespace quill
