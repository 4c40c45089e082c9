/*
 * Checks that importing a raw internet message fills the MAPI message model: header properties,
 * recipients, bodies, attachments, flags and times. A table test runs every mail fixture through
 * import_internet_message and compares each property with that fixture's expectations, reading
 * values back through str and html_as_utf8. Further tests pin down date and zone parsing, the
 * splitting of subject prefixes, survival of hostile input, malformed MIME that must lose no
 * bytes, and import from files.
 */
#include "export/library/message_import.h"
#include "export/mail_fixtures.h"
#include "export/mapi/mapi_tags.h"
#include "support/test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iconv.h>

namespace quill {
namespace {

using namespace quill::mapi;
using library::import_internet_message;
using test::mail_fixtures;
using test::MailFixture;

// Reads a string property, giving the marker "<absent>" when the tag is missing, so a missing
// property never compares equal to an empty one.
std::string str(const PropertyBag& props, std::uint32_t tag) {
    const std::string* value = props.get_string(tag);
    return value ? *value : std::string("<absent>");
}

// The HTML body's bytes as UTF-8, read in the code page the message gives for them.
std::string html_as_utf8(const Message& message) {
    const std::string* html = message.props.get_string(PR_HTML);
    if (!html)
        return {};
    // The code page picks the charset: 1252 and 20127 name their own converters, and anything
    // else, including a missing property read as 0, is taken as UTF-8.
    const int codepage = message.props.get_int32(PR_INTERNET_CPID).value_or(0);
    const char* charset = codepage == 1252 ? "WINDOWS-1252" : codepage == 20127 ? "ASCII" : "UTF-8";
    iconv_t cd = iconv_open("UTF-8", charset);
    // The output gets four bytes for each input byte, the most one input byte can become in UTF-8;
    // the unused tail is cut off afterwards by the room left.
    std::string in = *html, out(in.size() * 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t left = in.size(), room = out.size();
    // A conversion that stops at a byte it cannot convert keeps the output written up to that
    // point.
    iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

// Parameterized over mail_fixtures(); each instance is named after its fixture's name.
class MessageImportTable : public ::testing::TestWithParam<MailFixture> {};

TEST_P(MessageImportTable, FillsTheMessageModel) {
    const MailFixture& f = GetParam();
    auto imported = import_internet_message(f.eml);
    // A failed import stops this fixture and prints the importer's reason.
    ASSERT_TRUE(imported) << imported.error().detail;
    const Message& m = *imported;
    const PropertyBag& p = m.props;

    EXPECT_EQ(str(p, PR_MESSAGE_CLASS), "IPM.Note");
    EXPECT_EQ(str(p, PR_SUBJECT), f.subject);
    // Prefix and normalized subject must join back into the whole subject; when no prefix is
    // stored, str yields "<absent>", so the expected side gets the same marker in front, e.g.
    // "<absent>Lunch".
    EXPECT_EQ(str(p, PR_SUBJECT_PREFIX) + str(p, PR_NORMALIZED_SUBJECT),
              (p.find(PR_SUBJECT_PREFIX) ? "" : "<absent>") + f.subject);
    EXPECT_EQ(str(p, PR_SENDER_NAME), f.sender_name);
    EXPECT_EQ(str(p, PR_SENDER_EMAIL_ADDRESS), f.sender_address);
    EXPECT_EQ(str(p, PR_SENDER_SMTP_ADDRESS), f.sender_address);
    EXPECT_EQ(str(p, PR_SENDER_ADDRTYPE), "SMTP");
    EXPECT_EQ(str(p, PR_SENT_REPRESENTING_NAME), f.sender_name);
    EXPECT_EQ(str(p, PR_SENT_REPRESENTING_SMTP_ADDRESS), f.sender_address);

    // Recipients must come out in the fixture's order, one for one.
    ASSERT_EQ(m.recipients.size(), f.recipients.size());
    // Display lists are collected per recipient type, indexed by the type value and joined with ";
    // " in fixture order: two To recipients named Bob and Carol give "Bob; Carol".
    std::string display[4];
    for (std::size_t i = 0; i < f.recipients.size(); ++i) {
        const PropertyBag& r = m.recipients[i].props;
        const test::ExpectedRecipient& want = f.recipients[i];
        EXPECT_EQ(r.get_int32(PR_RECIPIENT_TYPE), want.type) << i;
        EXPECT_EQ(str(r, PR_DISPLAY_NAME), want.name) << i;
        EXPECT_EQ(str(r, PR_EMAIL_ADDRESS), want.address) << i;
        EXPECT_EQ(str(r, PR_SMTP_ADDRESS), want.address) << i;
        EXPECT_EQ(str(r, PR_ADDRTYPE), "SMTP") << i;
        std::string& list = display[want.type];
        list += (list.empty() ? "" : "; ") + want.name;
    }
    EXPECT_EQ(str(p, PR_DISPLAY_TO), display[MAPI_TO]);
    EXPECT_EQ(str(p, PR_DISPLAY_CC), display[MAPI_CC]);
    EXPECT_EQ(str(p, PR_DISPLAY_BCC), display[MAPI_BCC]);

    // An empty expected start means the body property must be missing entirely, not merely empty;
    // otherwise only the leading characters are compared.
    if (f.plain_start.empty())
        EXPECT_FALSE(p.find(PR_BODY));
    else
        EXPECT_EQ(str(p, PR_BODY).substr(0, f.plain_start.size()), f.plain_start);
    if (f.html_start.empty()) {
        EXPECT_FALSE(p.find(PR_HTML));
    } else {
        // The HTML body is kept as bytes in a code page, so the code page property must be present
        // for it to be read back.
        EXPECT_TRUE(p.get_int32(PR_INTERNET_CPID));
        EXPECT_EQ(html_as_utf8(m).substr(0, f.html_start.size()), f.html_start);
    }

    // Attachments must come out in the fixture's order.
    ASSERT_EQ(m.attachments.size(), f.attachments.size());
    bool visible = false;
    for (std::size_t i = 0; i < f.attachments.size(); ++i) {
        const PropertyBag& a = m.attachments[i].props;
        const test::ExpectedAttachment& want = f.attachments[i];
        EXPECT_EQ(a.get_int32(PR_ATTACH_METHOD), ATTACH_BY_VALUE);
        EXPECT_EQ(str(a, PR_ATTACH_LONG_FILENAME), want.name);
        EXPECT_EQ(str(a, PR_ATTACH_MIME_TAG), want.mime_type);
        // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch reports the index without
        // printing the raw bytes.
        EXPECT_TRUE(str(a, PR_ATTACH_DATA_BIN) == want.data)
            << "attachment " << i << " bytes differ";
        // No expected Content-ID means the property must be absent.
        EXPECT_EQ(str(a, PR_ATTACH_CONTENT_ID),
                  want.content_id.empty() ? "<absent>" : want.content_id);
        // A missing hidden flag counts as not hidden.
        EXPECT_EQ(a.get_bool(PR_ATTACHMENT_HIDDEN).value_or(false), want.hidden);
        visible = visible || !want.hidden;
    }
    // The message counts as having attachments only if at least one is visible: hidden parts alone
    // leave PR_HASATTACH false and the flag bit unset, while the read flag is expected in every
    // case.
    EXPECT_EQ(p.get_bool(PR_HASATTACH), visible);
    EXPECT_EQ(p.get_int32(PR_MESSAGE_FLAGS), MSGFLAG_READ | (visible ? MSGFLAG_HASATTACH : 0));

    // The fixtures tie both times to has_date.
    EXPECT_EQ(p.find(PR_CLIENT_SUBMIT_TIME) != nullptr, f.has_date);
    EXPECT_EQ(p.find(PR_MESSAGE_DELIVERY_TIME) != nullptr, f.has_date);
    // The header block whole, up to the empty line and no further.
    const std::string headers = str(p, PR_TRANSPORT_MESSAGE_HEADERS);
    // The expected block ends after the CR LF that closes the last header line, two bytes into the
    // first blank-line sequence.
    EXPECT_EQ(headers, f.eml.substr(0, f.eml.find("\r\n\r\n") + 2));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MessageImportTable, ::testing::ValuesIn(mail_fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST(MessageImport, TimesComeFromDateAndTheTopmostReceivedLine) {
    struct Case {
        const char* headers;
        std::int64_t submit;   // -1: absent
        std::int64_t delivery; // -1: absent
    };
    // Submit time comes from Date only; delivery time comes from the topmost Received line that
    // carries a date, else from Date. Worked numbers: 12:24:23 GMT is 1142339063; cst is six hours
    // behind UTC, so 21600 seconds later, 1142360663; +0530 subtracts 19800 to give 1142319263; a
    // missing zone is read as UTC. The last case folds the Received date onto a continuation line,
    // and its unparsable Date gives no submit time.
    const Case cases[] = {
        // Date 11:03 +0100 is 10:03 UTC; the topmost Received says 10:05 UTC.
        {"Received: a; Tue, 14 Mar 2006 10:05:00 +0000\r\nReceived: b; Tue, 14 Mar 2006 10:04:00 "
         "+0000\r\n"
         "Date: Tue, 14 Mar 2006 11:03:00 +0100\r\n",
         1142330580, 1142330700},
        {"Date: Tue, 14 Mar 2006 11:03:00 +0100\r\n", 1142330580, 1142330580},
        {"Received: from nowhere without a date\r\nDate: Tue, 14 Mar 2006 11:03:00 +0100\r\n",
         1142330580, 1142330580},
        {"Received: a; Tue, 14 Mar 2006 10:05:00 +0000\r\n", -1, 1142330700},
        {"Subject: none\r\n", -1, -1},
        // Every form of zone: numeric either side of UTC, names in any case, none at all.
        {"Date: Tue, 14 Mar 2006 12:24:23 cst\r\n", 1142360663, 1142360663},
        {"Date: Tue, 14 Mar 2006 12:24:23 -0500\r\n", 1142357063, 1142357063},
        {"Date: Tue, 14 Mar 2006 12:24:23 Edt\r\n", 1142353463, 1142353463},
        {"Date: Tue, 14 Mar 2006 12:24:23 +0530\r\n", 1142319263, 1142319263},
        {"Date: Tue, 14 Mar 2006 12:24:23 GMT\r\n", 1142339063, 1142339063},
        {"Date: Tue, 14 Mar 2006 12:24:23\r\n", 1142339063, 1142339063},
        {"Date: 14 Mar 2006 12:24:23 pdt (Pacific)\r\n", 1142364263, 1142364263},
        {"Received: a;\r\n Tue, 14 Mar 2006 12:24:23 est\r\nDate: nonsense\r\n", -1, 1142357063},
    };
    for (const Case& c : cases) {
        // The headers are followed by the blank line and a body, so every case is a complete
        // message.
        auto m = import_internet_message(std::string(c.headers) + "\r\nbody\r\n");
        ASSERT_TRUE(m) << c.headers;
        auto submit = m->props.get_time(PR_CLIENT_SUBMIT_TIME);
        auto delivery = m->props.get_time(PR_MESSAGE_DELIVERY_TIME);
        // Optionals are compared, so a time present where none is expected, or the reverse, fails
        // the test rather than being dereferenced.
        EXPECT_EQ(submit ? std::optional(*submit) : std::nullopt,
                  c.submit < 0 ? std::nullopt : std::optional(filetime_from_unix(c.submit)))
            << c.headers;
        EXPECT_EQ(delivery ? std::optional(*delivery) : std::nullopt,
                  c.delivery < 0 ? std::nullopt : std::optional(filetime_from_unix(c.delivery)))
            << c.headers;
    }
}

TEST(MessageImport, SubjectPrefixes) {
    // A prefix is split off only for the short words shown, with or without a following space; a
    // digit, an empty word or "Meeting" give none, and "Re:" alone is all prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"Re: Lunch", "Re: "},  {"FW: Report", "FW: "}, {"Fwd:Plan", "Fwd:"},
        {"Meeting: 10:00", ""}, // four letters: no prefix
        {"1: first", ""},       {": empty", ""},        {"Re:", "Re:"},
    };
    for (const auto& [subject, prefix] : cases) {
        auto m = import_internet_message(std::string("Subject: ") + subject + "\r\n\r\nx\r\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->props.get_string(PR_SUBJECT_PREFIX) ? *m->props.get_string(PR_SUBJECT_PREFIX)
                                                         : "",
                  prefix)
            << subject;
        // The normalized subject must exist even when empty, as for "Re:", and equals the subject
        // with the prefix's length cut from its front.
        EXPECT_EQ(*m->props.get_string(PR_NORMALIZED_SUBJECT),
                  std::string(subject).substr(std::strlen(prefix)));
    }
}

TEST(MessageImport, HostileInputEndsWithAMessageOrAReason) {
    // Empty and binary input, an unterminated multipart, an empty boundary, broken encoded words
    // and addresses, an unknown charset, nested message/rfc822, bad base64 and embedded zero
    // bytes.
    std::vector<std::string> inputs = {
        "",
        std::string("\0\0\xFF\xFE", 4),
        "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x",
        "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n----\r\n",
        "Subject: =?UTF-8?B?////?= \xFF\xFE\r\nFrom: <<<@@@>>>, \"unterminated\r\n\r\n",
        "Content-Type: text/html; charset=no-such-charset\r\n\r\n\xC3\x28\xFF",
        "Content-Type: message/rfc822\r\n\r\nContent-Type: message/rfc822\r\n\r\n",
        "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!====\r\n",
        "From: a@b\r\nSubject: zero\0byte\r\n\r\nbody\0with\0zeros",
    };
    // Multiparts nested far deeper than any real message.
    std::string deep;
    // Each level declares a multipart whose first part's headers open the next level, 2000 deep,
    // and no closing boundary appears anywhere.
    for (int i = 0; i < 2000; ++i)
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    inputs.push_back(deep);
    for (const std::string& bytes : inputs) {
        auto m = import_internet_message(bytes);
        // A refusal is allowed, but it must carry a non-empty reason.
        if (!m) {
            EXPECT_FALSE(m.error().detail.empty());
            continue;
        }
        // Texts are valid for the writers: no zero bytes inside a Unicode property.
        for (const Property& prop : m->props.properties()) {
            if (tag_type(prop.tag) == PT_UNICODE) {
                EXPECT_EQ(std::get<std::string>(prop.value).find('\0'), std::string::npos);
            }
        }
    }
}

TEST(MessageImport, FilesAreReadWholeAndMissingFilesGiveAReason) {
    const auto dir = test::fresh_dir("message_import_files");
    const MailFixture& plain = mail_fixtures().front();
    // The first fixture written to disk must import with the same subject as its bytes.
    test::write_file(dir / "0.eml", std::vector<std::uint8_t>(plain.eml.begin(), plain.eml.end()));
    auto m = library::import_internet_message_file(dir / "0.eml");
    ASSERT_TRUE(m) << m.error().detail;
    EXPECT_EQ(*m->props.get_string(PR_SUBJECT), plain.subject);

    auto missing = library::import_internet_message_file(dir / "absent.eml");
    ASSERT_FALSE(missing);
    // A missing file reports the system's error text as the detail.
    EXPECT_EQ(missing.error().detail, "No such file or directory");
    // A directory path must fail as well.
    EXPECT_FALSE(library::import_internet_message_file(dir));
}

// What cannot be read as MIME is kept: as the body in plain text, or as an attachment of its
// raw bytes; nothing of a message is dropped.
TEST(MessageImport, MalformedMimeKeepsEveryByte) {
    struct Case {
        const char* name;
        std::string eml;
        std::string plain; // the whole plain body expected, LF or CR LF as in the source
        std::vector<std::pair<std::string, std::string>> attachments; // name, bytes
    };
    const std::string bounce_text = "This is the mail system at host mx.example.org.\r\n\r\n"
                                    "I'm sorry to have to inform you that your message could\r\n"
                                    "not be delivered to one or more recipients.\r\n";
    // A multipart without a boundary, or whose boundary never appears, keeps its text as the body;
    // an mbox envelope line is skipped; text with no header at all becomes the body; "text" with
    // no subtype counts as plain. An attachment header with no blank line gives an empty
    // attachment, or, when content follows at once, its decoded bytes, so "AAECAw==" gives 0, 1,
    // 2, 3. "Body." has no line end, because the break before a boundary belongs to the boundary.
    const Case cases[] = {
        {"multipart_without_boundary",
         "From: MAILER-DAEMON@example.org\r\nSubject: Undelivered Mail\r\n"
         "Content-Type: multipart/report; report-type=delivery-status\r\n\r\n" +
             bounce_text,
         bounce_text,
         {}},
        {"multipart_whose_boundary_never_comes",
         "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"nope\"\r\n\r\n" +
             bounce_text,
         bounce_text,
         {}},
        {"mbox_envelope_line_first",
         "From a@example.org Tue Mar  3 10:03:00 2009\r\nFrom: a@example.org\r\n"
         "Content-Type: text/plain\r\n\r\nAfter the envelope.\r\n",
         "After the envelope.\r\n",
         {}},
        {"no_header_at_all",
         "Just some words\r\nwithout any header.\r\n",
         "Just some words\r\nwithout any header.\r\n",
         {}},
        {"text_without_subtype",
         "From: a@example.org\r\nContent-Type: text\r\n\r\nPlain after all.\r\n",
         "Plain after all.\r\n",
         {}},
        {"attachment_header_without_blank_line",
         "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nBody.\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "--b--\r\n",
         "Body.",
         {{"data.bin", ""}}},
        {"attachment_content_right_after_its_header",
         "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nBody.\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "AAECAw==\r\n"
         "--b--\r\n",
         "Body.",
         {{"data.bin", std::string("\0\1\2\3", 4)}}},
        // The boundary's name in capitals and after other '=' signs, its value unquoted, LF.
        {"attachment_content_after_its_header_boundary_in_capitals",
         "From: a@example.org\nX-Note: a=b c==d\nContent-Type: multipart/mixed; BOUNDARY=b2\n\n"
         "--b2\nContent-Type: text/plain\n\nBody.\n"
         "--b2\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
         "Content-Transfer-Encoding: base64\n"
         "AAECAw==\n"
         "--b2--\n",
         "Body.",
         {{"data.bin", std::string("\0\1\2\3", 4)}}},
    };
    // Each case must import, with exactly the expected body and attachments in order.
    for (const Case& c : cases) {
        auto m = import_internet_message(c.eml);
        ASSERT_TRUE(m) << c.name << ": " << m.error().detail;
        EXPECT_EQ(str(m->props, PR_BODY), c.plain) << c.name;
        ASSERT_EQ(m->attachments.size(), c.attachments.size()) << c.name;
        for (std::size_t i = 0; i < c.attachments.size(); ++i) {
            EXPECT_EQ(str(m->attachments[i].props, PR_ATTACH_LONG_FILENAME), c.attachments[i].first)
                << c.name;
            EXPECT_EQ(str(m->attachments[i].props, PR_ATTACH_DATA_BIN), c.attachments[i].second)
                << c.name;
        }
    }
}

} // namespace
} // namespace quill
