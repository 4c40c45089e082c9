#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quill {

// Holds a worker at its next row or progress step while the window asks the user whether to
// stop: the work neither runs on behind the question nor ends before the answer. The interface
// thread closes and opens it; the worker passes it, which costs one atomic load while it is open.
class WorkerGate {
  public:
    // Interface thread: the worker stops at its next pass.
    void close() { m_closed.store(true); }
    // Interface thread: a held worker goes on.
    void open() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_closed.store(false);
        }
        m_opened.notify_all();
    }
    bool is_closed() const { return m_closed.load(); }

    // Worker: returns at once while the gate is open; waits while it is closed.
    void pass() {
        if (!m_closed.load(std::memory_order_acquire))
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holding.store(true);
        m_opened.wait(lock, [this] { return !m_closed.load(); });
        m_holding.store(false);
    }
    // True while a worker waits at the gate.
    bool holding() const { return m_holding.load(); }

  private:
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_holding{false};
    std::mutex m_mutex;
    std::condition_variable m_opened;
};

// Closes the gate for its lifetime.
class WorkerGateClosed {
  public:
    explicit WorkerGateClosed(WorkerGate* gate) : m_gate(gate) {
        if (m_gate)
            m_gate->close();
    }
    ~WorkerGateClosed() {
        if (m_gate)
            m_gate->open();
    }
    WorkerGateClosed(const WorkerGateClosed&) = delete;
    WorkerGateClosed& operator=(const WorkerGateClosed&) = delete;

  private:
    WorkerGate* m_gate;
};

} // namespace quill
