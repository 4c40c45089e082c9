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
    // `text` stays valid only during the call.
    virtual void step(const char* text, std::uint64_t position) = 0;
    virtual void end() = 0;
};

} // namespace quill
