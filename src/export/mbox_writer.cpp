/*
 * The checked rows are written into one mbox mailbox. Each message starts with a "From " envelope
 * line built from its header. The sender comes from Return-Path, then From, and the time from the
 * text after the last ';' of Received, then Date, then a fallback. The message text follows,
 * escaped so that any line made of optional '>' characters and then "From " gains one more '>'. A
 * blank line ends each message. Text comes from row_message_text in indexed mode, or is carved
 * from the DBX file in raw mode. Output goes through MboxFile into a partial file: each whole
 * message is committed, and a failed one is truncated back out. The partial file is published
 * under a numbered name only when it is worth keeping.
 */
#include "export/mbox_writer.h"

#include "engine/ascii.h"
#include "engine/fd_write.h"
#include "engine/filetime.h"
#include "export/output_folder.h"
#include "export/row_visit.h"
#include "export/safe_name.h"
#include "headers/header_fields.h"
#include "recovery/raw_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace quill {

namespace {

// FROM_SPACE is both the prefix of each envelope line and the pattern that the escaper looks for
// at line starts.
constexpr std::string_view FROM_SPACE = "From ";
constexpr std::string_view NO_SENDER = "MAILER-DAEMON";
// flush_if_full writes the buffer once it reaches this size. A whole escaped piece is appended
// before that check, so the buffer can grow past this size.
constexpr std::size_t OUTPUT_BUFFER_BYTES = 64 * 1024;

// The first value of each field the envelope needs, unfolded, from the header in `head`.
struct EnvelopeFields {
    // Each field stays empty until its first occurrence in the header. Later copies, such as the
    // second Received line, are ignored.
    std::optional<std::string> return_path;
    std::optional<std::string> from;
    std::optional<std::string> received;
    std::optional<std::string> date;
};

// The header is walked one line at a time, and a trailing '\r' is cut off each line. The value
// keeps everything after the colon, including the leading blank. For example, "From: A\r\n
// <a@b>\r\n" gives " A <a@b>".
EnvelopeFields envelope_fields(std::string_view head) {
    EnvelopeFields fields;
    // current points at the field that continuation lines extend. It is reset at every new field
    // line, so a folded line of a skipped or repeated field is never appended to a field that was
    // already taken.
    std::optional<std::string>* current = nullptr;
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find('\n', at);
        std::string_view line =
            head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? head.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break; // the blank line that ends the header
        if (line[0] == ' ' || line[0] == '\t') {
            if (current && *current)
                **current += line;
            continue;
        }
        current = nullptr;
        const std::size_t colon = line.find(':');
        // A line that is neither a continuation nor has a colon ends the scan, just as a blank
        // line does.
        if (colon == std::string_view::npos)
            break;
        const std::string_view name = line.substr(0, colon);
        std::optional<std::string>* field = nullptr;
        if (equals_ignoring_case(name, "Return-Path"))
            field = &fields.return_path;
        else if (equals_ignoring_case(name, "From"))
            field = &fields.from;
        else if (equals_ignoring_case(name, "Received"))
            field = &fields.received;
        else if (equals_ignoring_case(name, "Date"))
            field = &fields.date;
        if (field && !*field) {
            *field = std::string(line.substr(colon + 1));
            current = field;
        }
    }
    return fields;
}

// The address of a Return-Path or From value: inside its last angle brackets, else the first
// word with an "@". Only printable characters without blanks stay, so the envelope line keeps
// its three fields.
std::string envelope_address(std::string_view value) {
    std::string_view address;
    // rfind takes the last '<'. So "A <x> <y@z>" gives "y@z", and a '<' with no '>' after it takes
    // the rest of the value.
    const std::size_t open = value.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = value.find('>', open);
        address = value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                         : close - open - 1);
    } else {
        std::size_t at = value.find('@');
        if (at == std::string_view::npos)
            return {};
        std::size_t begin = value.find_last_of(" \t,", at);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        std::size_t end = value.find_first_of(" \t,", at);
        address = value.substr(begin, end == std::string_view::npos ? std::string_view::npos
                                                                    : end - begin);
    }
    std::string out;
    // Control characters, spaces and bytes of 0x80 or above are all dropped, whether char is
    // signed or unsigned.
    for (char c : address) {
        if (c > 0x20 && c < 0x7F)
            out.push_back(c);
    }
    return out;
}

