#pragma once

#include "engine/progress_sink.h"
#include "recovery/message_list_sink.h"
#include "recovery/ui/listing_window.h"
#include "recovery/ui/worker_gate.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// Waits on the interface thread until `done()` holds, carrying out meanwhile the calls a worker
// is blocked on. The wait may run inside the delivery of a posted event (a window deleted from
// a queued call), where a nested event loop does not deliver newly posted events; so the
// pending calls are sent explicitly as well.
template <class Done> void serve_worker_calls_until(Done done) {
    while (!done()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
}

// The worker's side of a listing shown in the window. Every call reaches the window on the
// interface thread while the worker waits, in the order made. Rows are handed over in batches
// and progress steps only when what the dialog shows would change, so that a listing of
// hundreds of thousands of rows or a scan of millions of positions costs the interface thread
// a few hundred hand-overs.
class WindowListingSink final : public MessageListSink, public ProgressSink {
  public:
    // Each hand-over also lets the list repaint, so rows go over mostly by time: a fast listing
    // hands over a few dozen batches, a slow one shows its rows within the interval.
    struct Tuning {
        std::size_t batch_rows = 8192;                // rows held before a hand-over
        std::chrono::milliseconds batch_interval{50}; // longest time rows or a step wait
        std::uint32_t progress_buckets = 1000;        // bar positions told apart
    };

    // `receiver` lives on the interface thread; `window` is called only there. A worker using
    // the sink passes `gate`, when given, at every row and progress step.
    WindowListingSink(QObject& receiver, ListingWindow& window, Tuning tuning,
                      WorkerGate* gate = nullptr);
    WindowListingSink(QObject& receiver, ListingWindow& window)
        : WindowListingSink(receiver, window, Tuning{}) {}

    std::size_t row_count() const override;
    void remove_all_rows() override;
    void append_row(message_row row) override;
    void set_status_label(const std::string& text) override;
    void set_views_enabled(bool enabled) override;
    void set_busy(bool busy) override;
    void reset_preview() override;

    void start(std::uint32_t maximum) override;
    void step(const char* text, std::uint64_t position) override;
    // Only the run's last position can change what the dialog shows.
    void step_run(const char* text, std::uint64_t first, std::uint64_t count,
                  std::uint64_t stride) override {
        pass_gate();
        if (count != 0)
            step(text, first + (count - 1) * stride);
    }
    void end() override;

    // Hands over the rows and the step still held.
    void flush();

    std::size_t hand_overs() const { return m_hand_overs; }

  private:
    void pass_gate() {
        if (m_gate)
            m_gate->pass();
    }
    template <class F> void on_window_thread(F&& function) const;
    bool interval_passed() const;

    QObject& m_receiver;
    ListingWindow& m_window;
    Tuning m_tuning;
    WorkerGate* m_gate = nullptr;

    std::vector<message_row> m_rows;
    std::chrono::steady_clock::time_point m_last_hand_over;
    mutable std::size_t m_hand_overs = 0;

    std::uint32_t m_maximum = 0;
    std::string m_shown_text; // the text last taken for the dialog
    bool m_have_text = false;
    std::uint64_t m_shown_bucket = UINT64_MAX;       // the bar position last taken, in buckets
    std::optional<std::uint64_t> m_pending_position; // a step not yet handed over
};

template <class F> void WindowListingSink::on_window_thread(F&& function) const {
    ++m_hand_overs;
    if (QThread::currentThread() == m_receiver.thread())
        function();
    else
        QMetaObject::invokeMethod(&m_receiver, std::forward<F>(function),
                                  Qt::BlockingQueuedConnection);
}

} // namespace quill
