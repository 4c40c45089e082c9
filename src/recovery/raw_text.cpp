#include "recovery/raw_text.h"

#include "headers/charset.h"
#include "headers/header_fields.h"
#include "recovery/text_display.h"

#include <algorithm>
#include <vector>

namespace quill {

namespace {

bool is_printable(std::uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Removes every occurrence of `word`, left to right, in one pass.
void remove_all(std::string& text, std::string_view word) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(word, from)) != std::string::npos; from = at + word.size())
        out.append(text, from, at - from);
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

void cut_before(std::string& text, std::string_view word) {
    std::size_t at = text.find(word);
    if (at != std::string::npos)
        text.resize(at);
}

std::size_t bounded_length(std::uint64_t from, std::uint64_t to, std::size_t cap,
                           std::size_t fallback) {
    if (to > from)
        return static_cast<std::size_t>(std::min<std::uint64_t>(to - from, cap));
    return fallback;
}

// The texts the scan cuts out at the hit's offsets, each for a header that yields none of its
// own; each is cut only when it is asked for.
std::string cut_sender(RawByteSource& source, const raw_hit& hit) {
    std::string sender = cleaned_text(source, hit.from_offset,
                                      bounded_length(hit.from_offset, hit.to_offset, 100, 30));
    std::size_t last_angle = sender.rfind('>');
    if (last_angle != std::string::npos)
        sender.resize(last_angle + 1);
    else
        sender.push_back('>');
    remove_all(sender, "From:");
    return sender;
}

std::string cut_subject(RawByteSource& source, const raw_hit& hit) {
    if (hit.subject_offset == 0)
        return {};
    std::string subject =
        cleaned_text(source, hit.subject_offset,
                     bounded_length(hit.subject_offset, hit.mime_version_offset, 100, 20));
    remove_all(subject, "Subject:");
    cut_before(subject, "To:");
    cut_before(subject, "Date:");
    return subject;
}

std::string cut_date(RawByteSource& source, const raw_hit& hit) {
    if (hit.date_offset == 0)
        return {};
    std::string date = cleaned_text(source, hit.date_offset, 31);
    remove_all(date, "Date:");
    date.erase(0, date.find_first_not_of(" \t\r\n\v\f"));
    if (date.find(':') == std::string::npos)
        date.clear();
    return date;
}

// Position just after the blank line that ends a header, or npos.
std::size_t header_end(std::string_view text) {
    const std::size_t lf = text.find("\n\n");
    const std::size_t crlf = text.find("\n\r\n");
    if (lf == std::string::npos && crlf == std::string::npos)
        return std::string::npos;
    if (crlf == std::string::npos || (lf != std::string::npos && lf < crlf))
        return lf + 2;
    return crlf + 3;
}

// The recognised block in whose text `start` lies, if any.
std::optional<RawBlock> text_block(RawByteSource& source, std::uint64_t start) {
    std::optional<RawBlock> block = raw_block_containing(source, start);
    if (block && (start < block->text_begin || start >= block->text_end))
        block.reset();
    return block;
}

} // namespace

std::uint64_t raw_region_end(std::uint64_t start, std::optional<std::uint64_t> next_start,
                             std::uint64_t file_length) {
    if (next_start && *next_start >= start)
        return std::min(*next_start, std::max(file_length, start));
    if (next_start)
        return std::max(file_length, start);
    if (file_length <= start)
        return start;
    return file_length - start <= RAW_LAST_ROW_CAP_BYTES ? file_length
                                                         : start + RAW_LAST_ROW_CAP_BYTES;
}

std::string cleaned_text(RawByteSource& source, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(source.read(offset, bytes));
    std::string out;
    for (std::uint8_t c : bytes) {
        if (is_printable(c))
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string carve_raw_header(RawByteSource& source, std::uint64_t start, std::uint64_t stop_at) {
    std::string header;
    raw_carve(source, start, stop_at, RAW_HEADER_LIMIT, [&](std::span<const std::uint8_t> piece) {
        // Looking back three bytes finds a blank line split between two pieces.
        const std::size_t from = header.size() >= 3 ? header.size() - 3 : 0;
        header.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        const std::size_t end = header_end(std::string_view(header).substr(from));
        if (end == std::string::npos)
            return true;
        header.resize(from + end);
        return false;
    });
    return header;
}

void complete_raw_hit(MessageListSink& list, RawByteSource& source, const raw_hit& hit,
                      std::uint64_t stop_at, const std::optional<dbx_damage>& run_cut) {
    const std::string header = carve_raw_header(source, hit.start_offset, stop_at);
    const header_fields fields = parse_header_fields(header.c_str(), HeaderTextForm::Utf8);

    // A message in a recognised block is mail whatever its header holds; bare text is taken
    // for a message only where its sender has an "@".
    const std::optional<RawBlock> block = text_block(source, hit.start_offset);
    std::string sender = fields.from.value_or(std::string());
    if (sender.empty() && hit.from_line)
        sender = cut_sender(source, hit);
    if (!block && sender.find('@') == std::string::npos)
        return;
    std::string subject = fields.subject.value_or(std::string());
    if (subject.empty())
        subject = cut_subject(source, hit);
    std::string date = fields.date != 0 ? ctime_text(fields.date) : cut_date(source, hit);

    message_row row;
    row.from = std::move(sender);
    row.subject = std::move(subject);
    // Blocks of the store's live form hold stored mail; fragments of deleted mail, compaction
    // residue and bare text do not.
    const bool live = block && !block->fragment && block->shift() == 0;
    row.status = live ? ROW_STATUS_EXISTING : ROW_STATUS_DELETED;
    row.date = std::move(date);
    row.icon = live ? ROW_IMAGE_CLOSED_ENVELOPE : ROW_IMAGE_BROKEN_ENVELOPE;
    if (run_cut) {
        row.complete = false;
        row.incomplete_reason = dbx_damage_reason(*run_cut);
    }
    row.attachment = hit.attachment_offset != 0;
    row.item_data = static_cast<std::int64_t>(hit.start_offset);
    row.hit = hit;
    list.append_row(std::move(row));
}

} // namespace quill