// The text is copied into a std::string so that parse_date_time gets one contiguous range of
// chars. Any result other than HEADER_STEP_OK gives nullopt, so the caller moves on to its next
// time source.
std::optional<std::int64_t> parsed_time(std::string_view text) {
    const std::string value(text);
    const char* cursor = value.c_str();
    calendar_fields calendar;
    int zone = 0;
    if (parse_date_time(cursor, value.c_str() + value.size(), calendar, zone) != HEADER_STEP_OK)
        return std::nullopt;
    return make_time(calendar, zone);
}

// Formats the time in the layout of asctime, with the day padded by a space. For example, 0 gives
// "Thu Jan  1 00:00:00 1970". A time that gmtime_r cannot convert, or whose year falls outside 1
// to 9999, is written as 0 instead.
std::string asctime_text(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (!gmtime_r(&t, &utc) || utc.tm_year + 1900 < 1 || utc.tm_year + 1900 > 9999) {
        t = 0;
        gmtime_r(&t, &utc);
    }
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3s %.3s %2d %.2d:%.2d:%.2d %d",
                  WEEKDAYS[utc.tm_wday % 7], MONTHS[utc.tm_mon % 12], utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec, utc.tm_year + 1900);
    return buffer;
}

// Writes to the mbox file through one buffer and remembers where the last whole message ended,
// so that a message that fails part way can be taken back out.
class MboxFile {
  public:
    // MboxFile only writes to the descriptor; it has no destructor, so closing the descriptor is
    // left to the caller.
    explicit MboxFile(int fd) : m_fd(fd) { m_buffer.reserve(OUTPUT_BUFFER_BYTES); }

    std::string& buffer() { return m_buffer; }
    bool flush_if_full() { return m_buffer.size() < OUTPUT_BUFFER_BYTES || flush(); }
    // m_ok is sticky: after a failed write, the short-circuit skips write_all, but the buffer is
    // still counted in m_written and cleared. Only the first error is recorded, as EIO when errno
    // is 0.
    bool flush() {
        if (!m_buffer.empty()) {
            m_ok = m_ok && write_all(m_fd, m_buffer);
            m_written += m_buffer.size();
            m_buffer.clear();
        }
        if (!m_ok && m_errno == 0)
            m_errno = errno == 0 ? EIO : errno;
        return m_ok;
    }
    // The message written since the last commit is whole.
    bool commit() {
        // m_committed moves forward only after the buffer has reached the descriptor without
        // error.
        if (!flush())
            return false;
        m_committed = m_written;
        return true;
    }
    // Takes the message written since the last commit back out.
    void roll_back() {
        // The buffered tail is simply dropped. Bytes that already reached the file are cut off
        // with ftruncate, and the seek puts the write position back, so the next message does not
        // leave a hole. For example, committed 1000 and written 1500 go back to 1000. ok turns
        // true only when written equals committed again, so a failed truncate ends the export.
        m_buffer.clear();
        if (m_written != m_committed && ::ftruncate(m_fd, static_cast<off_t>(m_committed)) == 0 &&
            ::lseek(m_fd, static_cast<off_t>(m_committed), SEEK_SET) >= 0)
            m_written = m_committed;
        m_ok = m_written == m_committed;
    }
    bool ok() const { return m_ok; }
    int error_number() const { return m_errno; }

  private:
    int m_fd;
    std::string m_buffer;
    // m_written counts the bytes handed to the descriptor. m_committed counts the bytes up to the
    // end of the last whole message.
    std::uint64_t m_written = 0;
    std::uint64_t m_committed = 0;
    bool m_ok = true;
    int m_errno = 0;
};

