#include "export/library/message_import.h"

#include "engine/ascii.h"
#include "engine/filetime.h"
#include "export/gmime_ptr.h"
#include "headers/charset.h"
#include "headers/header_fields.h"
#include "headers/mime_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quill::library {

namespace {

using namespace quill::mapi;

void ensure_gmime() {
    ensure_mime_library();
}

struct GFree {
    void operator()(char* text) const { g_free(text); }
};

std::string take_string(char* text) {
    std::unique_ptr<char, GFree> owned(text);
    return text ? std::string(text) : std::string();
}

// The raw values of the headers named `name` of a message or part, in their order.
std::vector<std::string> raw_headers(GMimeObject* object, const char* name) {
    std::vector<std::string> out;
    GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
    if (!headers)
        return out;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* field = header ? g_mime_header_get_name(header) : nullptr;
        if (!field || g_ascii_strcasecmp(field, name) != 0)
            continue;
        const char* raw = g_mime_header_get_raw_value(header);
        out.emplace_back(raw ? raw : "");
    }
    return out;
}

// The raw value of the first header named `name`; empty when there is none.
std::string raw_header(GMimeObject* object, const char* name) {
    std::vector<std::string> all = raw_headers(object, name);
    return all.empty() ? std::string() : std::move(all.front());
}

// Text for a PT_UNICODE property: UTF-8 as it is, any other bytes read as Windows-1252 (the
// character set of mail that declares none, in practice). Zero bytes end MAPI strings, so they
// are dropped.
std::string unicode_text(std::string_view bytes) {
    std::string text = utf8_from_undeclared(bytes);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// The bytes of a message or part as the parser read them, with the line ends of the source:
// the parser keeps each header's and each leaf's own bytes, and writes the line breaks it
// joins them with in the form `newline` names.
std::string object_bytes(GMimeObject* object, GMimeNewLineFormat newline) {
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, newline);
    g_mime_object_write_to_stream(object, options, out.get());
    g_mime_format_options_free(options);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
                 : std::string();
}

const char* charset_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
}

// The text of a text part as UTF-8, converted from its declared character set.
std::string part_text(GMimePart* part) {
    const char* charset = charset_of(GMIME_OBJECT(part));
    if (charset && *charset && GMIME_IS_TEXT_PART(part)) {
        std::string text = take_string(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
        return unicode_text(text);
    }
    return unicode_text(decoded_part_bytes(part));
}

std::string mime_type_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    std::string text = type ? take_string(g_mime_content_type_get_mime_type(type)) : std::string();
    if (text.empty())
        text = "application/octet-stream";
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return unicode_text(text);
}

// Whether a part is text of the subtype; a Content-Type of "text" without a subtype is
// text/plain (RFC 2045), which the parser reads as a type it does not know.
bool is_text_type(GMimeObject* object, const char* subtype) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type && g_mime_content_type_is_type(type, "text", subtype))
        return true;
    return g_ascii_strcasecmp(subtype, "plain") == 0 &&
           header_main_value(raw_header(object, "Content-Type")) == "text";
}

const char* extension_for(const std::string& mime_type) {
    static constexpr std::pair<const char*, const char*> KNOWN[] = {
        {"image/png", ".png"},       {"image/jpeg", ".jpg"},      {"image/gif", ".gif"},
        {"image/bmp", ".bmp"},       {"text/plain", ".txt"},      {"text/html", ".htm"},
        {"message/rfc822", ".eml"},  {"application/pdf", ".pdf"}, {"text/calendar", ".ics"},
        {"application/zip", ".zip"}, {"text/x-vcard", ".vcf"},    {"text/vcard", ".vcf"},
    };
    for (const auto& [type, extension] : KNOWN) {
        if (mime_type == type)
            return extension;
    }
    return ".dat";
}

std::string extension_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 16)
        return {};
    return name.substr(dot);
}

