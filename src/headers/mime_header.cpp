/*
 * Parses MIME header values: unfolding, splitting address lists into mailboxes, reading
 * Content-Type and Content-Disposition parameters, and decoding encoded words and dates into
 * UTF-8. A few scanners step over quoted strings, comments and domain literals, so that delimiters
 * inside them are ignored. Each scanner returns the index just past the construct, or the text's
 * end when it is not closed. parse_mailbox_list cuts the value at top-level separators and hands
 * each piece to add_mailbox, which splits the angle-bracketed address from the display name.
 * header_parameter collects every parameter and prefers the RFC 2231 forms. decode_header_text
 * pads base64 words before decoding, and the functions share no state.
 */
#include "headers/mime_header.h"

#include "engine/ascii.h"
#include "headers/charset.h"
#include "headers/decode.h"
#include "headers/header_fields.h"

#include <algorithm>
#include <map>
#include <utility>

namespace quill {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Only spaces and tabs are trimmed, so any line break or other control byte at either end stays.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Past the quoted string that opens at `at`; the end of the text when it is not closed.
std::size_t skip_quoted(std::string_view text, std::size_t at) {
    // A backslash skips the byte after it, so an escaped quote does not close the string; for
    // `"a\"b"` at 0 the scan visits 1, 2, 4 and 5 and returns 6.
    std::size_t i = at + 1;
    while (i < text.size()) {
        if (text[i] == '\\')
            i += 2;
        else if (text[i] == '"')
            return i + 1;
        else
            ++i;
    }
    return text.size();
}

// Past the comment (with its nested comments) that opens at `at`.
std::size_t skip_comment(std::string_view text, std::size_t at) {
    // The opening "(" at `at` raises depth to 1, and the ")" that brings it back to 0 ends the
    // comment; for "(a(b)c)d" at 0 it returns 7. Quotes inside a comment get no special treatment.
    int depth = 0;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return i + 1;
        ++i;
    }
    return text.size();
}

// Past the domain literal ("[...]") that opens at `at`.
std::size_t skip_literal(std::string_view text, std::size_t at) {
    // Literals have no nesting or escapes: the first "]" closes one.
    const std::size_t close = text.find(']', at);
    return close == std::string_view::npos ? text.size() : close + 1;
}

// The contents of a quoted string or comment without its delimiters, escapes undone.
std::string unescaped(std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash escapes only when a byte follows it; a lone trailing backslash is kept as it
        // is.
        if (inner[i] == '\\' && i + 1 < inner.size())
            ++i;
        out += inner[i];
    }
    return out;
}

// A display name: quoted strings unquoted, comments left out, encoded words decoded.
std::string phrase_text(std::string_view text) {
    std::string out;
    std::string comment;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = skip_quoted(text, i);
            // The closing quote is dropped only when one was found; for an unclosed `"ab` the
            // rest, "ab", is the content.
            const std::size_t inner_end = end > i + 1 && text[end - 1] == '"' ? end - 1 : end;
            out += unescaped(text.substr(i + 1, inner_end - i - 1));
            i = end;
        } else if (c == '(') {
            const std::size_t end = skip_comment(text, i);
            // Comments never join the name; only the first one is kept, as the fallback used
            // below.
            if (comment.empty()) {
                // skip_comment always returns past the "(", so end - 1 is a valid index.
                const std::size_t inner_end = text[end - 1] == ')' ? end - 1 : end;
                comment = unescaped(text.substr(i + 1, inner_end - i - 1));
            }
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    // A name given only as a comment ("(Jane Doe)") is still the name.
    if (trimmed(out).empty())
        out = comment;
    // Decoding runs after unquoting, so encoded words written inside quoted strings are decoded as
    // well.
    return decode_header_text(out);
}

// The addr-spec of a mailbox text without angle brackets: comments and blanks left out.
std::string bare_address(std::string_view text) {
    // Blanks are dropped only outside quoted strings, which are kept with their quotes; " john .
    // doe @ host (x)" becomes "john.doe@host".
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '(') {
            i = skip_comment(text, i);
        } else if (c == '"') {
            const std::size_t end = skip_quoted(text, i);
            out.append(text.substr(i, end - i));
            i = end;
        } else {
            if (!is_blank(c))
                out += c;
            ++i;
        }
    }
    return out;
}

