/*
 * Scans an RTF text once, byte by byte, keeping the group depth, and stops at the first fault,
 * giving its byte position.
 */
#include "support/rtf_check.h"

namespace quill::test {

bool check_rtf_structure(std::string_view rtf, std::string& error) {
    // substr clamps to the text's length, so a text shorter than six bytes just compares unequal.
    if (rtf.substr(0, 6) != "{\\rtf1") {
        error = "no {\\rtf1 at the start";
        return false;
    }
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        const auto b = static_cast<unsigned char>(rtf[i]);
        if (b >= 0x80 || (b < 0x20 && b != '\n')) {
            error = "byte " + std::to_string(b) + " at " + std::to_string(i);
            return false;
        }
        if (b == '\\') {
            // Skipping the byte after a backslash keeps \{ and \} out of the depth count: in
            // "{\rtf1 \{x}" the depth goes to 1 and back to 0 only at the last brace.
            ++i; // the escaped character or the control word's first letter
            continue;
        }
        if (b == '{')
            ++depth;
        if (b == '}' && --depth < 0) {
            error = "unbalanced } at " + std::to_string(i);
            return false;
        }
        // Once the outer group closes, only line feeds may follow: "{\rtf1}\n\n" passes, while
        // "{\rtf1}x" fails at the closing brace.
        if (depth == 0 && i + 1 < rtf.size() &&
            rtf.substr(i + 1).find_first_not_of('\n') != std::string_view::npos) {
            error = "text after the document's group at " + std::to_string(i);
            return false;
        }
    }
    if (depth != 0) {
        error = std::to_string(depth) + " groups left open";
        return false;
    }
    return true;
}

} // namespace quill::test