// Seconds since 1970 as a FILETIME, kept inside the range the type and the readers handle.
FileTime filetime_of(std::int64_t seconds) {
    constexpr std::int64_t EARLIEST = -FILETIME_UNIX_EPOCH_SECONDS; // 1601-01-01
    constexpr std::int64_t LATEST = 253402300799LL;                 // 9999-12-31 23:59:59
    return filetime_from_unix(std::clamp(seconds, EARLIEST, LATEST));
}

// The date of the topmost Received line.
std::optional<std::int64_t> received_time(GMimeObject* message) {
    const std::vector<std::string> received = raw_headers(message, "Received");
    if (received.empty())
        return std::nullopt;
    return received_date_seconds(received.front());
}

// The header block: the bytes before the first empty line (all of them when there is none).
std::string_view header_block(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            return bytes;
        std::string_view line = bytes.substr(pos, end - pos);
        if (line.empty() || line == "\r")
            return bytes.substr(0, pos);
        pos = end + 1;
    }
    return bytes;
}

std::string shown(const Mailbox& box) {
    return unicode_text(box.name.empty() ? box.address : box.name);
}

// The mailboxes of every header named `name`, decoded by the header layer.
std::vector<Mailbox> mailboxes(GMimeObject* message, const char* name) {
    std::vector<Mailbox> out;
    for (const std::string& raw : raw_headers(message, name)) {
        for (Mailbox& box : parse_mailbox_list(raw))
            out.push_back(std::move(box));
    }
    return out;
}

void set_subject(PropertyBag& props, const std::string& subject) {
    props.set_string(PR_SUBJECT, subject);
    // A prefix is one to three letters and a colon, with the space after it: "RE: ", "Fwd: ".
    std::size_t colon = subject.find(':');
    std::string prefix;
    if (colon != std::string::npos && colon >= 1 && colon <= 3 &&
        std::all_of(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](unsigned char c) { return std::isalpha(c) != 0; })) {
        std::size_t end = colon + 1;
        if (end < subject.size() && subject[end] == ' ')
            ++end;
        prefix = subject.substr(0, end);
    }
    std::string normalized = subject.substr(prefix.size());
    if (!prefix.empty())
        props.set_string(PR_SUBJECT_PREFIX, prefix);
    props.set_string(PR_NORMALIZED_SUBJECT, normalized);
    props.set_string(PR_CONVERSATION_TOPIC, normalized);
}

void set_sender(PropertyBag& props, const Mailbox& sender) {
    const std::string name = shown(sender);
    props.set_string(PR_SENDER_NAME, name);
    const std::string address = unicode_text(sender.address);
    props.set_string(PR_SENDER_EMAIL_ADDRESS, address);
    props.set_string(PR_SENDER_ADDRTYPE, "SMTP");
    props.set_string(PR_SENDER_SMTP_ADDRESS, address);
    props.set_string(PR_SENT_REPRESENTING_NAME, name);
    props.set_string(PR_SENT_REPRESENTING_EMAIL_ADDRESS, address);
    props.set_string(PR_SENT_REPRESENTING_ADDRTYPE, "SMTP");
    props.set_string(PR_SENT_REPRESENTING_SMTP_ADDRESS, address);
}

std::string add_recipients(Message& message, const std::vector<Mailbox>& boxes, std::int32_t type) {
    std::string display;
    for (const Mailbox& box : boxes) {
        Recipient row;
        row.props.set_int32(PR_RECIPIENT_TYPE, type);
        row.props.set_string(PR_DISPLAY_NAME, shown(box));
        row.props.set_string(PR_EMAIL_ADDRESS, unicode_text(box.address));
        row.props.set_string(PR_ADDRTYPE, "SMTP");
        row.props.set_string(PR_SMTP_ADDRESS, unicode_text(box.address));
        row.props.set_int32(PR_OBJECT_TYPE, 6); // a mail user
        row.props.set_int32(PR_DISPLAY_TYPE, 0);
        row.props.set_int32(PR_ROWID, static_cast<std::int32_t>(message.recipients.size()));
        message.recipients.push_back(std::move(row));
        if (!display.empty())
            display += "; ";
        display += shown(box);
    }
    return display;
}

struct PendingAttachment {
    std::string name;
    std::string mime_type;
    std::string content_id;
    std::string data;
    bool inline_part = false;
};

