/*
 * Turns a finished ConvertReport into two documents. convert_report_json writes every report field
 * and one object per folder as indented JSON. convert_report_html builds one self-contained page:
 * a summary, an inline SVG bar chart from chart_svg, and a table with a row per folder. Paths,
 * names, reasons and errors from the report pass through html_text before they reach the page, and
 * numbers are written with std::to_string or fixed.
 */
#include "engine/utf8.h"
#include "export/store_convert.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quill {

namespace {

using Json = nlohmann::ordered_json;

// Text for an HTML page: the five characters that mean something in markup become references,
// and control characters other than tab and line feed go, so that nothing from a store or a
// message can open an element, an attribute or a script.
std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // The cast to unsigned char keeps bytes of 0x80 and above, so multibyte UTF-8 passes
            // through unchanged while bytes below 0x20 (other than tab and line feed) are dropped.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
                break;
            if (c == 0x7F)
                break;
            out += c;
        }
    }
    return out;
}

// Rounds to the given number of decimals, so fixed(3.14159, 2) gives "3.14". snprintf cuts the
// text to fit the 64-byte buffer.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// An error outranks a count of unwritten messages, and only a folder with neither reads "ok".
std::string folder_status(const ConvertFolderReport& f) {
    if (!f.error.empty())
        return f.error;
    if (f.not_written > 0)
        return std::to_string(f.not_written) + " not written";
    return "ok";
}

// The chart: one bar per folder (messages saved, and those found but not saved), the folders
// with the most messages first, at most CHART_FOLDERS of them.
constexpr std::size_t CHART_FOLDERS = 40;

