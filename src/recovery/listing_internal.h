#pragma once

#include "engine/progress_sink.h"
#include "recovery/listing.h"

namespace quill::detail {

// Stands in for a missing progress sink so the listings need no null checks.
class NullProgress final : public ProgressSink {
public:
    void start(std::uint32_t) override {}
    void step(const char*, std::uint64_t) override {}
    void end() override {}
};

// The progress sink of a listing, or a null one.
class ListingProgress {
public:
    explicit ListingProgress(ListingContext& context)
        : m_sink(context.progress ? *context.progress : m_null) {}
    ProgressSink& operator*() { return m_sink; }
    ProgressSink* operator->() { return &m_sink; }
    ProgressSink* get() { return &m_sink; }

private:
    NullProgress m_null;
    ProgressSink& m_sink;
};

// Ends the busy cursor on every way out of a listing.
class BusyScope {
public:
    explicit BusyScope(MessageListSink& list) : m_list(list) {}
    ~BusyScope() { m_list.set_busy(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    MessageListSink& m_list;
};

} // namespace quill::detail
