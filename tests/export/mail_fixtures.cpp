/*
 * Builds, once, the table of e-mail test cases: each pairs the raw bytes of a message with the
 * decoded values a reader should recover (subject, sender, recipients, the starts of the bodies,
 * attachments, whether a date exists), all texts in UTF-8. base64_lines encodes attachment bytes
 * into the CR LF lines that the multipart cases splice between boundaries. png_bytes and
 * large_attachment supply attachment bytes, and the same string is both encoded into the message
 * and used as the expected data. make_fixtures assembles the cases in a fixed order, and
 * mail_fixtures keeps them in a function-local static, so all the work, including a 5 MiB buffer,
 * runs on the first call only.
 */
#include "export/mail_fixtures.h"

#include "export/mapi/mapi_tags.h"

namespace quill::test {

// Works in groups of 3 input bytes, packed into the low 24 bits of v with the first byte highest,
// then split into four 6-bit indexes; a short final group emits '=' for each missing byte.
// Example: "ab" gives v = 0x616200, indexes 24, 22 and 8 and one pad, "YWI=". Every 19 groups (57
// input bytes) fill a 76-character line ended by CR LF; an empty input yields an empty string.
std::string base64_lines(const std::string& bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char comes before the shift, so bytes from 0x80 up do not
        // sign-extend into the high bits of v.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        // A final group of one byte makes both the third and fourth characters '='; a group of two
        // bytes pads only the fourth.
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[v & 63] : '=';
        line += 4;
        if (line == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    // Closes a partly filled last line. When the input length is a multiple of 57 the loop has
    // already ended with CR LF, so any non-empty result ends in exactly one CR LF, and callers can
    // append a boundary line directly.
    if (line != 0)
        out += "\r\n";
    return out;
}

namespace {

using mapi::MAPI_BCC;
using mapi::MAPI_CC;
using mapi::MAPI_TO;

// Shared header block that ends with CR LF but not with the blank line, so each case appends its
// own Subject and Content-Type and then the empty line that starts the body.
const std::string COMMON_HEADERS =
    "Received: from relay.example.net by mx.example.org; Tue, 14 Mar 2006 10:05:00 +0000\r\n"
    "Received: from client.example.com by relay.example.net; Tue, 14 Mar 2006 10:04:00 +0000\r\n"
    "From: Alice Example <alice@example.com>\r\n"
    "To: Bob Builder <bob@example.org>, carol@example.org\r\n"
    "Cc: \"Dave, Jr.\" <dave@example.net>\r\n"
    "Date: Tue, 14 Mar 2006 11:03:00 +0100\r\n"
    "Message-ID: <fixture@example.com>\r\n"
    "MIME-Version: 1.0\r\n";

// The expected decoding of the To and Cc lines above: a bare address gets itself as its name, and
// the quoted name holding a comma stays one recipient.
const std::vector<ExpectedRecipient> COMMON_RECIPIENTS = {
    {MAPI_TO, "Bob Builder", "bob@example.org"},
    {MAPI_TO, "carol@example.org", "carol@example.org"},
    {MAPI_CC, "Dave, Jr.", "dave@example.net"},
};

// The explicit length of 29 is needed because the literal holds NUL bytes; building from the
// pointer alone would stop at the first one.
std::string png_bytes() {
    return std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
}

// 5u << 20 is 5,242,880 bytes, filled by a linear congruential step that keeps the top 8 bits of
// each 32-bit state. The fixed seed makes the content the same on every run.
std::string large_attachment() {
    std::string data(5u << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Fields follow MailFixture's declaration order, and the trailing has_date is given only where it
// is false. The body expectations are prefixes of the decoded bodies, and an empty string means
// that body is absent.
std::vector<MailFixture> make_fixtures() {
    std::vector<MailFixture> table;

    table.push_back({"plain",
                     COMMON_HEADERS + "Subject: Quarterly figures\r\n"
                                      "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
                                      "Hello Bob,\r\nthe figures are attached in spirit.\r\n",
                     "Quarterly figures",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "Hello Bob,",
                     "",
                     {}});

    // The body is ISO-8859-1 bytes sent as 8bit, and the subject is a Q-encoded word in the same
    // charset. The expected values are UTF-8, so a reader passes only if it transcodes both.
    table.push_back({"eight_bit",
                     COMMON_HEADERS + "Subject: =?iso-8859-1?Q?Cr=E8me_br=FBl=E9e?=\r\n"
                                      "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                      "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                      "Caf\xE9 cr\xE8me, na\xEFve fa\xE7"
                                      "ade.\r\n",
                     "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                     "e",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "Caf\xC3\xA9 cr\xC3\xA8me, na\xC3\xAFve",
                     "",
                     {}});

    // Uses no COMMON_HEADERS: the sender and To are encoded words (B and Q), and the body is
    // quoted-printable UTF-8. The Bcc line holds only an address, expected back as a MAPI_BCC
    // recipient whose name is that address.
    table.push_back({"utf8",
                     "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.de>\r\n"
                     "To: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\r\n"
                     "Bcc: hidden@example.org\r\n"
                     "Date: Wed, 01 Feb 2006 08:00:00 +0000\r\n"
                     "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4g4oCUIOaXpeacrOiqng==?=\r\n"
                     "MIME-Version: 1.0\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                     "Gr=C3=BC=C3=9Fe =E2=80=94 =E6=97=A5=E6=9C=AC=E8=AA=9E and more.\r\n",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e aus M\xC3\xBCnchen \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                     "J\xC3\xBCrgen M\xC3\xBCller",
                     "juergen@example.de",
                     {{MAPI_TO, "Zo\xC3\xAB", "zoe@example.org"},
                      {MAPI_BCC, "hidden@example.org", "hidden@example.org"}},
                     "Gr\xC3\xBC\xC3\x9F"
                     "e \xE2\x80\x94 \xE6\x97\xA5",
                     "",
                     {}});

    // The only body is HTML in windows-1252 with a quoted-printable =80 byte. plain_start is
    // empty, and html_start ends in the UTF-8 bytes that this byte must become.
    table.push_back(
        {"html_only",
         COMMON_HEADERS +
             "Subject: Newsletter\r\n"
             "Content-Type: text/html; charset=windows-1252\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
             "<html><body><p>Price: 5 =80 <b>only</b></p><ul><li>one</li></ul></body></html>\r\n",
         "Newsletter",
         "Alice Example",
         "alice@example.com",
         COMMON_RECIPIENTS,
         "",
         "<html><body><p>Price: 5 \xE2\x82\xAC",
         {}});

    // Both bodies come from one multipart/alternative, and each part gives one expectation.
    table.push_back({"alternative",
                     COMMON_HEADERS +
                         "Subject: Re: Lunch\r\n"
                         "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                         "See you at noon.\r\n"
                         "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                         "<p>See you at <i>noon</i>.</p>\r\n"
                         "--alt--\r\n",
                     "Re: Lunch",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "See you at noon.",
                     "<p>See you at <i>noon</i>.</p>",
                     {}});

    // pdf and resume are encoded into the message below and reused as the expected attachment
    // data, so a reader's decoded bytes are compared with these originals.
    const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
    const std::string resume = "R\xC3\xA9sum\xC3\xA9 text\n";
    // Two forms of attachment name: a percent-encoded filename* parameter, and an encoded word
    // inside quoted filename and name parameters. Both are expected as plain UTF-8 names, with no
    // content id and not hidden.
    table.push_back(
        {"encoded_names",
         COMMON_HEADERS +
             "Subject: Documents\r\n"
             "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
             "--mix\r\nContent-Type: text/plain\r\n\r\nTwo files.\r\n"
             "--mix\r\nContent-Type: application/pdf\r\n"
             "Content-Disposition: attachment; filename*=UTF-8''%C3%BCber%20Plan.pdf\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             base64_lines(pdf) +
             "--mix\r\nContent-Type: text/plain; charset=utf-8; "
             "name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.txt?=\"\r\n"
             "Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.txt?=\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             base64_lines(resume) + "--mix--\r\n",
         "Documents",
         "Alice Example",
         "alice@example.com",
         COMMON_RECIPIENTS,
         "Two files.",
         "",
         {{"\xC3\xBC"
           "ber Plan.pdf",
           "application/pdf", pdf, "", false},
          {"r\xC3\xA9sum\xC3\xA9.txt", "text/plain", resume, "", false}}});

    // A multipart/related message whose image is referenced by cid. The angle brackets of
    // Content-ID are expected to be dropped, the image to count as hidden, and plain_start to be
    // empty, since the only text part is HTML.
    table.push_back({"inline_image",
                     COMMON_HEADERS +
                         "Subject: Logo\r\n"
                         "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
                         "--rel\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
                         "<p>Our logo: <img src=\"cid:logo@example.com\"></p>\r\n"
                         "--rel\r\nContent-Type: image/png; name=\"logo.png\"\r\n"
                         "Content-ID: <logo@example.com>\r\n"
                         "Content-Disposition: inline; filename=\"logo.png\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         base64_lines(png_bytes()) + "--rel--\r\n",
                     "Logo",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "",
                     "<p>Our logo: <img",
                     {{"logo.png", "image/png", png_bytes(), "logo@example.com", true}}});

    // Has no Date and no MIME headers. The sender is a bare address, expected as both name and
    // address, and has_date is false.
    table.push_back({"no_date",
                     "From: nodate@example.com\r\nTo: bob@example.org\r\nSubject: Undated\r\n\r\n"
                     "No date at all.\r\n",
                     "Undated",
                     "nodate@example.com",
                     "nodate@example.com",
                     {{MAPI_TO, "bob@example.org", "bob@example.org"}},
                     "No date at all.",
                     "",
                     {},
                     false});

    // A Subject header with an empty value is expected to decode to an empty string.
    table.push_back(
        {"empty_subject",
         "From: Alice Example <alice@example.com>\r\nTo: bob@example.org\r\n"
         "Date: Tue, 14 Mar 2006 11:03:00 +0100\r\nSubject: \r\n\r\nBody without subject.\r\n",
         "",
         "Alice Example",
         "alice@example.com",
         {{MAPI_TO, "bob@example.org", "bob@example.org"}},
         "Body without subject.",
         "",
         {}});

    // A subject over several padded base64 words folded onto lines of their own, and a
    // sender's name whose character is split between two words.
    table.push_back(
        {"folded_encoded_words",
         "From: =?UTF-8?B?SsO8cmdlbiBN?=\r\n =?UTF-8?B?w7xsbGVy?= <juergen@example.de>\r\n"
         "To: =?iso-8859-1?Q?Zo=EB?= <zoe@example.org>\r\n"
         "Date: Wed, 01 Feb 2006 08:00:00 -0500\r\n"
         "Subject: =?UTF-8?B?VGhhbmtzINmF2LHYrdio2Kc=?=\r\n =?UTF-8?B?IGhhZCDZhdix2K3YqNin?=\r\n"
         " =?UTF-8?B?IOKCrHVybyDjg4bjgrnjg4g=?=\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Body of the folded one.\r\n",
         "Thanks \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 had "
         "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE2\x82\xACuro "
         "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
         "J\xC3\xBCrgen M\xC3\xBCller",
         "juergen@example.de",
         {{MAPI_TO, "Zo\xC3\xAB", "zoe@example.org"}},
         "Body of the folded one.",
         "",
         {}});

    // An attached e-mail keeps its bytes, CR LF and all.
    const std::string inner = "From: Carol <carol@example.net>\r\n"
                              "To: Alice Example <alice@example.com>\r\n"
                              "Subject: Inner note\r\n"
                              "Date: Mon, 13 Mar 2006 09:00:00 +0000\r\n"
                              "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
                              "The inner body.\r\nSecond line.";
    // The inner message is the attachment data. The CR LF before the closing delimiter belongs to
    // the boundary, so the expected data ends without it. The expected name is the inner Subject
    // followed by .eml.
    table.push_back({"attached_message",
                     COMMON_HEADERS +
                         "Subject: Forwarded\r\n"
                         "Content-Type: multipart/mixed; boundary=\"fw\"\r\n\r\n"
                         "--fw\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n"
                         "--fw\r\nContent-Type: message/rfc822\r\n"
                         "Content-Disposition: attachment\r\n\r\n" +
                         inner + "\r\n--fw--\r\n",
                     "Forwarded",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "See below.",
                     "",
                     {{"Inner note.eml", "message/rfc822", inner, "", false}}});

    // A bounce: a sender without an address, a zone name in lower case.
    table.push_back({"bounce",
                     "From: MAILER DAEMON <>\r\nTo: alice@example.com\r\n"
                     "Date: Tue, 14 Mar 2006 12:24:23 cst\r\n"
                     "Subject: Undeliverable: Lunch\r\n\r\n"
                     "The mail could not be delivered.\r\n",
                     "Undeliverable: Lunch",
                     "MAILER DAEMON",
                     "",
                     {{MAPI_TO, "alice@example.com", "alice@example.com"}},
                     "The mail could not be delivered.",
                     "",
                     {}});

    // Encoded once into the message and reused as the expected data; base64 turns the 5 MiB into
    // about 7 MB of text.
    const std::string big = large_attachment();
    table.push_back({"large_attachment",
                     COMMON_HEADERS +
                         "Subject: Big file\r\n"
                         "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
                         "--big\r\nContent-Type: text/plain\r\n\r\nA large file.\r\n"
                         "--big\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         base64_lines(big) + "--big--\r\n",
                     "Big file",
                     "Alice Example",
                     "alice@example.com",
                     COMMON_RECIPIENTS,
                     "A large file.",
                     "",
                     {{"data.bin", "application/octet-stream", big, "", false}}});
    return table;
}

} // namespace

// A function-local static, built on the first call and returned by reference afterwards. The
// language makes its initialization thread-safe.
const std::vector<MailFixture>& mail_fixtures() {
    static const std::vector<MailFixture> table = make_fixtures();
    return table;
}

} // namespace quill::test