// The first comment of a text, decoded: the old "address (Name)" form.
std::string comment_name(std::string_view text) {
    // Quoted strings are skipped so that a "(" inside them is not taken as a comment; with no
    // comment the result is empty.
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            i = skip_quoted(text, i);
        } else if (text[i] == '(') {
            const std::size_t end = skip_comment(text, i);
            const std::size_t inner_end = text[end - 1] == ')' ? end - 1 : end;
            return decode_header_text(unescaped(text.substr(i + 1, inner_end - i - 1)));
        } else {
            ++i;
        }
    }
    return {};
}

void add_mailbox(std::string_view text, std::vector<Mailbox>& out) {
    // Pieces holding only blanks, as between ",,", add no mailbox.
    text = trimmed(text);
    if (text.empty())
        return;
    // An angle-bracketed address, outside quoted strings and comments.
    std::size_t i = 0;
    // The first "<" found outside quoted strings and comments marks the address; a "<" inside a
    // quoted name does not.
    std::size_t open = std::string_view::npos;
    while (i < text.size() && open == std::string_view::npos) {
        const char c = text[i];
        if (c == '"')
            i = skip_quoted(text, i);
        else if (c == '(')
            i = skip_comment(text, i);
        else if (c == '<')
            open = i;
        else
            ++i;
    }
    Mailbox box;
    if (open != std::string_view::npos) {
        // The close search skips quoted strings only, and an unclosed "<" takes the rest of the
        // text.
        std::size_t close = open + 1;
        while (close < text.size() && text[close] != '>') {
            if (text[close] == '"')
                close = skip_quoted(text, close);
            else
                ++close;
        }
        std::string address =
            bare_address(text.substr(open + 1, std::min(close, text.size()) - open - 1));
        // An obsolete source route ("<@relay:user@host>") is not part of the address.
        if (!address.empty() && address.front() == '@') {
            const std::size_t colon = address.find(':');
            address = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        }
        box.address = std::move(address);
        // The display name is the phrase before the "<".
        box.name = std::string(trimmed(phrase_text(text.substr(0, open))));
    } else {
        // Without angle brackets the whole text, minus its comments, is the address and the first
        // comment is the name: "jane@host (Jane)" gives "Jane" and "jane@host".
        box.address = bare_address(text);
        box.name = std::string(trimmed(comment_name(text)));
    }
    // A piece such as "<>" alone yields neither a name nor an address and is dropped.
    if (!box.name.empty() || !box.address.empty())
        out.push_back(std::move(box));
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two hex digits after it; otherwise it is copied as is, as in "%2" at the
        // end.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Parameter {
    std::string name; // lower case
    std::string value;
};

// The parameters after the first ";" of a value, quoted values unquoted.
std::vector<Parameter> parameters(std::string_view value) {
    // The first loop steps past the main value, skipping quoted strings and comments, so that a
    // ";" inside them does not start a parameter.
    std::vector<Parameter> out;
    std::size_t i = 0;
    // The main value.
    while (i < value.size() && value[i] != ';') {
        if (value[i] == '"')
            i = skip_quoted(value, i);
        else if (value[i] == '(')
            i = skip_comment(value, i);
        else
            ++i;
    }
    while (i < value.size()) {
        // Each pass consumes one ";" and reads up to the next one, unquoting values and dropping
        // comments.
        ++i; // the ";"
        std::string text;
        while (i < value.size() && value[i] != ';') {
            if (value[i] == '"') {
                const std::size_t end = skip_quoted(value, i);
                const std::size_t inner_end = end > i + 1 && value[end - 1] == '"' ? end - 1 : end;
                text += unescaped(value.substr(i + 1, inner_end - i - 1));
                i = end;
            } else if (value[i] == '(') {
                i = skip_comment(value, i);
            } else {
                text += value[i];
                ++i;
            }
        }
        const std::size_t eq = text.find('=');
        // Parts without "=" are skipped, and so are empty parts from ";;" or a trailing ";".
        if (eq == std::string::npos)
            continue;
        Parameter p;
        p.name = ascii_lowered(std::string(trimmed(std::string_view(text).substr(0, eq))));
        p.value = std::string(trimmed(std::string_view(text).substr(eq + 1)));
        // Blanks inside the name are removed too, so "Name *0 = x" gives the name "name*0" and the
        // value "x".
        std::erase_if(p.name, is_blank);
        out.push_back(std::move(p));
    }
    return out;
}

