#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A mail as an independent reader wrote it, parsed back for comparison in the tests.
namespace quill::test {

struct ReadBackPart {
    std::string file_name;
    std::string content_type;
    std::string content_id; // without angle brackets
    std::string data;       // decoded bytes
};

struct ReadBackMail {
    std::string subject; // decoded, UTF-8
    std::string from;    // "Name <address>"
    std::string to;
    std::string cc;
    std::string plain; // first text/plain body part, UTF-8
    std::string html;  // first text/html body part, UTF-8
    std::vector<ReadBackPart> attachments;
};

std::optional<ReadBackMail> read_back_mail(std::string_view bytes);

} // namespace quill::test
