/*
 * Builds an RTF rendering of one message: header lines for sender, sent time, To, Cc, subject and
 * attachment names, then an empty paragraph, then the body. The body is the plain text when there
 * is any, else the HTML converted to RTF. rtf_file_bytes turns an exception during rendering into
 * a Failed error, and write_rtf_file writes those bytes to a new file at the given path.
 */
#include "export/rtf/rtf_writer.h"

#include "engine/filetime.h"
#include "export/new_file.h"
#include "export/rtf/html_to_rtf.h"
#include "export/rtf/rtf_builder.h"

#include <ctime>
#include <exception>
#include <optional>

namespace quill::rtf {

namespace {

using mapi::PropertyBag;

// An empty string counts as absent, so callers move on to their next fallback.
const std::string* non_empty(const PropertyBag& props, std::uint32_t tag) {
    const std::string* v = props.get_string(tag);
    return v && !v->empty() ? v : nullptr;
}

// "Name <address>", or whichever of the two there is.
std::string person(const std::string* name, const std::string* address) {
    // A name equal to its address is shown only once.
    if (name && address && *name != *address)
        return *name + " <" + *address + ">";
    if (name)
        return *name;
    return address ? *address : std::string();
}

std::string sender_text(const PropertyBag& p) {
    const std::string* name = non_empty(p, mapi::PR_SENT_REPRESENTING_NAME);
    if (!name)
        name = non_empty(p, mapi::PR_SENDER_NAME);
    const std::string* address = nullptr;
    // The first non-empty address in this order wins, SMTP forms before the others.
    for (std::uint32_t tag :
         {mapi::PR_SENT_REPRESENTING_SMTP_ADDRESS, mapi::PR_SENDER_SMTP_ADDRESS,
          mapi::PR_SENT_REPRESENTING_EMAIL_ADDRESS, mapi::PR_SENDER_EMAIL_ADDRESS}) {
        if (!address)
            address = non_empty(p, tag);
    }
    return person(name, address);
}

std::string recipients_text(const mapi::Message& m, std::int32_t type, std::uint32_t display_tag) {
    std::string list;
    for (const mapi::Recipient& r : m.recipients) {
        // A recipient with no type property never matches, since an empty optional differs from
        // any type.
        if (r.props.get_int32(mapi::PR_RECIPIENT_TYPE) != type)
            continue;
        const std::string* address = non_empty(r.props, mapi::PR_SMTP_ADDRESS);
        if (!address)
            address = non_empty(r.props, mapi::PR_EMAIL_ADDRESS);
        const std::string one = person(non_empty(r.props, mapi::PR_DISPLAY_NAME), address);
        if (one.empty())
            continue;
        if (!list.empty())
            list += "; ";
        list += one;
    }
    // Only when no recipient of this type gave any text is the message's own display list used.
    if (list.empty()) {
        if (const std::string* display = non_empty(m.props, display_tag))
            list = *display;
    }
    return list;
}

// "Saturday, June 4, 2005 2:00 PM" in local time; empty for a time the C library cannot show.
std::string sent_text(mapi::FileTime time) {
    const std::int64_t seconds = unix_seconds_from_filetime(time.ticks);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Times that localtime_r cannot convert, or that fall outside the years 0 to 9999, give an
    // empty string, and header_line then writes no Sent line.
    if (!localtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900)
        return {};
    static const char* const days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
    static const char* const months[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    // Hour 0 shows as 12 AM, 12 as 12 PM, 13 as 1 PM.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char minutes[3] = {static_cast<char>('0' + tm.tm_min / 10),
                       static_cast<char>('0' + tm.tm_min % 10), 0};
    return std::string(days[tm.tm_wday]) + ", " + months[tm.tm_mon] + " " +
           std::to_string(tm.tm_mday) + ", " + std::to_string(tm.tm_year + 1900) + " " +
           std::to_string(hour12) + ":" + minutes + (tm.tm_hour < 12 ? " AM" : " PM");
}

// An empty value writes no line at all.
void header_line(RtfBuilder& out, const char* label, const std::string& value) {
    if (value.empty())
        return;
    out.control("{\\b ");
    out.text(label);
    out.control("} ");
    out.text(value);
    out.control("\\par\n");
}

// Plain text as paragraphs: each line end (CR LF, LF or CR) ends one.
void append_plain_body(RtfBuilder& out, std::string_view text) {
    std::size_t start = 0;
    // Example: "a\r\nb" gives "a" \par "b" \par. "a\n" gives "a" \par and nothing more, because
    // the final pass has start == size and writes no extra \par.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            out.text(text.substr(start));
            if (start < text.size())
                out.control("\\par\n");
            return;
        }
        out.text(text.substr(start, end - start));
        out.control("\\par\n");
        // CR LF is consumed as one line end; a lone CR or LF counts as one too.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

} // namespace

std::string attachment_name(const mapi::Attachment& attachment) {
    for (std::uint32_t tag :
         {mapi::PR_ATTACH_LONG_FILENAME, mapi::PR_ATTACH_FILENAME, mapi::PR_DISPLAY_NAME}) {
        if (const std::string* name = non_empty(attachment.props, tag))
            return *name;
    }
    return {};
}

std::string message_to_rtf(const mapi::Message& m) {
    RtfBuilder out;
    out.control("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
                "{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fmodern\\fcharset0 Courier "
                "New;}}\n"
                "{\\colortbl;\\red0\\green0\\blue255;}\n"
                "\\viewkind4\\pard\\plain\\f0\\fs20\n");
    const PropertyBag& p = m.props;
    header_line(out, "From:", sender_text(p));
    std::optional<mapi::FileTime> sent = p.get_time(mapi::PR_CLIENT_SUBMIT_TIME);
    if (!sent)
        sent = p.get_time(mapi::PR_MESSAGE_DELIVERY_TIME);
    if (sent)
        header_line(out, "Sent:", sent_text(*sent));
    header_line(out, "To:", recipients_text(m, mapi::MAPI_TO, mapi::PR_DISPLAY_TO));
    header_line(out, "Cc:", recipients_text(m, mapi::MAPI_CC, mapi::PR_DISPLAY_CC));
    const std::string* subject = p.get_string(mapi::PR_SUBJECT);
    header_line(out, "Subject:", subject ? *subject : std::string());
    std::string names;
    for (const mapi::Attachment& a : m.attachments) {
        const std::string name = attachment_name(a);
        if (name.empty())
            continue;
        if (!names.empty())
            names += "; ";
        names += name;
    }
    header_line(out, "Attachments:", names);
    // An empty paragraph sets the headers apart from the body.
    out.control("\\par\n");

    // The HTML body is used only when the plain body is missing or empty; with neither, the
    // document has headers alone.
    if (const std::string* plain = p.get_string(mapi::PR_BODY); plain && !plain->empty()) {
        append_plain_body(out, *plain);
    } else if (const std::string* html = p.get_string(mapi::PR_HTML); html && !html->empty()) {
        // A missing code page is passed as 0, leaving the encoding to the HTML itself.
        append_html_body(out, *html, p.get_int32(mapi::PR_INTERNET_CPID).value_or(0));
    }
    out.control("}\n");
    return out.take();
}

Result<std::string> rtf_file_bytes(const mapi::Message& message) {
    try {
        return message_to_rtf(message);
    } catch (const std::exception& e) {
        return make_error(ErrorCode::Failed, e.what());
    }
}

Status write_rtf_file(const mapi::Message& message, const std::filesystem::path& path) {
    auto bytes = rtf_file_bytes(message);
    if (!bytes)
        return bytes.error();
    return write_new_file(path, *bytes);
}

} // namespace quill::rtf