// The caller rolls back on Skipped and ReadFailed and goes on to the next row. WriteFailed stops
// the export.
enum class MessageResult { Written, Skipped, ReadFailed, WriteFailed };

// Escapes `bytes` into the file, flushing as the buffer fills.
bool write_escaped(MboxFile& file, MboxEscaper& escaper, std::string_view bytes) {
    escaper.feed(bytes, file.buffer());
    return file.flush_if_full();
}

// finish releases any held prefix first. If the text does not end in '\n', one is added; then a
// blank line follows. For example, "bye" ends as "bye\n\n".
bool end_message(MboxFile& file, MboxEscaper& escaper) {
    escaper.finish(file.buffer());
    if (!escaper.at_line_start())
        file.buffer() += '\n';
    file.buffer() += '\n';
    return file.commit();
}

// In standard mode, the store's date for an item in range becomes the fallback time. A FILETIME
// before the Unix epoch leaves the fallback at 0. envelope_fields stops at the blank line, so only
// the header part of the text is read.
MessageResult write_indexed_message(const ExportState& state, const RowSource& rows,
                                    std::size_t row, MboxFile& file) {
    const std::int64_t item = rows.row_item_data(row);
    auto text = row_message_text(state, item);
    if (!text)
        return MessageResult::Skipped;
    std::int64_t fallback = 0;
    if (state.recovery_mode == RECOVERY_MODE_STANDARD && state.current_store && item >= 0 &&
        static_cast<std::size_t>(item) < state.current_store->info.size()) {
        const std::uint64_t filetime =
            state.current_store->info[static_cast<std::size_t>(item)].date_time;
        if (filetime >= FILETIME_UNIX_EPOCH)
            fallback = unix_seconds_from_filetime(filetime);
    }
    file.buffer() += mbox_from_line(*text, fallback);
    MboxEscaper escaper;
    if (!write_escaped(file, escaper, *text) || !end_message(file, escaper))
        return MessageResult::WriteFailed;
    return MessageResult::Written;
}

// The DBX file is opened again for each row, and its size bounds the carved region. reason is
// filled only for ReadFailed. The envelope uses a fallback time of 0.
MessageResult write_raw_message(const RowSource& rows, std::size_t row,
                                const std::filesystem::path& dbx_path, MboxFile& file,
                                std::string& reason) {
    std::error_code ec;
    const std::uint64_t length = std::filesystem::file_size(dbx_path, ec);
    DbxStream source;
    if (ec || !source.open(dbx_path)) {
        reason = ec ? ec.message() : std::strerror(errno);
        return MessageResult::ReadFailed;
    }
    const auto region = raw_row_region(rows, row, length);
    if (!region)
        return MessageResult::Skipped;
    CachedFileSource bytes(source, length);
    file.buffer() += mbox_from_line(carve_raw_header(bytes, region->start, region->end), 0);
    MboxEscaper escaper;
    bool written = true;
    // The callback returns false to stop carving once a write fails. written is checked before
    // read, so a write failure takes precedence over a read failure.
    const bool read = raw_carve(
        bytes, region->start, region->end, region->max_bytes,
        [&](std::span<const std::uint8_t> piece) {
            written = write_escaped(
                file, escaper,
                std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
            return written;
        });
    if (!written)
        return MessageResult::WriteFailed;
    if (!read) {
        reason = "the store could not be read";
        return MessageResult::ReadFailed;
    }
    return end_message(file, escaper) ? MessageResult::Written : MessageResult::WriteFailed;
}

} // namespace