// What the walk over the parts collects.
struct Walk {
    bool have_plain = false;
    bool have_html = false;
    std::string plain;
    std::string html;
    std::int32_t html_codepage = 0;
    std::vector<PendingAttachment> attachments;
    GMimeNewLineFormat newline = GMIME_NEWLINE_FORMAT_UNIX; // the source's line ends
};

// The file name a part gives itself: Content-Disposition's filename, else Content-Type's name.
std::string attachment_name(GMimeObject* object) {
    if (auto name = header_parameter(raw_header(object, "Content-Disposition"), "filename");
        name && !name->empty())
        return *name;
    if (auto name = header_parameter(raw_header(object, "Content-Type"), "name"))
        return *name;
    return {};
}

void add_part_attachment(Walk& walk, GMimeObject* object, std::string data) {
    PendingAttachment a;
    a.mime_type = mime_type_of(object);
    a.name = unicode_text(attachment_name(object));
    if (a.name.empty() && GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        const std::string subject =
            inner ? decode_header_text(raw_header(GMIME_OBJECT(inner), "Subject")) : "";
        if (!subject.empty())
            a.name = unicode_text(subject) + ".eml";
    }
    if (a.name.empty())
        a.name =
            "attachment" + std::to_string(walk.attachments.size() + 1) + extension_for(a.mime_type);
    if (const char* id = g_mime_object_get_content_id(object))
        a.content_id = unicode_text(id);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    const char* kind =
        disposition ? g_mime_content_disposition_get_disposition(disposition) : nullptr;
    a.inline_part = !kind || g_ascii_strcasecmp(kind, "attachment") != 0;
    a.data = std::move(data);
    walk.attachments.push_back(std::move(a));
}

void visit_part(GMimeObject*, GMimeObject* object, gpointer data) {
    Walk& walk = *static_cast<Walk*>(data);
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        add_part_attachment(
            walk, object, inner ? object_bytes(GMIME_OBJECT(inner), walk.newline) : std::string());
        return;
    }
    if (!GMIME_IS_PART(object))
        return; // a multipart: its children are visited in turn
    GMimePart* part = GMIME_PART(object);
    const bool attachment = g_mime_part_is_attachment(part);
    if (!attachment && !walk.have_plain && is_text_type(object, "plain")) {
        walk.plain = part_text(part);
        walk.have_plain = true;
        return;
    }
    if (!attachment && !walk.have_html && is_text_type(object, "html")) {
        const char* charset = charset_of(object);
        const int codepage = charset ? codepage_of_charset(charset) : 0;
        if (codepage != 0) {
            walk.html = decoded_part_bytes(part);
            walk.html_codepage = codepage;
        } else {
            // An unknown or missing character set: the text as UTF-8 when it is that already
            // (or when the parser can convert it), else as Windows-1252.
            walk.html = charset ? part_text(part) : unicode_text(decoded_part_bytes(part));
            walk.html_codepage = 65001;
        }
        walk.have_html = true;
        return;
    }
    add_part_attachment(walk, object, decoded_part_bytes(part));
}

