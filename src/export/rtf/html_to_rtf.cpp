/*
 * Converts an HTML body into RTF through libxml2's HTML parser. The parsed tree is walked by
 * Converter, which writes control words and text to an RtfBuilder. Converter tracks whether a
 * paragraph or line has started, whether a space is pending, and the current list and preformatted
 * nesting. That state is what keeps adjacent block ends down to a single \par and collapses white
 * space. charset_of_codepage gives the parser the input encoding for the message's code page.
 */
#include "export/rtf/html_to_rtf.h"

#include <cstring>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <memory>
#include <mutex>
#include <string>

namespace quill::rtf {

// Unlisted code pages, 0 included, yield nullptr, so the parser falls back on the document's own
// declaration.
const char* charset_of_codepage(std::int32_t codepage) {
    switch (codepage) {
    case 65001:
        return "UTF-8";
    case 1200:
        return "UTF-16LE";
    case 1201:
        return "UTF-16BE";
    case 20127:
        return "US-ASCII";
    case 874:
        return "windows-874";
    case 932:
        return "SHIFT_JIS";
    case 936:
        return "GBK";
    case 949:
        return "CP949";
    case 950:
        return "BIG5";
    case 1250:
        return "windows-1250";
    case 1251:
        return "windows-1251";
    case 1252:
        return "windows-1252";
    case 1253:
        return "windows-1253";
    case 1254:
        return "windows-1254";
    case 1255:
        return "windows-1255";
    case 1256:
        return "windows-1256";
    case 1257:
        return "windows-1257";
    case 1258:
        return "windows-1258";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 28591:
        return "ISO-8859-1";
    case 28592:
        return "ISO-8859-2";
    case 28593:
        return "ISO-8859-3";
    case 28594:
        return "ISO-8859-4";
    case 28595:
        return "ISO-8859-5";
    case 28596:
        return "ISO-8859-6";
    case 28597:
        return "ISO-8859-7";
    case 28598:
        return "ISO-8859-8";
    case 28599:
        return "ISO-8859-9";
    case 28603:
        return "ISO-8859-13";
    case 28605:
        return "ISO-8859-15";
    case 50220:
        return "ISO-2022-JP";
    case 51932:
        return "EUC-JP";
    case 51949:
        return "EUC-KR";
    case 54936:
        return "GB18030";
    default:
        return nullptr;
    }
}

namespace {

// Lets DocPtr free the parsed tree on every return path.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Deeper nesting than this is written as plain text: the walk's recursion stays bounded on
// hostile input.
constexpr int MAX_DEPTH = 200;
// Indent per list level; 360 twips is a quarter inch.
constexpr int INDENT_TWIPS = 360;

// A node without a name, such as a text node, matches nothing.
bool is_named(const xmlNode* node, const char* name) {
    return node->name && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool is_any(const xmlNode* node, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (is_named(node, n))
            return true;
    return false;
}

// xmlGetProp returns a copy that must be freed; a missing attribute gives an empty string.
std::string attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

// Walks the tree depth first, writing RTF as it goes. The member flags carry layout state from one
// node to the next, so the same Converter must see the nodes in document order.
class Converter {
  public:
    explicit Converter(RtfBuilder& out) : m_out(out) {}

    void element_children(const xmlNode* node, int depth) {
        for (const xmlNode* child = node->children; child; child = child->next)
            visit(child, depth + 1);
    }

    // Text and CDATA go through white-space handling. Comments and other non-element nodes are
    // dropped. The listed elements are dropped together with everything inside them.
    void visit(const xmlNode* node, int depth) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            text(reinterpret_cast<const char*>(node->content));
            return;
        }
        if (node->type != XML_ELEMENT_NODE)
            return;
        if (is_any(node, {"head", "script", "style", "title", "template", "noscript", "iframe",
                          "object", "embed", "select", "button"}))
            return;
        // Past MAX_DEPTH the whole subtree's text is written as one run, with no further recursion
        // and no formatting.
        if (depth > MAX_DEPTH) {
            xmlChar* all = xmlNodeGetContent(node);
            text(all ? reinterpret_cast<const char*>(all) : "");
            xmlFree(all);
            return;
        }

        // Elements not named in any branch (span, font and the like) keep only their children.
        if (is_named(node, "br")) {
            line_break();
        } else if (is_any(node, {"b", "strong"})) {
            group(node, depth, "{\\b ");
        } else if (is_any(node, {"i", "em", "cite", "var", "dfn"})) {
            group(node, depth, "{\\i ");
        } else if (is_any(node, {"u", "ins"})) {
            group(node, depth, "{\\ul ");
        } else if (is_any(node, {"s", "strike", "del"})) {
            group(node, depth, "{\\strike ");
        } else if (is_any(node, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
            // A heading becomes a bold paragraph of its own.
            paragraph_break();
            group(node, depth, "{\\b ");
            paragraph_break();
        } else if (is_any(node, {"ul", "ol", "dir", "menu"})) {
            list(node, depth, is_named(node, "ol"));
        } else if (is_named(node, "li")) {
            item(node, depth);
        } else if (is_named(node, "a")) {
            link(node, depth);
        } else if (is_any(node, {"td", "th"})) {
            // Cells after the first in a row are set apart by a tab; each tr sets m_at_row_start
            // again.
            if (!m_at_row_start)
                m_out.text("\t");
            m_at_row_start = false;
            m_pending_space = false;
            element_children(node, depth);
        } else if (is_named(node, "tr")) {
            paragraph_break();
            m_at_row_start = true;
            element_children(node, depth);
            paragraph_break();
        } else if (is_named(node, "pre")) {
            paragraph_break();
            // A counter rather than a flag, so a pre nested in a pre stays preformatted until the
            // outer one closes.
            ++m_pre;
            element_children(node, depth);
            --m_pre;
            paragraph_break();
        } else if (is_any(node,
                          {"p",       "div",     "blockquote", "table",   "address",    "center",
                           "hr",      "form",    "section",    "article", "header",     "footer",
                           "nav",     "aside",   "main",       "figure",  "figcaption", "fieldset",
                           "details", "summary", "dl",         "dt",      "dd",         "body",
                           "html",    "caption"})) {
            paragraph_break();
            element_children(node, depth);
            paragraph_break();
        } else {
            element_children(node, depth);
        }
    }

    // Ends the document's last paragraph.
    void finish() { paragraph_break(); }

  private:
    struct ListState {
        bool numbered = false;
        int next = 1;
    };

    // The pending space is written before the opening brace, so it stays outside the bold or
    // italic group. start_paragraph runs first so that any \pard comes before the group.
    void group(const xmlNode* node, int depth, const char* open) {
        flush_space();
        start_paragraph();
        m_out.control(open);
        element_children(node, depth);
        m_out.control("}");
    }

    void list(const xmlNode* node, int depth, bool numbered) {
        paragraph_break();
        // Saving and restoring the outer list means a nested list does not disturb its numbering.
        // For example, items 1 and 2, then a nested bulleted list, then item 3.
        const ListState saved = m_list;
        const int saved_level = m_level;
        m_list = ListState{numbered, 1};
        ++m_level;
        element_children(node, depth);
        paragraph_break();
        m_list = saved;
        m_level = saved_level;
    }

    void item(const xmlNode* node, int depth) {
        paragraph_break();
        start_paragraph();
        // An li outside any list, or in a bulleted list, gets a bullet; in a numbered list it gets
        // "1.", "2.", and so on. A tab follows either marker.
        if (m_level > 0 && m_list.numbered)
            m_out.text(std::to_string(m_list.next++) + ".");
        else
            m_out.control("\\bullet");
        m_out.control("\\tab ");
        m_pending_space = false;
        element_children(node, depth);
        paragraph_break();
    }

    void link(const xmlNode* node, int depth) {
        const std::string href = attribute(node, "href");
        // Only these schemes become hyperlink fields; other links keep just their text.
        const bool followable = href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0 ||
                                href.rfind("mailto:", 0) == 0 || href.rfind("ftp://", 0) == 0;
        if (!followable) {
            element_children(node, depth);
            return;
        }
        flush_space();
        start_paragraph();
        std::string target;
        for (char c : href)
            target += c == '"' ? std::string("%22") : std::string(1, c);
        m_out.control("{\\field{\\*\\fldinst{HYPERLINK \"");
        m_out.text(target);
        // \cf1 picks the first entry of the document's colour table for the link text.
        m_out.control("\"}}{\\fldrslt{\\ul\\cf1 ");
        element_children(node, depth);
        m_out.control("}}}");
    }

    // Paragraph properties go out with the paragraph's first text, so that a break between
    // blocks writes one \par however many blocks end there.
    void start_paragraph() {
        if (!m_at_paragraph_start)
            return;
        m_at_paragraph_start = false;
        if (m_level > 0) {
            m_out.control("\\pard\\li" + std::to_string(INDENT_TWIPS * m_level) + "\\fi-" +
                          std::to_string(INDENT_TWIPS) + " ");
        } else if (m_indented) {
            m_out.control("\\pard ");
        }
        m_indented = m_level > 0;
    }

    // A break with no text since the last one writes nothing, however many blocks end here.
    void paragraph_break() {
        m_pending_space = false;
        m_at_line_start = true;
        if (m_at_paragraph_start)
            return;
        m_out.control("\\par\n");
        m_at_paragraph_start = true;
    }

    void line_break() {
        start_paragraph();
        m_out.control("\\line ");
        m_pending_space = false;
        m_at_line_start = true;
    }

    // The space is written only between words on the same line, never at the start of a paragraph
    // or line.
    void flush_space() {
        if (m_pending_space && !m_at_paragraph_start && !m_at_line_start)
            m_out.text(" ");
        m_pending_space = false;
    }

    void text(const char* content) {
        if (!content)
            return;
        std::string_view t(content);
        if (m_pre > 0) {
            // Preformatted text keeps its spaces; each line end is a line break.
            while (!t.empty()) {
                // With no newline left, `end` is npos and substr takes the rest as the last line.
                const std::size_t end = t.find('\n');
                std::string_view line = t.substr(0, end);
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                if (!line.empty()) {
                    start_paragraph();
                    m_out.text(line);
                    m_at_line_start = false;
                }
                if (end == std::string_view::npos)
                    break;
                line_break();
                t.remove_prefix(end + 1);
            }
            return;
        }
        // Runs of white space count as one space, and none at the start of a line.
        std::string run;
        // Any of these characters ends the current word and marks a space as pending.
        for (char c : t) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                if (!run.empty()) {
                    emit_word(run);
                    run.clear();
                }
                m_pending_space = true;
            } else {
                run.push_back(c);
            }
        }
        if (!run.empty())
            emit_word(run);
    }

