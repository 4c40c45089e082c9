/*
 * Turns Windows-style texts into paths of this machine. WindowsEnvironment keeps variables under
 * ASCII-lowered names and expands %NAME% references against them. DriveMap keeps one folder per
 * lower-case drive letter and maps an absolute drive path below it. DriveMap::to_unix splits the
 * path into components and collapses "." and "..". It then walks the components with
 * find_entry_fold, so each one takes the spelling that exists on disk, and refuses a result whose
 * resolved form leaves the drive's folder.
 */
#include "discovery/windows_paths.h"

#include "discovery/registry_view.h"
#include "engine/ascii.h"

#include <algorithm>
#include <vector>

namespace quill {

namespace fs = std::filesystem;

void WindowsEnvironment::set(std::string_view name, std::string value) {
    // Names are stored lowered, so get and expand find "Path", "PATH" and "path" alike; setting a
    // name again replaces its value.
    m_values[ascii_lowered(std::string(name))] = std::move(value);
}

std::optional<std::string> WindowsEnvironment::get(std::string_view name) const {
    const auto found = m_values.find(ascii_lowered(std::string(name)));
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

std::string WindowsEnvironment::expand(std::string_view text) const {
    // An input already past the bound gives the empty text without being scanned.
    if (text.size() > WINDOWS_EXPANDED_MAX_BYTES)
        return {};
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (out.size() > WINDOWS_EXPANDED_MAX_BYTES)
            return {};
        const std::size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, open - pos);
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out += text.substr(open);
            break;
        }
        // Example with B set to 1 and A unset: "%A%B%" keeps "%A" as written, restarts at the
        // second sign, then replaces "%B%", giving "%A1".
        const auto value = get(text.substr(open + 1, close - open - 1));
        if (value && close > open + 1) {
            // The room left is computed with min, so the subtraction cannot wrap when out already
            // sits at the bound.
            if (value->size() >
                WINDOWS_EXPANDED_MAX_BYTES - std::min(out.size(), WINDOWS_EXPANDED_MAX_BYTES))
                return {};
            out += *value;
            pos = close + 1;
        } else {
            // The closing sign may open the next name.
            out += text.substr(open, close - open);
            pos = close;
        }
    }
    return out.size() > WINDOWS_EXPANDED_MAX_BYTES ? std::string() : out;
}

void DriveMap::set(char letter, fs::path root) {
    if (letter >= 'A' && letter <= 'Z')
        letter = static_cast<char>(letter - 'A' + 'a');
    m_roots[letter] = std::move(root);
}

// An exact hit is checked with symlink_status, so a dangling link still counts as present.
// Otherwise the folder is listed, and among entries equal without ASCII case the smallest name
// wins, so the choice does not depend on listing order. A listing error ends the search with
// whatever matched so far.
std::optional<fs::path> find_entry_fold(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    const fs::path exact = folder / fs::path(std::string(name));
    if (fs::exists(fs::symlink_status(exact, ec)))
        return exact;
    std::optional<fs::path> best;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        const std::string entry_name = entry.filename().string();
        if (equals_ignoring_case(entry_name, name) &&
            (!best || entry_name < best->filename().string()))
            best = entry;
    }
    return best;
}

std::optional<fs::path> DriveMap::to_unix(std::string_view windows_path) const {
    // Only the "X:" form passes: a UNC path such as "\\server\share" or a bare relative name has
    // no colon at index 1.
    if (windows_path.size() < 2 || windows_path[1] != ':')
        return std::nullopt;
    char letter = windows_path[0];
    if (letter >= 'A' && letter <= 'Z')
        letter = static_cast<char>(letter - 'A' + 'a');
    const auto root = m_roots.find(letter);
    if (root == m_roots.end())
        return std::nullopt;
    const std::string_view rest = windows_path.substr(2);
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/')
        return std::nullopt; // "C:folder" is relative to a current folder we do not have

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        // ".." above the drive's folder is dropped, so "C:\..\a" maps like "C:\a"; empty
        // components from doubled separators, and ".", are skipped.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }

    fs::path current = root->second;
    bool resolving = true;
    // The drive's folder as the file system names it, to tell whether a link found below it
    // leads out of it.
    std::error_code ec;
    // When the folder cannot be canonicalised, its lexically normal form is used for the
    // comparison below.
    fs::path within = fs::canonical(root->second, ec);
    if (ec)
        within = root->second.lexically_normal();
    for (const std::string& part : parts) {
        if (resolving) {
            if (auto found = find_entry_fold(current, part)) {
                current = std::move(*found);
                continue;
            }
            resolving = false; // below a missing folder nothing can be found
        }
        current /= part;
    }
    // weakly_canonical follows links in the existing prefix, so a link inside the drive that
    // points elsewhere shows up here; the path returned is the unresolved one, not this resolved
    // form.
    fs::path resolved = fs::weakly_canonical(current, ec);
    if (ec)
        return std::nullopt;
    // The check passes only when every component of the drive folder prefixes the resolved path.
    // For example, /w/c against /w/cd/x differs at "c" versus "cd" and is refused.
    if (std::mismatch(within.begin(), within.end(), resolved.begin(), resolved.end()).first !=
        within.end())
        return std::nullopt;
    return current;
}

} // namespace quill
