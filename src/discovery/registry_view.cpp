/*
 * Splits a registry key path at backslashes and drops empty components, so leading, trailing or
 * doubled separators add nothing: "\A\\B\" gives A and B.
 */
#include "discovery/registry_view.h"

namespace quill {

std::vector<std::string_view> split_key_path(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('\\', start);
        if (end == std::string_view::npos)
            end = key.size();
        if (end > start)
            parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace quill
