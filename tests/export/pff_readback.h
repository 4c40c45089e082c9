#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// What pffexport writes for the messages of one folder, read back for comparison in the tests.
namespace quill::test {

struct ExportedMessage {
    std::string subject, sender_name, sender_address, body, html;
    std::vector<std::pair<std::string, std::string>> recipients; // name, address
    std::map<std::string, std::string> attachments;              // file name -> bytes
};

// The value of the first "name:" line of `text`, blanks after the colon skipped.
std::string field(const std::string& text, const std::string& name);

// The messages of an exported folder ("Message00001", ...), in their order.
std::vector<ExportedMessage> read_pffexport_folder(const std::filesystem::path& folder);

} // namespace quill::test
