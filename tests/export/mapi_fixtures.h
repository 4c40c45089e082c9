/*
 * Builds MAPI messages in memory from plain descriptions, for the writer tests to consume.
 * message_table lists the cases as MessageSpec values. build_message turns one case into a
 * mapi::Message: it fills the property bag, then adds one Recipient row per recipient and one
 * by-value Attachment per attachment, in spec order. Optional fields decide which properties
 * exist. With no plain or html there is no body property of that kind, with no date there are no
 * time properties, and empty transport headers stay unset. pseudo_random_bytes gives deterministic
 * attachment contents, so the written files are the same on every run.
 */
#pragma once

#include "export/mapi/mapi_message.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// Messages of the MAPI model built directly, as the object library fills them, for the tests
// of the message-file and rich-text writers.
namespace quill::test {

// Defaults to a To recipient; the many_recipients case also uses MAPI_CC and MAPI_BCC.
struct RecipientSpec {
    std::int32_t type = mapi::MAPI_TO;
    std::string name;
    std::string address;
};

// A non-empty content_id also makes build_message mark the attachment hidden.
struct AttachmentSpec {
    std::string name;
    std::string mime_type;
    std::string data;
    std::string content_id; // empty: an ordinary attachment
};

// One case of the table. The label names the case, builds its message id and is what test output
// prints.
struct MessageSpec {
    std::string label;
    std::string subject;
    std::string sender_name;
    std::string sender_address;
    std::vector<RecipientSpec> recipients;
    std::optional<std::string> plain;
    std::optional<std::string> html;
    std::optional<std::int64_t> date; // seconds since 1970
    std::vector<AttachmentSpec> attachments;
    std::string transport_headers;
};

// Test names show the label only, not the bytes of the whole case.
inline void PrintTo(const MessageSpec& spec, std::ostream* out) {
    *out << spec.label;
}

// A linear congruential generator that keeps the top byte of each 32-bit state. The seed is taken
// by value, so the same size and seed always give the same bytes.
inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// The subject goes into the subject, normalized subject and conversation topic alike. The sender
// fills both the sender and the sent-representing sets, with SMTP as the address type and the
// address repeated as the SMTP address.
inline mapi::Message build_message(const MessageSpec& spec) {
    using namespace mapi;
    Message m;
    PropertyBag& p = m.props;
    p.set_string(PR_MESSAGE_CLASS, "IPM.Note");
    p.set_string(PR_SUBJECT, spec.subject);
    p.set_string(PR_NORMALIZED_SUBJECT, spec.subject);
    p.set_string(PR_CONVERSATION_TOPIC, spec.subject);
    // Structured bindings over an initializer list of two tuples apply the same four writes to
    // each property set.
    for (auto [name, address, type, smtp] :
         {std::tuple{PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_SENDER_ADDRTYPE,
                     PR_SENDER_SMTP_ADDRESS},
          std::tuple{PR_SENT_REPRESENTING_NAME, PR_SENT_REPRESENTING_EMAIL_ADDRESS,
                     PR_SENT_REPRESENTING_ADDRTYPE, PR_SENT_REPRESENTING_SMTP_ADDRESS}}) {
        p.set_string(name, spec.sender_name);
        p.set_string(address, spec.sender_address);
        p.set_string(type, "SMTP");
        p.set_string(smtp, spec.sender_address);
    }
    if (spec.date) {
        // Submit and delivery times get the same value, converted by filetime_from_unix.
        p.set_time(PR_CLIENT_SUBMIT_TIME, filetime_from_unix(*spec.date));
        p.set_time(PR_MESSAGE_DELIVERY_TIME, filetime_from_unix(*spec.date));
    }
    // The message id is built from the label, so each case of the table gets a distinct id.
    p.set_string(PR_INTERNET_MESSAGE_ID, "<" + spec.label + "@quill.test>");
    if (!spec.transport_headers.empty())
        p.set_string(PR_TRANSPORT_MESSAGE_HEADERS, spec.transport_headers);
    if (spec.plain)
        p.set_string(PR_BODY, *spec.plain);
    if (spec.html)
        p.set_string(PR_HTML, *spec.html);
    // 65001 is the Windows code page number for UTF-8.
    p.set_int32(PR_INTERNET_CPID, 65001);
    // Every message is flagged read. The attachment flag and PR_HASATTACH are set together, and
    // only when the spec has attachments.
    p.set_int32(PR_MESSAGE_FLAGS,
                MSGFLAG_READ | (spec.attachments.empty() ? 0 : MSGFLAG_HASATTACH));
    p.set_bool(PR_HASATTACH, !spec.attachments.empty());
    // The same address fills both the e-mail and the SMTP address properties of each row.
    for (const RecipientSpec& r : spec.recipients) {
        Recipient row;
        row.props.set_int32(PR_RECIPIENT_TYPE, r.type);
        row.props.set_string(PR_DISPLAY_NAME, r.name);
        row.props.set_string(PR_EMAIL_ADDRESS, r.address);
        row.props.set_string(PR_ADDRTYPE, "SMTP");
        row.props.set_string(PR_SMTP_ADDRESS, r.address);
        m.recipients.push_back(std::move(row));
    }
    // Each attachment is stored by value with its bytes inline, the same name as long and short
    // filename, and its size as a 32-bit count; the largest case, 8 MiB plus 123 bytes, fits
    // easily.
    for (const AttachmentSpec& a : spec.attachments) {
        Attachment att;
        att.props.set_int32(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
        att.props.set_string(PR_ATTACH_LONG_FILENAME, a.name);
        att.props.set_string(PR_ATTACH_FILENAME, a.name);
        att.props.set_string(PR_ATTACH_MIME_TAG, a.mime_type);
        att.props.set_string(PR_ATTACH_DATA_BIN, a.data);
        att.props.set_int32(PR_ATTACH_SIZE, static_cast<std::int32_t>(a.data.size()));
        // Only attachments with a content id get PR_ATTACH_CONTENT_ID and the hidden flag.
        if (!a.content_id.empty()) {
            att.props.set_string(PR_ATTACH_CONTENT_ID, a.content_id);
            att.props.set_bool(PR_ATTACHMENT_HIDDEN, true);
        }
        m.attachments.push_back(std::move(att));
    }
    return m;
}

// The table the writers' tests run over: plain, 8-bit and UTF-8 text, HTML only, alternative
// bodies, attachments (inline with a content id, a name outside ASCII, one of several MB), an
// empty subject without a date, many recipients, transport headers.
inline std::vector<MessageSpec> message_table() {
    const std::int64_t date = 1117886400; // 2005-06-04 12:00:00 UTC
    std::vector<MessageSpec> table;
    table.push_back({"plain",
                     "Quarterly figures",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"},
                      {mapi::MAPI_CC, "Carol Jones", "carol@example.com"}},
                     "Hello Bob,\r\n\r\nthe figures are below.\r\nRegards, Alice\r\n",
                     std::nullopt,
                     date,
                     {},
                     ""});
    table.push_back({"latin1",
                     "Grüße – Café à la carte",
                     "Jörg Müller",
                     "joerg@example.de",
                     {{mapi::MAPI_TO, "Renée Dupont", "renee@example.fr"}},
                     "Schöne Grüße aus Köln, 5 € pro Stück.\r\nÀ bientôt!\r\n",
                     std::nullopt,
                     date,
                     {},
                     ""});
    // Uses non-Latin scripts in the subject, names and body, including emoji outside the Basic
    // Multilingual Plane.
    table.push_back({"utf8",
                     "Привет 世界 😀",
                     "Дмитрий",
                     "dima@example.ru",
                     {{mapi::MAPI_TO, "李雷", "lilei@example.cn"}},
                     "Здравствуйте! 你好，世界。 Emoji: 😀👍\r\n",
                     std::nullopt,
                     date,
                     {},
                     ""});
    // HTML with a head, style, lists, a line break, a link and a script, and no plain body, so the
    // writers must work from HTML alone.
    table.push_back({"html_only",
                     "Formatted note",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     std::nullopt,
                     "<html><head><title>t</title><style>p{color:red}</style></head><body>"
                     "<p>Hello <b>bold</b> and <i>italic</i> world</p>"
                     "<ul><li>first item</li><li>second item</li></ul>"
                     "<ol><li>step one</li><li>step two</li></ol>"
                     "<p>Line one<br>Line two</p>"
                     "<p>See <a href=\"https://example.org/page\">the page</a>.</p>"
                     "<script>alert('no')</script></body></html>",
                     date,
                     {},
                     ""});
    table.push_back({"alternative",
                     "Both bodies",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     "Plain version of the text\r\n",
                     "<html><body><p>HTML <b>version</b> of the text</p></body></html>",
                     date,
                     {},
                     ""});
    // Holds every byte value from 0 to 255 once; it is doubled below into a 512-byte report.pdf.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    // The logo's content id matches the cid in the HTML, so it becomes the hidden inline part; the
    // third name is outside ASCII.
    table.push_back({"attachments",
                     "Files enclosed",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     "Two files and a picture.\r\n",
                     "<html><body><p>Picture: <img src=\"cid:logo.1@example.org\"></p></body>"
                     "</html>",
                     date,
                     {{"report.pdf", "application/pdf", all_bytes + all_bytes, ""},
                      {"logo.png", "image/png", pseudo_random_bytes(5000, 7), "logo.1@example.org"},
                      {"Übersicht März.txt", "text/plain", "Zeile 1\r\nZeile 2\r\n", ""}},
                     ""});
    // 8 * 1024 * 1024 + 123 is 8,388,731 bytes, which is not a multiple of 1024.
    table.push_back({"large_attachment",
                     "Big file",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     "See the archive.\r\n",
                     std::nullopt,
                     date,
                     {{"archive.bin", "application/octet-stream",
                       pseudo_random_bytes(8 * 1024 * 1024 + 123, 42), ""}},
                     ""});
    // Has an empty subject and no date. build_message still sets the three subject properties,
    // empty, but sets no time properties.
    table.push_back({"no_subject_no_date",
                     "",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     "No subject here.\r\n",
                     std::nullopt,
                     std::nullopt,
                     {},
                     ""});
    MessageSpec many{"many_recipients",
                     "To everyone",
                     "Alice Example",
                     "alice@example.org",
                     {},
                     "Hello all.\r\n",
                     std::nullopt,
                     date,
                     {},
                     ""};
    // Adds 60 recipients: indexes 0 to 39 are To (40), 40 to 54 are Cc (15) and 55 to 59 are Bcc
    // (5). For example, i = 40 is Cc and i = 55 is Bcc.
    for (int i = 0; i < 60; ++i) {
        const std::int32_t type = i < 40 ? mapi::MAPI_TO : i < 55 ? mapi::MAPI_CC : mapi::MAPI_BCC;
        many.recipients.push_back(
            {type, "Person " + std::to_string(i), "person" + std::to_string(i) + "@example.org"});
    }
    table.push_back(many);
    // The only case with transport headers; because they are non-empty, build_message stores them
    // in PR_TRANSPORT_MESSAGE_HEADERS.
    table.push_back({"transport_headers",
                     "Relayed",
                     "Alice Example",
                     "alice@example.org",
                     {{mapi::MAPI_TO, "Bob Builder", "bob@example.net"}},
                     "Relayed body.\r\n",
                     std::nullopt,
                     date,
                     {},
                     "Received: from mx.example.org by mail.example.net; Sat, 4 Jun 2005 "
                     "12:00:00 +0000\r\nFrom: Alice Example <alice@example.org>\r\nTo: Bob "
                     "Builder <bob@example.net>\r\nSubject: Relayed\r\nDate: Sat, 4 Jun 2005 "
                     "12:00:00 +0000\r\nX-Mailer: Test\r\n"});
    return table;
}

} // namespace quill::test