// The value with each B-encoded word's base64 completed by its pads: writers that leave the
// pads out ("=?utf-8?b?R3LDvMOfZQ?=") still mean the bytes of the last group.
std::string padded_words(const std::string& value) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t open = value.find("=?", i);
        if (open == std::string::npos)
            break;
        // An encoded word is "=?" charset "?" encoding "?" text "?="; if any of its delimiters is
        // missing, the scan stops and the rest is copied unchanged.
        const std::size_t q1 = value.find('?', open + 2);
        const std::size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
        const std::size_t close = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
        if (close == std::string::npos)
            break;
        // This copies everything from `i` through the word's text, leaving out its closing "?=",
        // which is appended after any pads.
        out.append(value, i, close - i);
        // q2 == q1 + 2 means the encoding is a single letter, here B or b.
        if (q2 == q1 + 2 && (value[q1 + 1] == 'B' || value[q1 + 1] == 'b')) {
            std::size_t values = 0;
            for (std::size_t k = q2 + 1; k < close; ++k) {
                const char c = value[k];
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=')
                    ++values;
            }
            // The count includes existing "=" pads. Seven characters leave a remainder of 3 and
            // get one "=", and ten characters get two. A remainder of 1 cannot make a byte, so it
            // gets no pads.
            if (values % 4 >= 2)
                out.append(4 - values % 4, '=');
        }
        out += "?=";
        i = close + 2;
    }
    out.append(value, i);
    return out;
}

} // namespace

std::string unfold_header_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // Every CR and LF is removed wherever it stands, while the blank that begins a folded line
    // stays in the value.
    for (char c : raw) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    return std::string(trimmed(out));
}

std::string decode_header_text(std::string_view raw) {
    const std::string value = padded_words(unfold_header_value(raw));
    std::string out;
    // On DECODE_OK and DECODE_BAD_WORD `out` is used; any other result decodes the whole padded
    // value as undeclared text.
    const int result = decode_header_value_utf8(value.c_str(), &out);
    // A malformed word keeps its text: the output holds the decoded start and the rest as is.
    if (result == DECODE_OK || result == DECODE_BAD_WORD)
        return out;
    return utf8_from_undeclared(value);
}

std::vector<Mailbox> parse_mailbox_list(std::string_view raw) {
    const std::string value = unfold_header_value(raw);
    const std::string_view text(value);
    std::vector<Mailbox> out;
    std::size_t start = 0;
    std::size_t i = 0;
    // While inside "<...>", commas, semicolons and colons do not split mailboxes.
    bool angle = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skip_quoted(text, i);
            continue;
        }
        if (c == '(') {
            i = skip_comment(text, i);
            continue;
        }
        // A domain literal is skipped so that a "," or ":" inside "[...]" does not split.
        if (c == '[') {
            i = skip_literal(text, i);
            continue;
        }
        if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (!angle && (c == ',' || c == ';')) {
            add_mailbox(text.substr(start, i - start), out);
            start = i + 1;
        } else if (!angle && c == ':') {
            // A group's name: its members follow.
            start = i + 1;
        }
        ++i;
    }
    // The text after the last separator is the final piece.
    add_mailbox(text.substr(start), out);
    return out;
}