bool html_refers_to(const std::string& html, const std::string& content_id) {
    if (content_id.empty())
        return false;
    const std::string needle = "cid:" + content_id;
    auto it = std::search(
        html.begin(), html.end(), needle.begin(), needle.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    return it != html.end();
}

// Whether a line is a header field: a name of printable characters, then a colon.
bool is_field_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// Where the first "boundary=" (its letters in any case) at or after `from` begins; npos when
// there is none. The '=' is looked for and the name before it compared: the text is a whole
// message, and a byte-by-byte search through it was 8% of a PST export's time.
std::size_t find_boundary_key(std::string_view bytes, std::size_t from) {
    constexpr std::string_view NAME = "boundary";
    for (std::size_t sign = from + NAME.size(); sign < bytes.size(); ++sign) {
        const void* hit = std::memchr(bytes.data() + sign, '=', bytes.size() - sign);
        if (!hit)
            break;
        sign = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
        const std::string_view name = bytes.substr(sign - NAME.size(), NAME.size());
        if (std::equal(name.begin(), name.end(), NAME.begin(),
                       [](char a, char b) { return ascii_lower(a) == b; }))
            return sign - NAME.size();
    }
    return std::string_view::npos;
}

// The boundaries the message's multiparts declare.
std::vector<std::string> declared_boundaries(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Each round moves past one "boundary=", so the loop ends; a message declares few.
    while (out.size() < 64) {
        const std::size_t key = find_boundary_key(bytes, at);
        if (key == std::string_view::npos)
            break;
        const std::size_t found = key - at;
        std::size_t pos = at + found + 9;
        std::string value;
        if (pos < bytes.size() && bytes[pos] == '"') {
            const std::size_t close = bytes.find('"', pos + 1);
            if (close == std::string_view::npos)
                break;
            value = std::string(bytes.substr(pos + 1, close - pos - 1));
        } else {
            while (pos < bytes.size() && bytes[pos] > 0x20 && bytes[pos] != ';' &&
                   bytes[pos] != '"')
                value += bytes[pos++];
        }
        if (!value.empty())
            out.push_back(std::move(value));
        at = at + found + 9;
    }
    return out;
}

// The text the parser is given. A part whose header runs into its content without the empty
// line between them ("Content-Transfer-Encoding: base64" then the base64 lines) would lose its
// content in the parser: the empty line is put in, in a copy. Nullopt when nothing needs it.
std::optional<std::string> with_part_headers_closed(std::string_view bytes) {
    const std::vector<std::string> boundaries = declared_boundaries(bytes);
    if (boundaries.empty())
        return std::nullopt;
    // The places where an empty line goes in, and its form, found first: most messages need
    // none, and then nothing is copied.
    struct Insertion {
        std::size_t at;
        std::string_view line_break;
    };
    std::vector<Insertion> insertions;
    bool in_part_header = false;
    std::size_t pos = header_block(bytes).size();
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(pos, end - pos);
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
            content.remove_suffix(1);
        if (in_part_header) {
            if (content.empty()) {
                in_part_header = false;
            } else if (content.front() != ' ' && content.front() != '\t' &&
                       !is_field_line(content)) {
                insertions.push_back({pos, line.ends_with("\r\n") ? "\r\n" : "\n"});
                in_part_header = false;
            }
        }
        if (!in_part_header && content.starts_with("--")) {
            for (const std::string& boundary : boundaries) {
                if (content.substr(2).starts_with(boundary) &&
                    !content.substr(2 + boundary.size()).starts_with("--")) {
                    in_part_header = true;
                    break;
                }
            }
        }
        pos = end;
    }
    if (insertions.empty())
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + 2 * insertions.size());
    std::size_t copied = 0;
    for (const Insertion& insertion : insertions) {
        out.append(bytes.substr(copied, insertion.at - copied));
        out.append(insertion.line_break);
        copied = insertion.at;
    }
    out.append(bytes.substr(copied));
    return out;
}

