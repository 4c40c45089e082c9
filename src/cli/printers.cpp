#include "cli/printers.h"

#include "engine/utf8.h"
#include "headers/charset.h"
#include "recovery/text_display.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quill::cli {

namespace {

// The texts that end a row, in their order on the line and in the element, with their JSON names.
struct TextColumn {
    const char* name;
    std::string message_row::*text;
};
constexpr TextColumn TEXT_COLUMNS[] = {
    {"from", &message_row::from},
    {"subject", &message_row::subject},
    {"date", &message_row::date},
};

void append_number(std::string& out, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A JSON string of valid UTF-8 text, escaped as the JSON library escapes it: the short
// escapes, \u00xx for the other control characters, every other character as it is.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    for (;;) {
        // Bytes that need no escape go over in one piece.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\')
                break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        if (run == text.size())
            break;
        const char c = text[run];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\u00";
            out += HEX[static_cast<unsigned char>(c) >> 4];
            out += HEX[static_cast<unsigned char>(c) & 0xF];
        }
        }
        i = run + 1;
    }
    out += '"';
}

// The row's element, two levels deep in the document, its texts valid UTF-8.
void append_json_element(std::string& out, const message_row& row, std::size_t number) {
    out += "{\n      \"row\": ";
    append_number(out, static_cast<std::int64_t>(number));
    out += ",\n      \"item\": ";
    append_number(out, row.item_data);
    out += ",\n      \"status\": ";
    append_json_string(out, row.status);
    out += row.attachment ? ",\n      \"attachment\": true" : ",\n      \"attachment\": false";
    out += row.complete ? ",\n      \"complete\": true" : ",\n      \"complete\": false";
    if (!row.complete) {
        out += ",\n      \"incomplete_reason\": ";
        append_json_string(out, row.incomplete_reason);
    }
    for (const TextColumn& column : TEXT_COLUMNS) {
        out += ",\n      \"";
        out += column.name;
        out += "\": ";
        append_json_string(out, row.*column.text);
    }
    out += "\n    }";
}

// The same through the JSON library, for texts with bytes that are not UTF-8: each
// becomes U+FFFD rather than failing the document.
void append_json_element_replacing(std::string& out, const message_row& row, std::size_t number) {
    nlohmann::ordered_json item = {{"row", number},
                                   {"item", row.item_data},
                                   {"status", row.status},
                                   {"attachment", row.attachment},
                                   {"complete", row.complete}};
    if (!row.complete)
        item["incomplete_reason"] = row.incomplete_reason;
    for (const TextColumn& column : TEXT_COLUMNS)
        item[column.name] = row.*column.text;
    const std::string text =
        item.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    for (char c : text) {
        out.push_back(c);
        if (c == '\n')
            out += "    ";
    }
}

std::string json_text(const std::string& text) {
    return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

RowPrinter::RowPrinter(std::FILE* out, bool json, const std::string& file, const char* mode)
    : m_out(out), m_json(json) {
    if (json) {
        m_head = "{\n  \"file\": " + json_text(file) + ",\n  \"mode\": " + json_text(mode) +
                 ",\n  \"rows\": ";
    }
}

void RowPrinter::append_row(message_row row) {
    // One line or element is made in a buffer kept from row to row and written at once.
    m_line.clear();
    if (!m_json) {
        // Text fields: the row's UTF-8 text with tabs and line breaks blanked and other
        // control characters shown as U+FFFD.
        append_number(m_line, static_cast<std::int64_t>(m_rows));
        m_line += '\t';
        m_line += row.status;
        m_line += row.attachment ? "\tA" : "\t-";
        for (const TextColumn& column : TEXT_COLUMNS) {
            m_line += '\t';
            append_terminal_text(m_line, row.*column.text);
        }
        m_line += '\n';
    } else {
        m_line += m_rows == 0 ? m_head + "[\n    " : ",\n    ";
        const bool valid =
            is_valid_utf8(row.status) && is_valid_utf8(row.incomplete_reason) &&
            std::all_of(std::begin(TEXT_COLUMNS), std::end(TEXT_COLUMNS),
                        [&](const TextColumn& column) { return is_valid_utf8(row.*column.text); });
        if (valid)
            append_json_element(m_line, row, m_rows);
        else
            append_json_element_replacing(m_line, row, m_rows);
    }
    std::fwrite(m_line.data(), 1, m_line.size(), m_out);
    ++m_rows;
}

void RowPrinter::finish() {
    if (!m_json)
        return;
    if (m_rows == 0)
        std::fputs((m_head + "[]\n}\n").c_str(), m_out);
    else
        std::fputs("\n  ]\n}\n", m_out);
}

void TerminalProgress::start(std::uint32_t maximum) {
    finish_line();
    m_maximum = maximum;
    m_next_position = 0;
    m_shown = -1;
}

void TerminalProgress::step(const char* text, std::uint64_t position) {
    if (position < m_next_position || m_maximum == 0)
        return;
    int permille = static_cast<int>(std::min<std::uint64_t>(position * 1000 / m_maximum, 1000));
    m_next_position = (static_cast<std::uint64_t>(permille) + 1) * m_maximum / 1000;
    if (permille / 10 == m_shown)
        return;
    m_shown = permille / 10;
    draw(text);
}

void TerminalProgress::step_run(const char* text, std::uint64_t first, std::uint64_t count,
                                std::uint64_t stride) {
    if (count != 0)
        step(text, first + (count - 1) * stride);
}

void TerminalProgress::draw(const char* text) {
    constexpr int WIDTH = 30;
    int filled = m_shown * WIDTH / 100;
    std::string label = text ? terminal_text(text) : std::string();
    if (label.size() > 40)
        label = std::string(utf8_prefix(label, 37)) + "...";
    std::fprintf(m_stream, "\r[%-*s] %3d%% %-40s", WIDTH,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(), m_shown,
                 label.c_str());
    std::fflush(m_stream);
    m_drawn = true;
}

void TerminalProgress::finish_line() {
    if (m_drawn) {
        std::fputc('\n', m_stream);
        std::fflush(m_stream);
    }
    m_drawn = false;
    m_maximum = 0;
}

} // namespace quill::cli
