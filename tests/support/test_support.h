#pragma once

#include "engine/progress_sink.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace quill::test {

// A fresh, empty directory for one test, below $QUILL_TEST_TMP (or the system temp folder).
std::filesystem::path fresh_dir(const std::string& name);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A FILE* whose written text can be read back; stands in for stderr/stdout in tests.
class CapturedStream {
  public:
    CapturedStream();
    ~CapturedStream();
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::FILE* get() const { return m_file; }
    std::string text() const;

  private:
    std::FILE* m_file = nullptr;
};

// Records every notification, for checking order and values.
struct ProgressEvent {
    enum class Kind { Start, Step, End } kind;
    std::uint64_t value = 0; // maximum (Start) or position (Step)
    std::string text;        // Step only
    bool operator==(const ProgressEvent&) const = default;
};

class RecordingProgress : public ProgressSink {
  public:
    void start(std::uint32_t maximum) override;
    void step(const char* text, std::uint64_t position) override;
    void end() override;
    std::vector<ProgressEvent> events;
};

// Counts notifications only; for large inputs.
class CountingProgress : public ProgressSink {
  public:
    void start(std::uint32_t maximum) override {
        ++starts;
        last_maximum = maximum;
    }
    void step(const char*, std::uint64_t position) override {
        ++steps;
        last_position = position;
    }
    void end() override { ++ends; }
    std::uint64_t starts = 0, steps = 0, ends = 0, last_position = 0;
    std::uint32_t last_maximum = 0;
};

// Makes writes of more than `bytes` bytes into one file fail with EFBIG ("File too large") for
// the life of the object: a disk that fills up part way through an export.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit m_old{};
    void (*m_old_handler)(int) = nullptr;
};

} // namespace quill::test
