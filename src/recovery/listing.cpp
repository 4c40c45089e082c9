/*
 * Runs one listing on the loading thread: run_listing picks the listing for the mode, and only the
 * Raw listing gets the preamble and the busy-cursor reset here. After any mode, even an unknown
 * one that lists nothing, the shared running flag is cleared and the status label shows the row
 * count.
 */
#include "recovery/listing.h"

#include "recovery/listing_internal.h"

#include <cstring>

namespace quill {

void listing_preamble(ListingContext& context, const std::filesystem::path& path) {
    context.list.set_busy(true);
    std::string label(1, ' ');
    label += path.string();
    context.list.set_status_label(label);
    if (context.list.row_count() > 0)
        context.list.remove_all_rows();
    context.list.reset_preview();
}

bool has_attachment_marker(const std::string& text) {
    // strstr stops at the first zero byte, so a marker after an embedded NUL is not found.
    return std::strstr(text.c_str(), ATTACHMENT_MARKER) != nullptr;
}

std::string listing_summary(std::size_t row_count, const std::filesystem::path& path) {
    return " Total " + std::to_string(row_count) +
           " items found. Please select the email to see the preview (" + path.string() + ")...";
}

std::size_t run_listing(ListingContext& context, int mode, const std::filesystem::path& path) {
    switch (mode) {
    case RECOVERY_MODE_STANDARD:
        standard_listing(context, path);
        break;
    case RECOVERY_MODE_ADVANCED:
        advanced_listing(context, path);
        break;
    case RECOVERY_MODE_RAW:
        listing_preamble(context, path);
        raw_listing(context, path);
        context.list.set_busy(false);
        break;
    default:
        break;
    }
    // The flag is cleared before the rows are counted, and this happens on every mode path.
    context.running.store(false);
    std::size_t rows = context.list.row_count();
    context.list.set_status_label(listing_summary(rows, path));
    return rows;
}

} // namespace quill
