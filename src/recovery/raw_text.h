#pragma once

#include "recovery/message_list_sink.h"
#include "recovery/message_row.h"
#include "recovery/raw_carve.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quill {

// Raw messages are read from the file in chunks of this many bytes.
inline constexpr std::size_t RAW_CHUNK_BYTES = 24288;
// The most that is cut out for the last Raw row of a list.
inline constexpr std::uint64_t RAW_LAST_ROW_CAP_BYTES = 0x500000;
inline constexpr std::uint64_t RAW_NO_BYTE_LIMIT = std::numeric_limits<std::uint64_t>::max();

// The end of a Raw row's region: the next row's start, or for the last row (no next start) the
// file length capped at RAW_LAST_ROW_CAP_BYTES beyond the start. A next row that starts before
// this one leaves the region running to the end of the file. Never beyond the end of the file.
std::uint64_t raw_region_end(std::uint64_t start, std::optional<std::uint64_t> next_start,
                             std::uint64_t file_length);

// Bytes of `source` at [offset, offset + count) with only printable ASCII kept.
std::string cleaned_text(RawByteSource& source, std::uint64_t offset, std::size_t count);

// The header of the message that begins at `start` (up to its blank line, at most
// RAW_HEADER_LIMIT bytes), carved as the writers carve it; the carve stops at `stop_at`.
std::string carve_raw_header(RawByteSource& source, std::uint64_t start, std::uint64_t stop_at);

// Makes the row of a completed hit: From, Subject and Date of the message's own carved header,
// parsed and decoded as Advanced rows are, each falling back to the text cut out at the scan's
// offsets when the header yields none (the sender only for a hit of a "From: " line). The row
// is appended to `list` when the message begins in a recognised block, or else when its sender
// holds an "@". `stop_at` is where the next row's message starts (or the end of the file). The row
// is "Existing" when the message begins in an ordinary block at its own offset (the store's live
// form) and "Deleted" otherwise; `run_cut`, the damage where its run of blocks ends before the
// message does, marks it incomplete.
void complete_raw_hit(MessageListSink& list, RawByteSource& source, const raw_hit& hit,
                      std::uint64_t stop_at,
                      const std::optional<dbx_damage>& run_cut = std::nullopt);

} // namespace quill
