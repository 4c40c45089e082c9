/*
 * Parses the folder tree that pffexport writes for one exported folder into ExportedMessage
 * values, so the tests can compare them with what was written. `field` pulls one "name:" value out
 * of header text. read_pffexport_folder goes through the Message* directories in sorted order and
 * fills subject, sender, bodies, recipients and attachments from the files it finds there.
 */
#include "export/pff_readback.h"

#include "support/test_support.h"

#include <algorithm>
#include <sstream>

namespace quill::test {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

} // namespace

// Only a line that starts with "name:" matches, and the tabs and spaces after the colon are
// skipped; for example "Subject:\tDocuments" yields "Documents". A missing line and an empty value
// both give "".
std::string field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::size_t at = name.size() + 1;
            while (at < line.size() && (line[at] == '\t' || line[at] == ' '))
                ++at;
            return line.substr(at);
        }
    }
    return {};
}

std::vector<ExportedMessage> read_pffexport_folder(const fs::path& folder) {
    std::vector<ExportedMessage> out;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.is_directory() && e.path().filename().string().rfind("Message", 0) == 0)
            dirs.push_back(e.path());
    }
    // directory_iterator has no fixed order, so the paths are sorted; with zero-padded names such
    // as "Message00001", sorting follows the message numbers.
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& d : dirs) {
        ExportedMessage m;
        const std::string headers = read_text(d / "OutlookHeaders.txt");
        m.subject = field(headers, "Subject");
        m.sender_name = field(headers, "Sender name");
        m.sender_address = field(headers, "Sender email address");
        if (fs::exists(d / "Message.txt"))
            m.body = read_text(d / "Message.txt");
        if (fs::exists(d / "Message.html"))
            m.html = read_text(d / "Message.html");
        // Each "Display name" line sets the name that the next "Email address" line is paired
        // with; the name carries over until another one replaces it.
        if (fs::exists(d / "Recipients.txt")) {
            std::istringstream in(read_text(d / "Recipients.txt"));
            std::string line, name;
            while (std::getline(in, line)) {
                if (line.rfind("Display name:", 0) == 0)
                    name = field(line, "Display name");
                else if (line.rfind("Email address:", 0) == 0)
                    m.recipients.emplace_back(name, field(line, "Email address"));
            }
        }
        if (fs::exists(d / "Attachments")) {
            for (const auto& a : fs::directory_iterator(d / "Attachments")) {
                std::string name = a.path().filename().string();
                // If there is no underscore, find returns npos and npos + 1 wraps to 0, so the
                // whole name is kept; two files with the same stripped name keep only the one read
                // last.
                name = name.substr(name.find('_') + 1); // "<n>_<name>"
                m.attachments[name] = read_text(a.path());
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace quill::test
