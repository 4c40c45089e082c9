#pragma once

#include <cstdint>

namespace quill {

// Receives the three notifications of a counted phase of work, synchronously and in order:
// start(maximum), any number of step(text, position), end(). The engine calls step() once per
// scan position, so implementations keep it cheap (no lock, no allocation, no system call) and
// forward only what changes what they show.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void start(std::uint32_t maximum) = 0;
    // `text` stays valid only during the call; it may be null (no text).
    virtual void step(const char* text, std::uint64_t position) = 0;
    // `count` steps with the same text at first, first + stride, first + 2 * stride, ... The
    // scan reports runs of rejected positions this way; sinks that show only the latest
    // position override it to handle the run at once.
    virtual void step_run(const char* text, std::uint64_t first, std::uint64_t count,
                          std::uint64_t stride) {
        for (std::uint64_t i = 0; i < count; ++i)
            step(text, first + i * stride);
    }
    virtual void end() = 0;
};

// Stands in where no progress is wanted.
class NullProgressSink final : public ProgressSink {
  public:
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t) override {}
    void step_run(const char*, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void end() override {}
};

// The given sink, or a null one when there is none, so that callers need no null checks.
class ProgressOrNull {
  public:
    explicit ProgressOrNull(ProgressSink* sink) : m_sink(sink ? *sink : m_null) {}
    ProgressOrNull(const ProgressOrNull&) = delete;
    ProgressOrNull& operator=(const ProgressOrNull&) = delete;
    ProgressSink& operator*() { return m_sink; }
    ProgressSink* operator->() { return &m_sink; }
    ProgressSink* get() { return &m_sink; }

  private:
    NullProgressSink m_null;
    ProgressSink& m_sink;
};

} // namespace quill
