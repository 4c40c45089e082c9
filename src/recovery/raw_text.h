#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/dbx_stream.h"
#include "recovery/message_list_sink.h"
#include "recovery/message_row.h"

namespace quill {

// Raw messages are cut out of the file and filtered in chunks of this many bytes.
inline constexpr std::size_t RAW_CHUNK_BYTES = 24288;
// The most that is cut out for the last Raw row of a list.
inline constexpr std::uint64_t RAW_LAST_ROW_CAP_BYTES = 0x500000;

// The pair filter of Raw text: keeps two bytes when both are printable ASCII (0x20-0x7E) or both
// are line breaks (CR, LF), and otherwise drops one byte and looks again.
//
// Chunks are filtered as one continuous stream: the partner of a chunk's last byte is the first
// byte of the next chunk, so a chunk boundary never drops a character that the whole text would
// keep. The byte left over after the last chunk has no partner and is dropped.
class RawTextFilter {
public:
    void feed(std::span<const std::uint8_t> chunk, std::string& out);

private:
    std::optional<std::uint8_t> m_pending;
};

// Filters one chunk on its own (its last byte has no partner).
std::string raw_text_filter(std::span<const std::uint8_t> chunk);

// The end of a Raw row's region: the next row's start, or for the last row (no next start) the
// file length capped at RAW_LAST_ROW_CAP_BYTES beyond the start. A next row that starts before
// this one leaves the region running to the end of the file. Never beyond the end of the file.
std::uint64_t raw_region_end(std::uint64_t start, std::optional<std::uint64_t> next_start,
                             std::uint64_t file_length);

// Cuts [start, end) out of `source` chunk by chunk, filters it and appends the kept bytes to
// `out`. Only bytes of the region are filtered: the tail of the last chunk, which belongs to the
// next message, never reaches the output. Returns false on a read error.
bool carve_raw_text(const DbxStream& source, std::uint64_t start, std::uint64_t end,
                    std::string& out);

// Bytes of `source` at [offset, offset + count) with only printable ASCII kept.
std::string cleaned_text(const DbxStream& source, std::uint64_t offset, std::size_t count);

// Cuts the sender, subject and date of a completed hit out of the file and appends its row to
// `list` when the sender holds an "@".
void complete_raw_hit(MessageListSink& list, const DbxStream& source, const raw_hit& hit);

} // namespace quill
