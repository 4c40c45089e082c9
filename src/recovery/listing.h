#pragma once

#include "engine/dbx_file.h"
#include "engine/progress_sink.h"
#include "recovery/message_list_sink.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

namespace quill {

// Everything a listing works with. `running` is the shared cancel flag: true while the listing may
// go on; another thread clears it to cancel. The listing reads it afresh at every check and
// clears it when it ends.
struct ListingContext {
    std::atomic<bool>& running;
    MessageListSink& list;
    ProgressSink* progress = nullptr; // null: no progress reported
    DbxFilePtr& current_store;        // replaced by the Standard and Advanced listings
    // Where the store reader's warnings and scan line go. The store a listing opens keeps
    // writing its warnings there for as long as it is open (a later read of a damaged message
    // warns again), so the streams must outlive the store, not just the listing.
    dbx_console console{};
};

inline constexpr const char* RAW_LISTING_STEP_TEXT =
    "Please wait while program is recovering deleted emails....";
inline constexpr const char* ATTACHMENT_MARKER = "Content-Disposition: attachment";
// The Raw listing reads the file in windows of this many bytes.
inline constexpr std::size_t RAW_WINDOW_BYTES = 41877504;

// Busy cursor, " " + path in the status label, rows removed, preview reset.
void listing_preamble(ListingContext& context, const std::filesystem::path& path);

void standard_listing(ListingContext& context, const std::filesystem::path& path);
void advanced_listing(ListingContext& context, const std::filesystem::path& path);
void raw_listing(ListingContext& context, const std::filesystem::path& path);

// The loading worker's body: runs the listing of `mode`, clears `running` and writes the summary
// into the status label. Returns the number of rows listed.
std::size_t run_listing(ListingContext& context, int mode, const std::filesystem::path& path);

// " Total %d items found. Please select the email to see the preview (<path>)..."
std::string listing_summary(std::size_t row_count, const std::filesystem::path& path);

// True when the zero-terminated part of `text` contains the attachment marker.
bool has_attachment_marker(const std::string& text);

} // namespace quill
