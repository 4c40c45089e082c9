#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::test {

// One attachment as a reader should find it.
struct ExpectedAttachment {
    std::string name;
    std::string mime_type;
    std::string data;
    std::string content_id; // empty: none
    bool hidden = false;
};

struct ExpectedRecipient {
    std::int32_t type; // MAPI_TO, MAPI_CC, MAPI_BCC
    std::string name;
    std::string address;
};

// A message of the table that every output format is checked with: the bytes, and what the
// message holds once decoded (texts in UTF-8).
struct MailFixture {
    std::string name;
    std::string eml;
    std::string subject;
    std::string sender_name;
    std::string sender_address;
    std::vector<ExpectedRecipient> recipients;
    std::string plain_start; // the start of the plain body; empty when there is none
    std::string html_start;  // the start of the HTML body as UTF-8; empty when there is none
    std::vector<ExpectedAttachment> attachments;
    bool has_date = true;
};

// Plain, 8-bit, UTF-8, HTML only, alternative, encoded attachment names, inline image, no Date,
// empty subject, a reply prefix, folded encoded words, an attached e-mail, a bounce without a
// sender address, and an attachment of several MB.
const std::vector<MailFixture>& mail_fixtures();

// Base64 of `bytes`, in lines of 76 characters with CR LF.
std::string base64_lines(const std::string& bytes);

} // namespace quill::test
