/*
 * Runs unrtf on an RTF file in the given directory and turns its output into UTF-8, either from
 * the Windows-1252 text rendering or from the text content of the HTML rendering parsed by
 * libxml2. A nonzero unrtf exit fails the current test, but the output is still converted and
 * returned.
 */
#include "export/unrtf_readback.h"

#include "export/mapi/utf16.h"
#include "headers/charset.h"
#include "support/run_program.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

namespace quill::test {

std::string unrtf_text(const std::filesystem::path& dir, const std::string& file) {
    const ProgramRun run = run_program({"unrtf", "--text", file}, dir);
    EXPECT_EQ(run.status, 0) << run.errors;
    return utf8_from_windows1252(run.output);
}

std::string unrtf_html_text(const std::filesystem::path& dir, const std::string& file) {
    const ProgramRun run = run_program({"unrtf", "--html", file}, dir);
    EXPECT_EQ(run.status, 0) << run.errors;
    std::string html;
    const std::string& in = run.output;
    for (std::size_t i = 0; i < in.size();) {
        unsigned high = 0, low = 0;
        int used = 0;
        // `used` stays 0 unless the closing semicolon also matched. For example, &#55357;&#56832;
        // becomes 65536 + (61 << 10) + 512, which is &#128512;.
        if (std::sscanf(in.c_str() + i, "&#%u;&#%u;%n", &high, &low, &used) == 2 && used > 0 &&
            high >= 0xD800 && high < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            html += "&#" + std::to_string(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)) + ";";
            i += static_cast<std::size_t>(used);
        } else {
            // Anything that is not a surrogate pair is copied one byte at a time.
            html.push_back(in[i++]);
        }
    }
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET);
    // An unparsable document yields empty text.
    if (!doc)
        return {};
    std::string text;
    if (xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc))) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return text;
}

bool latin1_only(const std::string& text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // next_code_point advances pos past each character.
        if (mapi::next_code_point(text, pos) > 0xFF)
            return false;
    }
    return true;
}

} // namespace quill::test
