#pragma once

#include "recovery/message_row.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quill {

// What a listing does to the message list and the views around it. The window's list, the
// command line and the tests implement it. Calls come from the listing's thread, in order.
class MessageListSink {
  public:
    virtual ~MessageListSink() = default;

    virtual std::size_t row_count() const = 0;
    virtual void remove_all_rows() = 0;
    virtual void append_row(message_row row) = 0;

    // The one-line label above the list.
    virtual void set_status_label(const std::string& text) { (void)text; }
    // The list and the folder tree are disabled while a listing fills the list.
    virtual void set_views_enabled(bool enabled) { (void)enabled; }
    // Busy cursor from the preamble to the end of the listing.
    virtual void set_busy(bool busy) { (void)busy; }
    // The preview shows its placeholder again.
    virtual void reset_preview() {}
};

// A message list that keeps every row a listing makes, in order, and nothing else: the list of
// the tests, the benchmarks and whatever reads a listing's rows afterwards.
class CollectingList : public MessageListSink {
  public:
    std::size_t row_count() const override { return rows.size(); }
    void remove_all_rows() override { rows.clear(); }
    void append_row(message_row row) override { rows.push_back(std::move(row)); }

    std::vector<message_row> rows;
};

} // namespace quill
