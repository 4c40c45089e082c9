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

// The first `n` characters of a UTF-8 text, cut at a character boundary.
std::string text_start(const std::string& text, std::size_t n);

// msgconvert 0.921 writes a Unicode plain body UTF-8 encoded twice (its headers and HTML
// bodies once): the text read back, taken as Latin-1 characters, gives the bytes of the body.
std::string undo_double_utf8(const std::string& text);

} // namespace quill::test
