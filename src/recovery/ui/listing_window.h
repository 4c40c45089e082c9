#pragma once

#include "recovery/message_row.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quill {

// What a listing changes in the window, carried out on the interface thread. The main window
// implements it; WindowListingSink delivers a worker's calls to it, in order.
class ListingWindow {
  public:
    virtual ~ListingWindow() = default;

    virtual std::size_t listed_row_count() const = 0;
    virtual void remove_listed_rows() = 0;
    virtual void append_listed_rows(std::vector<message_row>&& rows) = 0;
    virtual void set_list_status_label(const QString& text) = 0;
    virtual void set_views_enabled(bool enabled) = 0;
    virtual void set_busy(bool busy) = 0;
    virtual void reset_preview() = 0;

    // The progress messages: a counted phase begins, a step (text valid only during the call;
    // null shows as "(null)"), the phase ends.
    virtual void progress_start(std::uint32_t maximum) = 0;
    virtual void progress_step(const char* text, std::uint64_t position) = 0;
    virtual void progress_end() = 0;
};

} // namespace quill
