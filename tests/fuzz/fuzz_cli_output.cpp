// The command line's list output over arbitrary bytes, in every mode, as lines and as JSON: the
// lines hold six tab-separated UTF-8 fields numbered from 0, the JSON parses and holds the same
// rows with the same status and attachment mark, and nothing is written but what a reader of the
// output can take apart. The input lives in a memory file named by its /proc path.
#include "engine/fd_write.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using quill::fuzz::check;
using quill::fuzz::CliRun;
using quill::fuzz::run_cli_in_memory;
using quill::fuzz::valid_utf8;

struct Line {
    std::string status;
    std::string attachment;
};

// The rows of the tab-separated output.
std::vector<Line> split_lines(const std::string& out) {
    std::vector<Line> lines;
    std::size_t from = 0;
    while (from < out.size()) {
        std::size_t end = out.find('\n', from);
        check(end != std::string::npos); // every line ends
        std::string_view line(out.data() + from, end - from);
        check(valid_utf8(line) && line.find('\r') == std::string_view::npos);
        std::vector<std::string_view> fields;
        std::size_t field_from = 0;
        for (;;) {
            std::size_t tab = line.find('\t', field_from);
            fields.push_back(line.substr(field_from, tab == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : tab - field_from));
            if (tab == std::string_view::npos)
                break;
            field_from = tab + 1;
        }
        check(fields.size() == 6);
        check(fields[0] == std::to_string(lines.size()));
        check(fields[2] == "A" || fields[2] == "-");
        lines.push_back({std::string(fields[1]), std::string(fields[2])});
        from = end + 1;
    }
    return lines;
}

void list(const std::string& path, const char* mode) {
    const CliRun lines =
        run_cli_in_memory({"quillomarent-cli", "list", "--quiet", "--mode", mode, path.c_str()});
    const CliRun json = run_cli_in_memory(
        {"quillomarent-cli", "list", "--quiet", "--json", "--mode", mode, path.c_str()});
    check(lines.status == json.status);
    const std::vector<Line> rows = split_lines(lines.out);
    if (json.out.empty()) {
        check(rows.empty());
        return;
    }
    check(valid_utf8(json.out));
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    check(!doc.is_discarded() && doc.is_object() && doc["mode"] == mode);
    const nlohmann::json& items = doc["rows"];
    check(items.is_array() && items.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const nlohmann::json& item = items[i];
        check(item["row"] == i && item["status"] == rows[i].status);
        check(item["attachment"] == (rows[i].attachment == "A"));
        check(item["from"].is_string() && item["subject"].is_string() && item["date"].is_string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("fuzz_cli_output", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size == 0 || quill::write_all(fd, std::span(data, size))) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        for (const char* mode : {"standard", "advanced", "raw"})
            list(path, mode);
    }
    ::close(fd);
    return 0;
}