std::string chart_svg(const ConvertReport& report) {
    std::vector<const ConvertFolderReport*> folders;
    for (const ConvertFolderReport& f : report.folders)
        folders.push_back(&f);
    // stable_sort keeps folders with equal counts in report order, so ties are drawn in the same
    // order on every run.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const ConvertFolderReport* a, const ConvertFolderReport* b) {
                         return a->found > b->found;
                     });
    if (folders.size() > CHART_FOLDERS)
        folders.resize(CHART_FOLDERS);
    // most starts at 1, so the width division below never divides by zero when every folder found
    // nothing.
    std::size_t most = 1;
    for (const ConvertFolderReport* f : folders)
        most = std::max(most, f->found);
    constexpr int LABEL = 260, BAR = 420, ROW = 22, NUMBER = 120;
    const int height = static_cast<int>(folders.size()) * ROW + 10;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(LABEL + BAR + NUMBER) + "\" height=\"" +
                      std::to_string(height) +
                      "\" role=\"img\" aria-label=\"Messages per folder\">\n";
    int y = 5;
    for (const ConvertFolderReport* f : folders) {
        // Widths scale to the largest count: with most 200 and BAR 420, a folder that found 50
        // gets 105 pixels. saved is clamped to found, so the saved bar, drawn over the found bar,
        // never runs past it.
        const int found_width = static_cast<int>(static_cast<double>(f->found) * BAR / most);
        const int saved_width =
            static_cast<int>(static_cast<double>(std::min(f->saved, f->found)) * BAR / most);
        std::string label = f->path;
        // A label over 40 bytes is cut to a UTF-8 prefix of at most 37 bytes plus "...", so it
        // stays within 40 bytes and no character is split.
        if (label.size() > 40)
            label = std::string(utf8_prefix(label, 37)) + "...";
        svg += "<text x=\"" + std::to_string(LABEL - 6) + "\" y=\"" + std::to_string(y + 15) +
               "\" text-anchor=\"end\" font-size=\"12\">" + html_text(label) + "</text>\n";
        svg += "<rect x=\"" + std::to_string(LABEL) + "\" y=\"" + std::to_string(y + 3) +
               "\" width=\"" + std::to_string(found_width) +
               "\" height=\"16\" fill=\"#e0b0b0\"/>\n";
        svg += "<rect x=\"" + std::to_string(LABEL) + "\" y=\"" + std::to_string(y + 3) +
               "\" width=\"" + std::to_string(saved_width) +
               "\" height=\"16\" fill=\"#4a7fb5\"/>\n";
        // The saved/found numbers start 6 pixels past the end of the found bar, so they follow
        // each bar's length.
        svg += "<text x=\"" + std::to_string(LABEL + found_width + 6) + "\" y=\"" +
               std::to_string(y + 15) + "\" font-size=\"12\">" + std::to_string(f->saved) + " / " +
               std::to_string(f->found) + "</text>\n";
        y += ROW;
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace

std::string convert_report_json(const ConvertReport& report) {
    Json doc;
    doc["root"] = report.root.string();
    doc["format"] = convert_format_name(report.format);
    doc["mode"] = convert_mode_name(report.mode);
    doc["include_deleted"] = report.include_deleted;
    doc["output"] = report.output.string();
    doc["folder_list_problem"] = report.folder_list_problem;
    doc["completed"] = report.completed;
    doc["stopped"] = report.stopped;
    doc["error"] = report.error;
    doc["seconds"] = report.seconds;
    // Folders marked deleted_folder are left out of this top-level total, though each folder's own
    // entry below still carries its found count.
    std::size_t found = 0;
    for (const ConvertFolderReport& f : report.folders)
        found += f.deleted_folder ? 0 : f.found;
    doc["found"] = found;
    doc["requested"] = report.requested();
    doc["saved"] = report.saved();
    doc["incomplete"] = report.incomplete();
    doc["failed_folders"] = report.failed_folders();
    doc["exit_status"] = report.exit_status();
    doc["folders"] = Json::array();
    for (const ConvertFolderReport& f : report.folders) {
        doc["folders"].push_back({{"path", f.path},
                                  {"name", f.name},
                                  {"file", f.file},
                                  {"listed", f.listed},
                                  {"deleted_folder", f.deleted_folder},
                                  {"mode", f.mode},
                                  {"found", f.found},
                                  {"saved", f.saved},
                                  {"incomplete", f.incomplete},
                                  {"deleted", f.deleted},
                                  {"not_written", f.not_written},
                                  {"damage", f.damage},
                                  {"damage_reasons", f.damage_reasons},
                                  {"error", f.error},
                                  {"seconds", f.seconds}});
    }
    // Names from a disk need not be UTF-8: such bytes are replaced rather than refused.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string convert_report_html(const ConvertReport& report) {
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing on the page may run or load anything.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; img-src data:\">\n";
    // The policy's style-src 'unsafe-inline' is what lets this inline style block apply while
    // scripts and external loads stay blocked.
    page += "<title>Conversion report</title>\n<style>\n"
            "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
            "table{border-collapse:collapse;margin-top:1em}\n"
            "th,td{border:1px solid #bbb;padding:3px 8px;font-size:13px;text-align:left}\n"
            "td.n{text-align:right}\ntr.bad td{background:#fbe9e9}\n"
            ".key span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px}\n"
            "</style>\n</head>\n<body>\n";
    page += "<h1>Conversion report</h1>\n<p>Store Root: <code>" + html_text(report.root.string()) +
            "</code><br>\nOutput: <code>" + html_text(report.output.string()) + "</code> (" +
            convert_format_name(report.format) + ", mode " + convert_mode_name(report.mode) +
            (report.include_deleted ? ", deleted messages included" : "") + ")<br>\n";
    page += html_text(report.summary_line()) + " in " + fixed(report.seconds, 1) + " s</p>\n";
    // The reason is escaped like every other report text; the note only appears when the problem
    // string is non-empty.
    if (!report.folder_list_problem.empty())
        page += "<p>Folders.dbx was not used (" + html_text(report.folder_list_problem) +
                "): every store file of the folder is at the top, named after its file.</p>\n";
    if (report.stopped)
        page += "<p><strong>The conversion was stopped before its end.</strong></p>\n";
    page += "<h2>Messages per folder</h2>\n<p class=\"key\"><span style=\"background:#4a7fb5\">"
            "</span>saved<span style=\"background:#e0b0b0\"></span>found, not saved</p>\n";
    page += chart_svg(report);
    // This note appears only when chart_svg has cut the list to CHART_FOLDERS bars.
    if (report.folders.size() > CHART_FOLDERS)
        page += "<p>The chart shows the " + std::to_string(CHART_FOLDERS) +
                " folders with the most messages.</p>\n";
    page += "<h2>Folders</h2>\n<table>\n<tr><th>Folder</th><th>File</th><th>Mode</th>"
            "<th>Found</th><th>Saved</th><th>Incomplete</th><th>Deleted</th><th>Damage</th>"
            "<th>Time (s)</th><th>Result</th></tr>\n";
    for (const ConvertFolderReport& f : report.folders) {
        // A row is marked bad under the same conditions that make folder_status return anything
        // but "ok", so the shaded rows and the Result column agree.
        const bool bad = !f.error.empty() || f.not_written > 0;
        // The damage count is a number and goes in as is; each reason is escaped and placed on its
        // own line with a br element.
        std::string damage = std::to_string(f.damage);
        for (const std::string& reason : f.damage_reasons)
            damage += "<br>" + html_text(reason);
        // "(unlisted)" is added only when the folder names a file that was not listed.
        page += std::string(bad ? "<tr class=\"bad\">" : "<tr>") + "<td>" + html_text(f.path) +
                "</td><td>" + html_text(f.file) +
                (f.listed || f.file.empty() ? "" : " (unlisted)") + "</td><td>" +
                html_text(f.mode) + "</td><td class=\"n\">" + std::to_string(f.found) +
                "</td><td class=\"n\">" + std::to_string(f.saved) + "</td><td class=\"n\">" +
                std::to_string(f.incomplete) + "</td><td class=\"n\">" + std::to_string(f.deleted) +
                "</td><td>" + damage + "</td><td class=\"n\">" + fixed(f.seconds, 2) + "</td><td>" +
                html_text(folder_status(f)) + "</td></tr>\n";
    }
    page += "</table>\n</body>\n</html>\n";
    return page;
}

} // namespace quill
