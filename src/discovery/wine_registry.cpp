/*
 * Reads the text form of a Wine registry hive into a tree of keys held in one vector, with a hash
 * index from lowered key paths to positions, and answers RegistryView lookups from it. parse
 * splits the text into lines and requires the signature on the first. It then feeds section
 * headers to make_key and value lines to parse_value_data, both of which rely on
 * unescape_wine_text for quoted text. find and make_key fold paths the same way, so lookups ignore
 * ASCII case. Key 0 is the root, and every key records its children in the order they were first
 * made.
 */
#include "discovery/wine_registry.h"

#include "discovery/utf16.h"
#include "engine/ascii.h"

#include <cstdint>

namespace quill {

namespace {

constexpr std::string_view FILE_SIGNATURE = "WINE REGISTRY Version ";
constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

std::string_view trim_left(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

std::string_view trim_right(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "hex:aa,bb,..." data after the colon; nullopt on anything but hex pairs and commas.
std::optional<std::string> parse_hex_bytes(std::string_view data) {
    // Commas and blanks may sit between pairs but not inside one: "a b" fails, since each byte
    // takes two adjacent digits, and an odd trailing digit also fails. "01,0a" gives bytes 0x01
    // and 0x0A.
    std::string bytes;
    std::size_t i = 0;
    while (i < data.size()) {
        const char c = data[i];
        if (c == ',' || c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        const int high = hex_digit(c);
        const int low = i + 1 < data.size() ? hex_digit(data[i + 1]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

// The value after '=': its type and text, or nullopt when it does not parse.
std::optional<RegValue> parse_value_data(std::string_view data) {
    std::size_t pos = 0;
    // A plain quoted text is REG_SZ; whatever follows its closing quote is not looked at.
    if (starts_with(data, "\"")) {
        pos = 1;
        auto text = unescape_wine_text(data, pos, '"');
        if (!text)
            return std::nullopt;
        return RegValue{RegType::Sz, std::move(*text)};
    }
    // str(N) needs the exact "):\"" after the number. Types other than 1 and 2 are kept as Other
    // with no text, so the value exists but reads as empty.
    if (starts_with(data, "str(")) {
        const std::size_t close = data.find("):\"");
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view number = data.substr(4, close - 4);
        pos = close + 3;
        auto text = unescape_wine_text(data, pos, '"');
        if (!text)
            return std::nullopt;
        if (number == "1")
            return RegValue{RegType::Sz, std::move(*text)};
        if (number == "2")
            return RegValue{RegType::ExpandSz, std::move(*text)};
        return RegValue{RegType::Other, {}};
    }
    // Both hex forms have at least four characters here, so data[3] is in range. The bytes are
    // checked for every type, so malformed hex drops the value even when its type would be
    // discarded. Only types 1 and 2 are decoded, as UTF-16LE, into text.
    if (starts_with(data, "hex:") || starts_with(data, "hex(")) {
        RegType type = RegType::Other;
        std::size_t colon = 3;
        if (data[3] == '(') {
            colon = data.find("):");
            if (colon == std::string_view::npos)
                return std::nullopt;
            const std::string_view number = data.substr(4, colon - 4);
            if (number == "1")
                type = RegType::Sz;
            else if (number == "2")
                type = RegType::ExpandSz;
            ++colon;
        }
        auto bytes = parse_hex_bytes(data.substr(colon + 1));
        if (!bytes)
            return std::nullopt;
        if (type == RegType::Other)
            return RegValue{type, {}};
        return RegValue{type, utf16le_to_utf8(*bytes)};
    }
    // dword data is not checked; the value is recorded as Other.
    if (starts_with(data, "dword:"))
        return RegValue{RegType::Other, {}};
    // Anything else fails, and parse drops the line.
    return std::nullopt;
}

} // namespace

// Reads from pos up to the first unescaped `close`. A backslash at the very end, or no closing
// character, gives nullopt with pos left at the end of the line.
std::optional<std::string> unescape_wine_text(std::string_view line, std::size_t& pos, char close) {
    Utf8Builder out;
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == close)
            return out.finish();
        if (c != '\\') {
            out.byte(c);
            continue;
        }
        if (pos >= line.size())
            return std::nullopt;
        const char e = line[pos++];
        switch (e) {
        case 'a':
            out.unit(7);
            break;
        case 'b':
            out.unit(8);
            break;
        case 'e':
            out.unit(27);
            break;
        case 'f':
            out.unit(12);
            break;
        case 'n':
            out.unit(10);
            break;
        case 'r':
            out.unit(13);
            break;
        case 't':
            out.unit(9);
            break;
        case 'v':
            out.unit(11);
            break;
        case 'x': {
            // Up to four hex digits name one UTF-16 unit; without any, the x stands for itself.
            std::uint32_t value = 0;
            int digits = 0;
            // Example: "\x41g" reads 4 and 1, stops at g and yields unit 0x41; "\x12345" takes
            // only four digits and leaves 5 as plain text.
            while (digits < 4 && pos < line.size() && hex_digit(line[pos]) >= 0) {
                value = value << 4 | static_cast<std::uint32_t>(hex_digit(line[pos++]));
                ++digits;
            }
            if (digits == 0)
                out.byte('x');
            else
                out.unit(static_cast<std::uint16_t>(value));
            break;
        }
        default:
            // Octal takes one to three digits: "\101" gives 65, while "\8" is not octal and falls
            // to the plain-byte branch. Three digits can reach 0777, which exceeds a byte but fits
            // the 16-bit unit.
            if (e >= '0' && e <= '7') {
                std::uint32_t value = static_cast<std::uint32_t>(e - '0');
                for (int digits = 1;
                     digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
                     ++digits)
                    value = value << 3 | static_cast<std::uint32_t>(line[pos++] - '0');
                out.unit(static_cast<std::uint16_t>(value));
            } else {
                out.byte(e);
            }
        }
    }
    return std::nullopt;
}

// Builds the same folded path that make_key indexes. A key with no components maps to the root, 0,
// which is never in m_index.
std::size_t WineRegistry::find(std::string_view key) const {
    std::string folded;
    for (std::string_view part : split_key_path(key)) {
        if (!folded.empty())
            folded.push_back('\\');
        folded += ascii_lowered(std::string(part));
    }
    if (folded.empty())
        return 0;
    const auto found = m_index.find(folded);
    return found == m_index.end() ? NPOS : found->second;
}

// Walks the path one component at a time, reusing keys already indexed under the folded prefix and
// appending the missing ones, each linked as a child of its parent. Repeated or differently cased
// sections therefore land on the same key, which keeps the first spelling seen. Example: "[A\\B]"
// then "[a\\C]" make A, A\B and A\C, with A holding two children.
std::size_t WineRegistry::make_key(std::string_view key) {
    std::size_t current = 0;
    std::string path;
    std::string folded;
    for (std::string_view part : split_key_path(key)) {
        if (!path.empty()) {
            path.push_back('\\');
            folded.push_back('\\');
        }
        path += part;
        folded += ascii_lowered(std::string(part));
        const auto found = m_index.find(folded);
        if (found != m_index.end()) {
            current = found->second;
            continue;
        }
        const std::size_t made = m_keys.size();
        // push_back may reallocate m_keys, so the parent is reached by index afterwards rather
        // than through a reference taken before.
        m_keys.push_back(Key{path, {}, {}});
        m_keys[current].children.push_back(made);
        m_index.emplace(folded, made);
        current = made;
    }
    return current;
}

WineRegistry WineRegistry::parse(std::string_view text) {
    WineRegistry registry;
    std::vector<std::string_view> lines;
    // Splits on line feeds only; trim_right removes the carriage return of CRLF lines along with
    // trailing blanks.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(trim_right(text.substr(start, end - start)));
        start = end + 1;
    }
    // Without the signature on the first line, the result holds the root alone and every lookup
    // below it fails.
    if (lines.empty() || !starts_with(lines[0], FILE_SIGNATURE))
        return registry;

    std::size_t current = NPOS; // values outside a sound section are dropped
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = trim_left(lines[i]);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            std::size_t pos = 1;
            // A header not closed by ']' resets current to NPOS, so the values under it are
            // dropped until the next sound header. Text after ']', such as the time, is ignored.
            const auto key = unescape_wine_text(line, pos, ']');
            current = key ? registry.make_key(*key) : NPOS;
            continue;
        }
        // Lines starting with '#' were already skipped above; only quoted names and '@' remain,
        // '@' being the default value with an empty name.
        if (line[0] != '"' && line[0] != '@')
            continue;

        std::string name;
        std::size_t pos = 1;
        if (line[0] == '"') {
            auto unescaped = unescape_wine_text(line, pos, '"');
            if (!unescaped)
                continue;
            name = std::move(*unescaped);
        }
        // For '@', pos is still 1, so '=' must follow it directly.
        if (pos >= line.size() || line[pos] != '=')
            continue;
        std::string data(line.substr(pos + 1));
        // Hex data goes on over the following lines while a line ends in a backslash; a value
        // whose continuation is missing (a cut file) is dropped.
        bool complete = true;
        // Continuation lines are consumed by advancing i even when current is NPOS, so they are
        // never read as lines of their own.
        if (starts_with(data, "hex")) {
            while (!data.empty() && data.back() == '\\') {
                data.pop_back();
                if (i + 1 >= lines.size()) {
                    complete = false;
                    break;
                }
                data += trim_left(lines[++i]);
            }
        }
        if (!complete || current == NPOS)
            continue;
        auto value = parse_value_data(data);
        if (!value)
            continue;
        // A name repeated within a key, compared without case, replaces the earlier value in its
        // place and keeps the first spelling.
        auto& values = registry.m_keys[current].values;
        bool replaced = false;
        for (auto& [existing, stored] : values) {
            if (equals_ignoring_case(existing, name)) {
                stored = std::move(*value);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            values.emplace_back(std::move(name), std::move(*value));
    }
    return registry;
}

// Children are listed in the order their keys were made, each by its last component as first
// spelled. An absent key gives nullopt; an existing key with no subkeys gives an empty list.
std::optional<std::vector<std::string>> WineRegistry::list_subkeys(std::string_view key) const {
    const std::size_t index = find(key);
    if (index == NPOS)
        return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t child : m_keys[index].children) {
        const std::string& path = m_keys[child].path;
        const std::size_t slash = path.rfind('\\');
        names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return names;
}

std::optional<RegValue> WineRegistry::read_value(std::string_view key,
                                                 std::string_view name) const {
    const std::size_t index = find(key);
    if (index == NPOS)
        return std::nullopt;
    for (const auto& [existing, value] : m_keys[index].values) {
        if (equals_ignoring_case(existing, name))
            return value;
    }
    return std::nullopt;
}

// Keys come in the order make_key created them, including ancestors made implicitly, which hold no
// values of their own.
std::vector<WineRegistry::Entry> WineRegistry::entries() const {
    std::vector<Entry> all;
    for (const Key& key : m_keys) {
        for (const auto& [name, value] : key.values)
            all.push_back(Entry{key.path, name, value});
    }
    return all;
}

} // namespace quill
