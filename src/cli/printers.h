#pragma once

#include "engine/progress_sink.h"
#include "recovery/message_list_sink.h"
#include "recovery/message_row.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// What the command line draws as it goes: the listing's rows on standard output and the progress
// bar on a terminal.
namespace quill::cli {

// Writes each row as the listing makes it, as a tab-separated line or as the next element of the
// JSON document's "rows" array, and keeps none: the command line's memory does not grow with the
// number of rows. The output is the same, byte for byte, as that of the whole document at once.
class RowPrinter final : public MessageListSink {
  public:
    RowPrinter(std::FILE* out, bool json, const std::string& file, const char* mode);

    std::size_t row_count() const override { return m_rows; }
    // Rows written are out of reach; a listing only clears a list that holds rows, and this one
    // starts empty.
    void remove_all_rows() override {}
    void append_row(message_row row) override;

    // Ends the document after the last row.
    void finish();

  private:
    std::FILE* m_out;
    bool m_json;
    std::string m_head;
    std::string m_line; // one line or element, kept from row to row
    std::size_t m_rows = 0;
};

// A progress bar on a terminal: redrawn only when the shown percentage changes, so the scan's
// per-position steps cost a comparison each.
class TerminalProgress final : public ProgressSink {
  public:
    explicit TerminalProgress(std::FILE* stream) : m_stream(stream) {}
    ~TerminalProgress() override { finish_line(); }

    void start(std::uint32_t maximum) override;
    void step(const char* text, std::uint64_t position) override;
    void step_run(const char* text, std::uint64_t first, std::uint64_t count,
                  std::uint64_t stride) override;
    void end() override { finish_line(); }

  private:
    void draw(const char* text);
    void finish_line();

    std::FILE* m_stream;
    std::uint32_t m_maximum = 0;
    std::uint64_t m_next_position = 0;
    int m_shown = -1;
    bool m_drawn = false;
};

} // namespace quill::cli
