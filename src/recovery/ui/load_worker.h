#pragma once

#include "engine/dbx_file.h"
#include "recovery/ui/listing_window.h"
#include "recovery/ui/window_listing_sink.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quill {

// The one loading worker: a thread that runs the listing of a recovery mode into the window.
class LoadWorker {
  public:
    LoadWorker() = default;
    ~LoadWorker();
    LoadWorker(const LoadWorker&) = delete;
    LoadWorker& operator=(const LoadWorker&) = delete;

    struct Job {
        QObject* receiver = nullptr; // lives on the interface thread
        ListingWindow* window = nullptr;
        std::atomic<int>* running = nullptr;
        DbxFilePtr* current_store = nullptr;
        int mode = 0;
        std::filesystem::path path;
        WindowListingSink::Tuning tuning;
        // Queued onto the receiver's thread once the listing has returned.
        std::function<void()> finished;
        // Queued before `finished` when the store reader wrote damage warnings: their text.
        std::function<void(const std::string&)> warnings;
    };

    // Starts the thread. The caller has set `running` and made sure no worker is active.
    void start(Job job);

    // True from start() until the thread has finished its work.
    bool busy() const { return m_thread.joinable() && !m_done.load(); }
    bool done() const { return m_done.load(); }
    // Waits for the thread; the interface thread must keep serving the worker's calls meanwhile
    // (see CMainFrame's destructor).
    void join();

  private:
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

} // namespace quill
