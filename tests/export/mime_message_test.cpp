/*
 * Tests parse_mime_message, which reduces a mail to a summary of decoded subject, From and To
 * text, plain and HTML bodies and attachment names, and find_mime_part_by_content_id, which
 * fetches one part's type and decoded bytes. A single nested sample covers encoded headers, a
 * quoted-printable HTML body with an inline image and two attachments. Other cases cover plain and
 * broken input and the conversion of unlabeled 8-bit text to UTF-8.
 */
#include "export/mime_message.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// An outer multipart/mixed holds a multipart/related (HTML body plus an image referenced by
// Content-ID) and two attachments with Content-Disposition; From uses a Q-encoded ISO-8859-1 word
// and Subject a B-encoded UTF-8 word.
const std::string MESSAGE = "From: =?iso-8859-1?Q?Ren=E9e?= <renee@example.fr>\r\n"
                            "To: Bob <bob@example.org>, carol@example.org\r\n"
                            "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
                            "MIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                            "\r\n"
                            "--outer\r\n"
                            "Content-Type: multipart/related; boundary=\"inner\"\r\n"
                            "\r\n"
                            "--inner\r\n"
                            "Content-Type: text/html; charset=iso-8859-1\r\n"
                            "Content-Transfer-Encoding: quoted-printable\r\n"
                            "\r\n"
                            "<p>Caf=E9 <img src=3D\"cid:logo@x\"></p>\r\n"
                            "--inner\r\n"
                            "Content-Type: image/png; name=\"logo.png\"\r\n"
                            "Content-ID: <logo@x>\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "\r\n"
                            "iVBORw0KGgo=\r\n"
                            "--inner--\r\n"
                            "--outer\r\n"
                            "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "\r\n"
                            "JVBERi0=\r\n"
                            "--outer\r\n"
                            "Content-Type: text/plain; name=\"notes.txt\"\r\n"
                            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
                            "\r\n"
                            "notes\r\n"
                            "--outer--\r\n";

TEST(MimeMessage, DecodesHeaderBandAttachmentsAndBodies) {
    auto summary = parse_mime_message(MESSAGE);
    ASSERT_TRUE(summary);
    // Encoded words come back decoded as UTF-8.
    EXPECT_EQ(summary->subject, "Gr\xC3\xBC\xC3\x9F"
                                "e");
    EXPECT_EQ(summary->from, "Ren\xC3\xA9"
                             "e <renee@example.fr>");
    EXPECT_EQ(summary->to, "Bob <bob@example.org>, carol@example.org");
    // The named inline image of the HTML body is not an attachment.
    EXPECT_EQ(summary->attachment_names, (std::vector<std::string>{"report.pdf", "notes.txt"}));
    // Quoted-printable is undone, so "=3D" becomes "=", and the ISO-8859-1 byte becomes two UTF-8
    // bytes.
    EXPECT_EQ(summary->html_body,
              "<p>Caf\xC3\xA9 <img src=\"cid:logo@x\"></p>"); // the line break before a boundary is
                                                              // the boundary's
    EXPECT_EQ(summary->plain_body, "");
}

TEST(MimeMessage, PlainMessageAndBrokenInput) {
    auto plain = parse_mime_message("Subject: Hi\r\n\r\nJust text.\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->subject, "Hi");
    EXPECT_EQ(plain->to, "");
    EXPECT_EQ(plain->plain_body, "Just text.\r\n");
    EXPECT_TRUE(plain->attachment_names.empty());

    // Damaged or empty input never fails hard: at most an empty summary.
    for (std::string_view bytes :
         {std::string_view(""), std::string_view("\0\0\xFF", 3),
          std::string_view("Content-Type: multipart/mixed; boundary=x\r\n\r\n--x")}) {
        // A summary may be missing here; if one is given, it must list no attachments.
        auto summary = parse_mime_message(bytes);
        if (summary) {
            EXPECT_TRUE(summary->attachment_names.empty());
        }
    }
}

TEST(MimeMessage, TextsAreUtf8WhateverTheMessageHolds) {
    // 8-bit bodies and names without a character set read as Windows-1252; the bytes it leaves
    // undefined keep their own code, as in the listings and the message import, so none is lost.
    struct Case {
        std::string message;
        std::string plain_body;
    };
    // Byte 0xE9 becomes two UTF-8 bytes and 0x80 three; 0x81, undefined in Windows-1252, keeps its
    // code as U+0081, i.e. C2 81; a body declared utf-8 passes through unchanged.
    const Case cases[] = {
        {"Subject: x\r\n\r\nCaf\xE9 \x80\r\n", "Caf\xC3\xA9 \xE2\x82\xAC\r\n"},
        {"Subject: x\r\n\r\nA\x81"
         "B\r\n",
         "A\xC2\x81"
         "B\r\n"},
        {"Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xC3\xA9\r\n",
         "\xC3\xA9\r\n"},
    };
    for (const Case& c : cases) {
        auto summary = parse_mime_message(c.message);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->plain_body, c.plain_body) << c.message;
    }

    // Raw 8-bit bytes in an attachment's filename are converted the same way.
    auto named = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Disposition: attachment; filename=\"r\xE9sum\xE9.txt\"\r\n\r\nx\r\n--b--\r\n");
    ASSERT_TRUE(named);
    ASSERT_EQ(named->attachment_names.size(), 1u);
    EXPECT_EQ(named->attachment_names[0], "r\xC3\xA9sum\xC3\xA9.txt");
}

TEST(MimeMessage, FindsInlinePartsByContentId) {
    // The Content-ID is given without angle brackets yet matches the header "<logo@x>"; the data
    // must be the base64-decoded bytes, and an unknown id gives nothing.
    auto part = find_mime_part_by_content_id(MESSAGE, "logo@x");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->content_type, "image/png");
    EXPECT_EQ(part->data, std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_FALSE(find_mime_part_by_content_id(MESSAGE, "absent@x"));
}

} // namespace
} // namespace quill