GPtr<GMimeMessage> parse_message(std::string_view bytes) {
    ensure_gmime();
    const std::optional<std::string> closed = with_part_headers_closed(bytes);
    if (closed)
        bytes = *closed;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    if (!stream)
        return nullptr;
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    if (!parser)
        return nullptr;
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The bytes after the header block and the empty line that ends it; empty when there is none.
std::string_view body_after_header(std::string_view bytes) {
    const std::string_view header = header_block(bytes);
    std::string_view rest = bytes.substr(header.size());
    if (rest.starts_with("\r\n"))
        rest.remove_prefix(2);
    else if (rest.starts_with("\n"))
        rest.remove_prefix(1);
    return rest;
}

// A text the MIME parser cannot read as a message at all (no header): the whole of it as the
// plain body of a message without subject, sender or recipients.
Result<mapi::Message> text_only_message(std::string_view bytes) {
    Message message;
    PropertyBag& props = message.props;
    props.set_string(PR_MESSAGE_CLASS, "IPM.Note");
    set_subject(props, std::string());
    props.set_string(PR_DISPLAY_TO, std::string());
    props.set_string(PR_DISPLAY_CC, std::string());
    props.set_string(PR_DISPLAY_BCC, std::string());
    props.set_string(PR_BODY, unicode_text(bytes));
    props.set_bool(PR_HASATTACH, false);
    props.set_int32(PR_MESSAGE_FLAGS, MSGFLAG_READ);
    props.set_int32(PR_MESSAGE_SIZE,
                    static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
    return message;
}

} // namespace

int codepage_of_charset(std::string_view charset) {
    std::string name(charset);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<const char*, int> KNOWN[] = {
        {"utf-8", 65001},       {"utf8", 65001},         {"us-ascii", 20127},
        {"ascii", 20127},       {"iso-8859-1", 28591},   {"latin1", 28591},
        {"iso-8859-2", 28592},  {"iso-8859-3", 28593},   {"iso-8859-4", 28594},
        {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},
        {"iso-8859-8", 28598},  {"iso-8859-9", 28599},   {"iso-8859-13", 28603},
        {"iso-8859-15", 28605}, {"windows-1250", 1250},  {"windows-1251", 1251},
        {"windows-1252", 1252}, {"windows-1253", 1253},  {"windows-1254", 1254},
        {"windows-1255", 1255}, {"windows-1256", 1256},  {"windows-1257", 1257},
        {"windows-1258", 1258}, {"cp1252", 1252},        {"koi8-r", 20866},
        {"koi8-u", 21866},      {"shift_jis", 932},      {"shift-jis", 932},
        {"iso-2022-jp", 50220}, {"euc-jp", 51932},       {"gb2312", 936},
        {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},
        {"euc-kr", 51949},      {"ks_c_5601-1987", 949}, {"tis-620", 874},
        {"windows-874", 874},
    };
    for (const auto& [known, codepage] : KNOWN) {
        if (name == known)
            return codepage;
    }
    return 0;
}

Result<mapi::Message> import_internet_message(std::string_view bytes) {
    if (bytes.size() > MAX_IMPORT_BYTES)
        return Result<mapi::Message>::failure("the message is larger than the import limit",
                                              ErrorCode::TooBig);
    // An mbox envelope line ("From sender date") before the header is no part of the message.
    if (bytes.starts_with("From ")) {
        const std::size_t end = bytes.find('\n');
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    }
    GPtr<GMimeMessage> parsed = parse_message(bytes);
    if (!parsed)
        return text_only_message(bytes);
    GMimeMessage* mime = parsed.get();

    Message message;
    PropertyBag& props = message.props;
    props.set_string(PR_MESSAGE_CLASS, "IPM.Note");
    GMimeObject* top = GMIME_OBJECT(mime);
    set_subject(props, unicode_text(decode_header_text(raw_header(top, "Subject"))));

    std::vector<Mailbox> from = mailboxes(top, "From");
    if (from.empty())
        from = mailboxes(top, "Sender");
    if (!from.empty())
        set_sender(props, from.front());

    const std::string display_to = add_recipients(message, mailboxes(top, "To"), MAPI_TO);
    const std::string display_cc = add_recipients(message, mailboxes(top, "Cc"), MAPI_CC);
    const std::string display_bcc = add_recipients(message, mailboxes(top, "Bcc"), MAPI_BCC);
    props.set_string(PR_DISPLAY_TO, display_to);
    props.set_string(PR_DISPLAY_CC, display_cc);
    props.set_string(PR_DISPLAY_BCC, display_bcc);

    const std::vector<std::string> dates = raw_headers(top, "Date");
    std::optional<std::int64_t> sent;
    if (!dates.empty())
        sent = header_date_seconds(dates.front());
    const auto received = received_time(top);
    if (sent)
        props.set_time(PR_CLIENT_SUBMIT_TIME, filetime_of(*sent));
    if (received || sent)
        props.set_time(PR_MESSAGE_DELIVERY_TIME, filetime_of(received ? *received : *sent));

    if (const char* id = g_mime_message_get_message_id(mime); id && *id)
        props.set_string(PR_INTERNET_MESSAGE_ID, "<" + unicode_text(id) + ">");
    if (const char* reply = g_mime_object_get_header(GMIME_OBJECT(mime), "In-Reply-To"))
        props.set_string(PR_IN_REPLY_TO_ID, unicode_text(reply));
    if (const char* refs = g_mime_object_get_header(GMIME_OBJECT(mime), "References"))
        props.set_string(PR_INTERNET_REFERENCES, unicode_text(refs));
    props.set_string(PR_TRANSPORT_MESSAGE_HEADERS, unicode_text(header_block(bytes)));

    Walk walk;
    if (header_block(bytes).find("\r\n") != std::string_view::npos)
        walk.newline = GMIME_NEWLINE_FORMAT_DOS;
    if (GMimeObject* body = g_mime_message_get_mime_part(mime)) {
        visit_part(nullptr, body, &walk);
        if (GMIME_IS_MULTIPART(body))
            g_mime_multipart_foreach(GMIME_MULTIPART(body), visit_part, &walk);
    }
    // A body the parser could not take apart (a multipart without a usable boundary) is kept
    // whole as the plain text.
    if (!walk.have_plain && !walk.have_html && walk.attachments.empty()) {
        const std::string_view rest = body_after_header(bytes);
        if (!rest.empty()) {
            walk.plain = unicode_text(rest);
            walk.have_plain = true;
        }
    }
    if (walk.have_plain)
        props.set_string(PR_BODY, std::move(walk.plain));
    if (walk.have_html) {
        props.set_string(PR_HTML, std::move(walk.html));
        props.set_int32(PR_INTERNET_CPID, walk.html_codepage);
    }

    bool visible_attachment = false;
    const std::string* html = props.get_string(PR_HTML);
    for (PendingAttachment& pending : walk.attachments) {
        Attachment a;
        const bool hidden =
            pending.inline_part && html && html_refers_to(*html, pending.content_id);
        visible_attachment = visible_attachment || !hidden;
        const auto size =
            static_cast<std::int32_t>(std::min<std::size_t>(pending.data.size(), INT32_MAX));
        a.props.set_int32(PR_ATTACH_NUM, static_cast<std::int32_t>(message.attachments.size()));
        a.props.set_int32(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
        a.props.set_string(PR_ATTACH_LONG_FILENAME, pending.name);
        a.props.set_string(PR_ATTACH_FILENAME, pending.name);
        a.props.set_string(PR_DISPLAY_NAME, pending.name);
        a.props.set_string(PR_ATTACH_EXTENSION, extension_of(pending.name));
        a.props.set_string(PR_ATTACH_MIME_TAG, pending.mime_type);
        if (!pending.content_id.empty())
            a.props.set_string(PR_ATTACH_CONTENT_ID, pending.content_id);
        a.props.set_int32(PR_ATTACH_SIZE, size);
        a.props.set_int32(PR_RENDERING_POSITION, -1);
        if (hidden) {
            a.props.set_int32(PR_ATTACH_FLAGS, 4); // referenced by the HTML body
            a.props.set_bool(PR_ATTACHMENT_HIDDEN, true);
        }
        a.props.set_string(PR_ATTACH_DATA_BIN, std::move(pending.data));
        message.attachments.push_back(std::move(a));
    }
    props.set_bool(PR_HASATTACH, visible_attachment);
    props.set_int32(PR_MESSAGE_FLAGS, MSGFLAG_READ | (visible_attachment ? MSGFLAG_HASATTACH : 0));
    props.set_int32(PR_MESSAGE_SIZE,
                    static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
    return message;
}

Result<mapi::Message> import_internet_message_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Result<mapi::Message>::failure(std::strerror(errno), ErrorCode::Io);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Result<mapi::Message>::failure("not a regular file", ErrorCode::NotAFile);
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_IMPORT_BYTES) {
        ::close(fd);
        return Result<mapi::Message>::failure("the message is larger than the import limit",
                                              ErrorCode::TooBig);
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return Result<mapi::Message>::failure(std::strerror(error), ErrorCode::Io);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return import_internet_message(bytes);
}

} // namespace quill::library
