#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quill {

// The recovery mode of the rows on display.
enum : int {
    RECOVERY_MODE_NONE = 0,
    RECOVERY_MODE_STANDARD = 1,
    RECOVERY_MODE_ADVANCED = 2,
    RECOVERY_MODE_RAW = 3,
};

// Row images of the message list.
enum : int {
    ROW_IMAGE_BROKEN_ENVELOPE = 0,
    ROW_IMAGE_CLOSED_ENVELOPE = 1,
    ROW_IMAGE_PAPERCLIP = 6,
};

// Texts of the Email Status column: mail the store holds, and mail it deleted or lost.
inline constexpr const char* ROW_STATUS_EXISTING = "Existing";
inline constexpr const char* ROW_STATUS_DELETED = "Deleted";

// One Raw-mode message: where it begins (its first header line) and the file offsets of the
// header lines found after its "From: ", 0 where the line was not found. Offsets are 64-bit so
// that hits beyond 4 GiB are not cut short.
struct raw_hit {
    std::uint64_t start_offset = 0; // the message's first byte
    std::uint64_t from_offset = 0;  // the "From: " that started the hit
    std::uint64_t to_offset = 0;
    std::uint64_t subject_offset = 0;
    std::uint64_t date_offset = 0;
    std::uint64_t mime_version_offset = 0;
    std::uint64_t attachment_offset = 0;
    // False for a message found by a block whose text begins as a message does, without a
    // "From: " line there: `from_offset` is then its start, and no sender is cut out at it.
    bool from_line = true;
};

// One row of the message list, as a listing makes it. The column texts are UTF-8, ready to show:
// index strings read in the mail client's code page, header texts decoded from their charsets.
struct message_row {
    std::string from;                     // column 3
    std::string subject;                  // column 4
    std::string status;                   // column 5: ROW_STATUS_EXISTING or ROW_STATUS_DELETED
    std::string date;                     // column 6
    int icon = ROW_IMAGE_CLOSED_ENVELOPE; // column 1
    bool attachment = false;              // column 2 shows the paperclip
    bool checked = true;
    // False when the row's text ends before its message does (a damaged block, a next pointer
    // that leads to no block, the end of the file); `incomplete_reason` then says why.
    bool complete = true;
    std::string incomplete_reason;
    // Standard: the message info record number; Advanced: chain number * 2 + scan group;
    // Raw: the hit's start offset (the hit itself is in `hit`).
    std::int64_t item_data = 0;
    std::optional<raw_hit> hit; // Raw rows only
};

} // namespace quill