// The held bytes and the state last across calls, so "From " split between two pieces is still
// caught. For example, the line ">>From x" holds ">>" and then "From ", and writes ">>>From x".
// The line "Frog" holds "Fro", and on 'g' writes "Frog" unchanged.
void MboxEscaper::feed(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        switch (m_state) {
        case State::Rest: {
            // The rest of a line goes over at once.
            const std::size_t end = bytes.find('\n', i);
            if (end == std::string_view::npos) {
                out.append(bytes.substr(i));
                return;
            }
            out.append(bytes.substr(i, end + 1 - i));
            i = end + 1;
            m_state = State::LineStart;
            continue;
        }
        case State::LineStart:
        case State::Quotes:
            // A '>' is held only at a line start or after other '>' characters, so "F>From" is
            // never escaped.
            if (c == '>') {
                m_held.push_back(c);
                m_state = State::Quotes;
                ++i;
                continue;
            }
            if (c == FROM_SPACE[0]) {
                m_held.push_back(c);
                m_matched = 1;
                m_state = State::Matching;
                ++i;
                continue;
            }
            break;
        case State::Matching:
            // A mismatch falls through to the code below, which releases the held bytes.
            if (c == FROM_SPACE[m_matched]) {
                m_held.push_back(c);
                ++i;
                if (++m_matched == FROM_SPACE.size()) {
                    out.push_back('>');
                    out += m_held;
                    m_held.clear();
                    m_state = State::Rest;
                }
                continue;
            }
            break;
        }
        // Not (or no longer) a line to escape: what was held goes out unchanged, then c.
        out += m_held;
        m_held.clear();
        out.push_back(c);
        ++i;
        // Only a '\n' brings the next byte back to a line start.
        m_state = c == '\n' ? State::LineStart : State::Rest;
    }
}

// A message that ends part way through a match, such as "Fro", has its held bytes written. The
// state becomes Rest, so end_message adds the missing newline.
void MboxEscaper::finish(std::string& out) {
    out += m_held;
    if (!m_held.empty())
        m_state = State::Rest;
    m_held.clear();
}

std::string mbox_from_line(std::string_view head, std::int64_t fallback_time) {
    const EnvelopeFields fields = envelope_fields(head);
    std::string sender;
    if (fields.return_path)
        sender = envelope_address(*fields.return_path);
    if (sender.empty() && fields.from)
        sender = envelope_address(*fields.from);
    if (sender.empty())
        sender = NO_SENDER;

    std::optional<std::int64_t> time;
    if (fields.received) {
        const std::size_t semicolon = fields.received->rfind(';');
        if (semicolon != std::string::npos)
            time = parsed_time(std::string_view(*fields.received).substr(semicolon + 1));
    }
    if (!time && fields.date)
        time = parsed_time(*fields.date);
    return std::string(FROM_SPACE) + sender + " " + asctime_text(time.value_or(fallback_time)) +
           "\n";
}

// The name is the DBX stem plus the mbox extension, passed through make_safe_file_name with its
// fallback, and then numbered by n.
std::filesystem::path mbox_file_path(const std::filesystem::path& folder,
                                     const std::filesystem::path& dbx_path, unsigned n) {
    std::string stem = dbx_path.stem().string();
    const std::string name =
        make_safe_file_name(stem + std::string(MBOX_EXTENSION), "Recovered.mbox");
    return folder / numbered_file_name(name, n);
}

ExportResult export_mbox(ExportState& state, const RowSource& rows,
                         const std::filesystem::path& output_folder,
                         const std::filesystem::path& dbx_path, std::size_t row_count) {
    // The callback returns only the file name for number n, not the full path.
    return export_mbox_named(state, rows, output_folder, dbx_path, row_count, [&](std::uint64_t n) {
        return mbox_file_path(output_folder, dbx_path, static_cast<unsigned>(n))
            .filename()
            .string();
    });
}