std::optional<std::string> header_parameter(std::string_view raw, std::string_view name) {
    const std::string value = unfold_header_value(raw);
    const std::string wanted = ascii_lowered(std::string(name));
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    // Sections of a parameter continued over several parameters, by number: text and whether
    // it is percent-encoded.
    std::map<unsigned, std::pair<std::string, bool>> sections;
    for (Parameter& p : parameters(value)) {
        if (p.name == wanted) {
            // Of repeated plain parameters, the first one wins.
            if (!plain)
                plain = std::move(p.value);
            continue;
        }
        // Only names that are `wanted` directly followed by "*" go further, so "filename" does not
        // match "filenamex*".
        if (p.name.size() <= wanted.size() || p.name.compare(0, wanted.size(), wanted) != 0 ||
            p.name[wanted.size()] != '*')
            continue;
        std::string_view rest = std::string_view(p.name).substr(wanted.size() + 1);
        // A bare "name*" is the single extended value, and its first occurrence wins.
        if (rest.empty()) {
            if (!extended)
                extended = std::move(p.value);
            continue;
        }
        // A trailing "*" on a section marks its text as percent-encoded.
        const bool encoded = rest.back() == '*';
        if (encoded)
            rest.remove_suffix(1);
        // Section numbers of one to four digits are accepted, so stoul cannot overflow; anything
        // else is ignored.
        if (rest.empty() || rest.size() > 4 ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const unsigned number = static_cast<unsigned>(std::stoul(std::string(rest)));
        // emplace keeps the first section for a repeated number, and the map joins sections in
        // numeric order wherever they were written.
        sections.emplace(number, std::make_pair(std::move(p.value), encoded));
    }
    // charset'language'text: the charset and the text's bytes.
    auto split_charset = [](const std::string& text) {
        // Without two apostrophes the whole text is returned with an empty charset;
        // "utf-8'en'a%20b" gives "utf-8" and "a%20b".
        const std::size_t first = text.find('\'');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : text.find('\'', first + 1);
        if (second == std::string::npos)
            return std::make_pair(std::string(), text);
        return std::make_pair(text.substr(0, first), text.substr(second + 1));
    };
    // The order of precedence is the extended value, then sections, then the plain value.
    if (extended) {
        auto [charset, text] = split_charset(*extended);
        return utf8_from_charset(percent_decoded(text), charset);
    }
    if (!sections.empty()) {
        std::string charset;
        std::string bytes;
        bool any_encoded = false;
        for (auto& [number, section] : sections) {
            auto& [text, encoded] = section;
            if (encoded) {
                // A charset is read only from the lowest-numbered section, and only when that
                // section is encoded: with name*0*=utf-8''a and name*1*=%20b the bytes are "a b"
                // in utf-8.
                if (!any_encoded && number == sections.begin()->first) {
                    auto split = split_charset(text);
                    charset = std::move(split.first);
                    text = std::move(split.second);
                }
                bytes += percent_decoded(text);
                any_encoded = true;
            } else {
                bytes += text;
            }
        }
        // When no section is encoded, the joined text is decoded as header text, so it may hold
        // encoded words.
        return any_encoded ? utf8_from_charset(bytes, charset) : decode_header_text(bytes);
    }
    if (plain)
        return decode_header_text(*plain);
    return std::nullopt;
}

std::string header_main_value(std::string_view raw) {
    const std::string value = unfold_header_value(raw);
    std::string out;
    std::size_t i = 0;
    // The value ends at the first ";". Comments are dropped, and blanks and quote marks are
    // removed, so " Text/Plain (x); charset=a" gives "text/plain".
    while (i < value.size() && value[i] != ';') {
        if (value[i] == '(') {
            i = skip_comment(value, i);
            continue;
        }
        if (!is_blank(value[i]) && value[i] != '"')
            out += ascii_lower(value[i]);
        ++i;
    }
    return out;
}

std::optional<std::int64_t> header_date_seconds(std::string_view raw) {
    const std::string date = unfold_header_value(raw);
    const char* cursor = date.c_str();
    calendar_fields calendar;
    int zone = 0;
    if (parse_date_time(cursor, date.c_str() + date.size(), calendar, zone) != HEADER_STEP_OK)
        return std::nullopt;
    // The parsed calendar fields and zone are combined into seconds.
    return make_time(calendar, zone);
}

std::optional<std::int64_t> received_date_seconds(std::string_view raw) {
    const std::string value = unfold_header_value(raw);
    // The date-time follows the last ";", since earlier clauses may contain semicolons; without
    // any ";" there is no date.
    const std::size_t semicolon = value.rfind(';');
    if (semicolon == std::string::npos)
        return std::nullopt;
    return header_date_seconds(std::string_view(value).substr(semicolon + 1));
}

} // namespace quill