    void emit_word(const std::string& word) {
        flush_space();
        start_paragraph();
        m_out.text(word);
        m_at_line_start = false;
    }

    RtfBuilder& m_out;
    ListState m_list;
    int m_level = 0;
    int m_pre = 0;
    bool m_indented = false;
    bool m_at_paragraph_start = true;
    bool m_at_line_start = true;
    bool m_pending_space = false;
    bool m_at_row_start = true;
};

} // namespace

void append_html_body(RtfBuilder& out, std::string_view html, std::int32_t codepage) {
    // htmlReadMemory takes an int length, so larger input is left out, and so is empty input.
    if (html.empty() || html.size() > 0x7FFFFFFF)
        return;
    static std::once_flag once;
    // The parser is initialised once, even when several threads convert at the same time.
    std::call_once(once, [] { xmlInitParser(); });
    // Without the huge option the parser drops everything below 256 open elements, and mail
    // with unclosed <font> or <b> tags on every line gets there: the rest of the body would be
    // lost. The walk below bounds its own depth.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_NONET | XML_PARSE_HUGE;
    const int size = static_cast<int>(html.size());
    DocPtr doc(htmlReadMemory(html.data(), size, nullptr, charset_of_codepage(codepage), options));
    // When parsing with the code page's encoding fails, a second parse without one lets the
    // document's declaration decide.
    if (!doc && codepage != 0)
        doc.reset(htmlReadMemory(html.data(), size, nullptr, nullptr, options));
    if (!doc)
        return;
    Converter converter(out);
    // The document's top-level nodes start at depth 0.
    for (const xmlNode* node = doc->children; node; node = node->next)
        converter.visit(node, 0);
    converter.finish();
}

} // namespace quill::rtf