ExportResult export_mbox_named(ExportState& state, const RowSource& rows,
                               const std::filesystem::path& output_folder,
                               const std::filesystem::path& dbx_path, std::size_t row_count,
                               const NumberedName& names) {
    // row_count is clamped to the rows the source actually has, so no row past its end is visited.
    row_count = std::min(row_count, rows.row_count());
    ExportResult result = begin_export_result(rows, row_count, output_folder);

    // The mailbox is written under a partial name and put under its own name at the end: a run
    // that is killed never leaves a mailbox that ends half-way through a message.
    auto opened = OutputFolder::open(output_folder, false);
    // When the folder cannot be opened, its error is kept and the code below gives up. The
    // partial-file error message is set only when the folder did open.
    if (!opened)
        result.error = opened.error().detail;
    const std::unique_ptr<OutputFolder> folder = opened ? std::move(*opened) : nullptr;
    auto partial = folder ? PartialFile::create(folder->fd()) : nullptr;
    if (!partial) {
        if (folder)
            result.error =
                "cannot create a file in " + output_folder.string() + ": " + std::strerror(errno);
        result.completed = false;
        return result;
    }
    ProgressOrNull progress(state.progress);
    progress->start(static_cast<std::uint32_t>(row_count));
    MboxFile file(partial->fd());
    std::vector<std::size_t> written_rows;
    visit_checked_rows(rows, row_count, state.running, result, [&](std::size_t row) {
        progress->step(MBOX_SAVE_STEP_TEXT, row);
        const std::string subject = rows.row_subject(row);
        if (!subject.empty())
            progress->step(subject.c_str(), row);
        std::string reason;
        // Raw mode carves the message from the DBX file. Every other mode uses the indexed message
        // text.
        const MessageResult written = state.recovery_mode == RECOVERY_MODE_RAW
                                          ? write_raw_message(rows, row, dbx_path, file, reason)
                                          : write_indexed_message(state, rows, row, file);
        if (written == MessageResult::Written) {
            result.add_written();
            written_rows.push_back(row);
            return RowVisit::Next;
        }
        // Every outcome except Written removes this row's bytes before the result is recorded.
        file.roll_back();
        if (written == MessageResult::Skipped) {
            result.add_problem(row, RowOutcome::Skipped, "no message text");
        } else if (written == MessageResult::ReadFailed) {
            result.add_problem(row, RowOutcome::Failed, reason);
        } else {
            // The file cannot take more: the messages before stay, whole; this row and the
            // rows after it are not written, and each is counted so.
            const std::string why = std::strerror(file.error_number());
            // Every checked row from this one to the end is recorded as Failed, this row included.
            for (std::size_t left = row; left < row_count; ++left) {
                if (rows.row_checked(left))
                    result.add_problem(left, RowOutcome::Failed, why);
            }
            result.completed = false;
            result.error = "cannot write the mailbox: " + why;
            return RowVisit::GiveUp;
        }
        // ok is false here only when roll_back could not cut the file back to the last commit.
        if (!file.ok()) {
            result.completed = false;
            result.error = "cannot take a failed message back out of the mailbox";
            return RowVisit::GiveUp;
        }
        return RowVisit::Next;
    });
    // Only a mailbox of whole messages takes its name; one that holds none is not worth one
    // unless the export ran whole.
    if (file.ok() && (result.completed || result.written > 0)) {
        // On success, output names the published file. A publish failure turns a complete run into
        // an incomplete one with an error. An incomplete run keeps its earlier error.
        const auto name = partial->publish(names, 1);
        if (name) {
            result.output = output_folder / *name;
        } else if (result.completed) {
            result.completed = false;
            result.error = "cannot put the mailbox in place: " + name.error().detail;
        }
    }
    // output still equals the folder when publish did not run or failed. In that case each row
    // counted as written is moved to Failed, and written goes back to 0.
    if (result.output == output_folder && result.written > 0) {
        // The mailbox did not reach its name and is gone: no row of it was written.
        for (std::size_t done : written_rows)
            result.add_problem(done, RowOutcome::Failed, "the mailbox could not be kept");
        result.written = 0;
    }
    // progress is ended on every path that reaches this point, after it was started.
    progress->end();
    return result;
}

} // namespace quill
