#include "export/safe_name.h"

#include "engine/utf8.h"
#include "export/mapi/utf16.h"
#include "export/new_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
// An extension longer than this is cut like the rest of the name.
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 32;
// Numbered names tried before giving up; a folder never holds that many of one name.
constexpr unsigned MAX_NUMBERED_NAMES = 100000;

bool is_dropped(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool is_replaced(char32_t c) {
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

// The longest prefix of `text` of at most `limit` bytes that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
    return utf8_prefix(text, limit);
}

// Splits "name.ext" into "name" and ".ext"; a name without a dot (past its first character)
// or with an overlong extension has none.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > MAX_KEPT_EXTENSION_BYTES)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// stem + suffix + extension within MAX_FILE_NAME_BYTES, cutting the stem (or, when the
// extension alone is too long, the whole).
std::string fit(std::string_view stem, std::string_view suffix, std::string_view extension) {
    const std::size_t fixed = suffix.size() + extension.size();
    if (fixed >= MAX_FILE_NAME_BYTES) {
        std::string all = std::string(stem) + std::string(suffix) + std::string(extension);
        return std::string(cut_at_boundary(all, MAX_FILE_NAME_BYTES));
    }
    std::string out(cut_at_boundary(stem, MAX_FILE_NAME_BYTES - fixed));
    // A stem cut to nothing or to dots and spaces at its end would spoil the name.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out + std::string(suffix) + std::string(extension);
}

} // namespace

std::string make_safe_file_name(std::string_view name, std::string_view fallback) {
    std::string clean;
    clean.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t start = pos;
        const char32_t c = mapi::next_code_point(name, pos);
        const bool ill_formed =
            c == REPLACEMENT && pos - start == 1 && static_cast<unsigned char>(name[start]) >= 0x80;
        if (is_dropped(c))
            continue;
        if (ill_formed || is_replaced(c)) {
            clean.push_back('_');
            continue;
        }
        if (c == '.' && !clean.empty() && clean.back() == '.')
            continue; // "a..b" -> "a.b": no ".." anywhere
        clean.append(name.substr(start, pos - start));
    }
    const auto trimmed = [](char ch) { return ch == ' ' || ch == '.'; };
    std::size_t first = 0;
    while (first < clean.size() && trimmed(clean[first]))
        ++first;
    std::size_t last = clean.size();
    while (last > first && trimmed(clean[last - 1]))
        --last;
    std::string_view result(clean.data() + first, last - first);
    if (result.empty())
        return std::string(cut_at_boundary(fallback, MAX_FILE_NAME_BYTES));
    const auto [stem, extension] = split_extension(result);
    std::string out = fit(stem, {}, extension);
    return out.empty() || out.front() == '.' ? std::string(fallback) + out : out;
}

std::string numbered_file_name(std::string_view safe_name, unsigned n) {
    if (n <= 1)
        return std::string(cut_at_boundary(safe_name, MAX_FILE_NAME_BYTES));
    const auto [stem, extension] = split_extension(safe_name);
    return fit(stem, " (" + std::to_string(n) + ")", extension);
}

Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view bytes) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return Error{errno == ENOENT ? ErrorCode::NotFound : ErrorCode::Io, std::nullopt,
                     std::strerror(errno)};
    auto written = write_unique_file_at(dir_fd, name, bytes);
    ::close(dir_fd);
    if (!written)
        return written.error();
    return folder / *written;
}

Result<std::string> write_unique_file_at(int dir_fd, std::string_view name,
                                         std::string_view bytes) {
    try {
        const std::string safe = make_safe_file_name(name);
        for (unsigned n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
            std::string candidate = numbered_file_name(safe, n);
            Status written = write_new_file_at(dir_fd, candidate, bytes);
            if (written)
                return candidate;
            if (written.error().code != ErrorCode::Exists)
                return written.error();
        }
        return Error{ErrorCode::Exists, std::nullopt, "no free name for " + safe};
    } catch (const std::exception& e) {
        return Error{ErrorCode::Failed, std::nullopt, e.what()};
    }
}

} // namespace quill
