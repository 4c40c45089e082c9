#include "recovery/raw_text.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quill {

namespace {

bool is_printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }
bool is_line_break(std::uint8_t c) { return c == 0x0D || c == 0x0A; }
bool is_pair(std::uint8_t c, std::uint8_t n) {
    return (is_printable(c) && is_printable(n)) || (is_line_break(c) && is_line_break(n));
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

} // namespace

void RawTextFilter::feed(std::span<const std::uint8_t> chunk, std::string& out) {
    std::size_t i = 0;
    if (m_pending && !chunk.empty()) {
        if (is_pair(*m_pending, chunk[0])) {
            out.push_back(static_cast<char>(*m_pending));
            out.push_back(static_cast<char>(chunk[0]));
            i = 1;
        }
        m_pending.reset();
    }
    while (i < chunk.size()) {
        if (i + 1 == chunk.size()) {
            m_pending = chunk[i];
            break;
        }
        if (is_pair(chunk[i], chunk[i + 1])) {
            out.push_back(static_cast<char>(chunk[i]));
            out.push_back(static_cast<char>(chunk[i + 1]));
            i += 2;
        } else {
            ++i;
        }
    }
}

std::string raw_text_filter(std::span<const std::uint8_t> chunk) {
    std::string out;
    RawTextFilter filter;
    filter.feed(chunk, out);
    return out;
}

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

bool carve_raw_text(const DbxStream& source, std::uint64_t start, std::uint64_t end,
                    std::string& out) {
    if (end <= start)
        return true;
    std::vector<std::uint8_t> chunk(RAW_CHUNK_BYTES);
    RawTextFilter filter;
    for (std::uint64_t at = start; at < end; at += RAW_CHUNK_BYTES) {
        std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
        errno = 0;
        std::size_t got = source.read_at(at, chunk);
        if (got < chunk.size() && errno != 0)
            return false;
        const std::size_t region = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, chunk.size()));
        filter.feed(std::span<const std::uint8_t>(chunk.data(), region), out);
    }
    return true;
}

std::string cleaned_text(const DbxStream& source, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(source.read_at(offset, bytes));
    std::string out;
    for (std::uint8_t c : bytes) {
        if (is_printable(c))
            out.push_back(static_cast<char>(c));
    }
    return out;
}

void complete_raw_hit(MessageListSink& list, const DbxStream& source, const raw_hit& hit) {
    std::string sender =
        cleaned_text(source, hit.start_offset, bounded_length(hit.start_offset, hit.to_offset, 100, 30));
    std::size_t last_angle = sender.rfind('>');
    if (last_angle != std::string::npos)
        sender.resize(last_angle + 1);
    else
        sender.push_back('>');
    remove_all(sender, "From:");

    std::string subject;
    if (hit.subject_offset != 0) {
        subject = cleaned_text(source, hit.subject_offset,
                               bounded_length(hit.subject_offset, hit.mime_version_offset, 100, 20));
        remove_all(subject, "Subject:");
        cut_before(subject, "To:");
        cut_before(subject, "Date:");
    }

    std::string date;
    if (hit.date_offset != 0) {
        date = cleaned_text(source, hit.date_offset, 31);
        remove_all(date, "Date:");
        date.erase(0, date.find_first_not_of(" \t\r\n\v\f"));
        if (date.find(':') == std::string::npos)
            date.clear();
    }

    if (sender.find('@') == std::string::npos)
        return;
    message_row row;
    row.from = std::move(sender);
    row.subject = std::move(subject);
    row.status = "Deleted";
    row.date = std::move(date);
    row.icon = ROW_IMAGE_BROKEN_ENVELOPE;
    row.attachment = hit.attachment_offset != 0;
    row.item_data = static_cast<std::int64_t>(hit.start_offset);
    row.hit = hit;
    list.append_row(std::move(row));
}

} // namespace quill
