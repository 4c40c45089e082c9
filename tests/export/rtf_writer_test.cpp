#include "export/mapi/utf16.h"
#include "export/rtf/rtf_writer.h"
#include "export/unrtf_readback.h"
#include "mapi_fixtures.h"
#include "support/result_check.h"
#include "support/rtf_check.h"
#include "support/run_program.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::MessageSpec;

std::string slurp(const fs::path& path) {
    auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Runs of white space as one space, trimmed.
std::string squeeze(const std::string& text) {
    std::string out;
    bool space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = mapi::next_code_point(text, pos);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0) {
            space = !out.empty();
            continue;
        }
        if (space)
            out.push_back(' ');
        space = false;
        mapi::append_utf8(out, c);
    }
    return out;
}

::testing::AssertionResult sound_rtf(const std::string& rtf) {
    std::string error;
    if (test::check_rtf_structure(rtf, error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error << " in\n" << rtf;
}

// The start of the body as text, the way a reader shows it.
std::string expected_body_start(const MessageSpec& spec) {
    if (spec.plain)
        return squeeze(spec.plain->substr(0, spec.plain->find('\r')));
    if (spec.label == "html_only")
        return "Hello bold and italic world";
    return {};
}

class RtfTable : public ::testing::TestWithParam<MessageSpec> {};

// Each message of the table as RTF: unrtf shows the header block and the body start, with text
// past ASCII (outside Windows-1252 too) right.
TEST_P(RtfTable, ReadsBackInUnrtf) {
    const MessageSpec& spec = GetParam();
    const fs::path dir = test::fresh_dir("rtf_" + spec.label);
    ASSERT_TRUE(
        test::succeeded(rtf::write_rtf_file(test::build_message(spec), dir / "message.rtf")));
    const std::string rtf = slurp(dir / "message.rtf");
    ASSERT_TRUE(sound_rtf(rtf));

    const std::string html_text = squeeze(test::unrtf_html_text(dir, "message.rtf"));
    const std::string from = "From: " + spec.sender_name + " <" + spec.sender_address + ">";
    EXPECT_NE(html_text.find(from), std::string::npos) << html_text;
    if (!spec.subject.empty()) {
        EXPECT_NE(html_text.find("Subject: " + spec.subject), std::string::npos) << html_text;
    } else {
        EXPECT_EQ(html_text.find("Subject:"), std::string::npos) << html_text;
    }
    const std::string body = expected_body_start(spec);
    EXPECT_NE(html_text.find(body), std::string::npos) << body << " not in " << html_text;
    for (const test::AttachmentSpec& a : spec.attachments)
        EXPECT_NE(html_text.find(a.name), std::string::npos) << a.name;
    if (spec.date) {
        EXPECT_NE(html_text.find("Sent: Saturday, June 4, 2005 12:00 PM"), std::string::npos)
            << html_text;
    } else {
        EXPECT_EQ(html_text.find("Sent:"), std::string::npos);
    }

    // The plain-text rendering, for the texts it can show.
    const std::string text = squeeze(test::unrtf_text(dir, "message.rtf"));
    std::vector<std::string> shown_texts = {from, body};
    if (!spec.subject.empty())
        shown_texts.push_back("Subject: " + spec.subject);
    for (const std::string& shown : shown_texts) {
        if (test::latin1_only(shown)) {
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in " << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, RtfTable, ::testing::ValuesIn(test::message_table()),
                         [](const auto& info) { return info.param.label; });

// What the HTML body keeps: emphasis, list markers, line breaks, the link's target; what it
// drops: script and style.
TEST(RtfWriter, HtmlBodyKeepsItsStructure) {
    MessageSpec spec;
    for (const MessageSpec& s : test::message_table())
        if (s.label == "html_only")
            spec = s;
    const std::string rtf = rtf::message_to_rtf(test::build_message(spec));
    ASSERT_TRUE(sound_rtf(rtf));
    for (const char* kept :
         {"{\\b bold}", "{\\i italic}", "\\bullet\\tab first item\\par", "1.\\tab step one\\par",
          "2.\\tab step two\\par", "Line one\\line Line two\\par",
          "HYPERLINK \"https://example.org/page\"", "{\\ul\\cf1 the page}"})
        EXPECT_NE(rtf.find(kept), std::string::npos) << kept << " not in\n" << rtf;
    for (const char* dropped : {"alert", "color:red", ">t<"})
        EXPECT_EQ(rtf.find(dropped), std::string::npos) << dropped << " in\n" << rtf;

    const fs::path dir = test::fresh_dir("rtf_html_structure");
    ASSERT_TRUE(test::succeeded(rtf::write_rtf_file(test::build_message(spec), dir / "m.rtf")));
    const test::ProgramRun run = test::run_program({"unrtf", "--html", "m.rtf"}, dir);
    EXPECT_NE(run.output.find("<b>bold</b>"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("<i>italic</i>"), std::string::npos) << run.output;
}

// Damaged and hostile HTML still gives a sound document with the text in it: tags left open,
// nesting far past any real message (the converter writes text alone below a depth), zero
// bytes, a body of script only.
TEST(RtfWriter, HostileHtmlStaysSound) {
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += "<b><i><ul><li>";
    deep += "bottom";
    const struct {
        const char* label;
        std::string html;
        const char* text; // expected in the RTF; empty: none in particular
    } cases[] = {
        {"open_tags", "<b><i>still <u>open", "{\\b {\\i still {\\ul open}}}"},
        {"stray_closers", "</b></li></ul>text</a></p>", "text\\par"},
        {"deep_nesting", deep, "bottom"},
        {"zero_bytes", std::string("a\0b<b>\0c</b>", 12), ""},
        {"script_only", "<script>document.write('x')</script>", ""},
        {"bad_entities", "&#xD800; &#99999999; &bogus; &amp", "&bogus; &"},
        {"unquoted_link", "<a href=https://e.org/\"{}\\>t</a>",
         "HYPERLINK \"https://e.org/%22\\{\\}\\\\\""},
    };
    for (const auto& c : cases) {
        mapi::Message m;
        m.props.set_string(mapi::PR_HTML, c.html);
        m.props.set_int32(mapi::PR_INTERNET_CPID, 65001);
        const std::string rtf = rtf::message_to_rtf(m);
        EXPECT_TRUE(sound_rtf(rtf)) << c.label;
        EXPECT_NE(rtf.find(c.text), std::string::npos) << c.label << ": " << c.text << " not in\n"
                                                       << rtf.substr(0, 2000);
    }
}

struct EscapeCase {
    const char* label;
    std::string subject;  // UTF-8
    std::string expected; // in the RTF after "{\b Subject:} "
};

// Text reaches the file escaped: RTF's own characters, characters past ASCII with their
// Windows-1252 fallback or '?', characters outside the BMP as surrogate pairs, and control
// characters not at all.
TEST(RtfWriter, EscapesText) {
    const EscapeCase cases[] = {
        {"rtf_specials", "a\\b{c}d", "a\\\\b\\{c\\}d"},
        {"control_chars", std::string("x\x01\x07y\x1b\x7fz\r\nw", 10), "xyzw"},
        {"latin1", "Café", "Caf\\u233\\'e9"},
        {"windows_1252_only", "5 € – ok", "5 \\u8364\\'80 \\u8211\\'96 ok"},
        {"cjk", "世界", "\\u19990\\'3f\\u30028\\'3f"},
        {"emoji", "😀", "\\u-10179\\'3f\\u-8704\\'3f"},
        {"high_bmp", "\xEF\xBF\xBD", "\\u-3\\'3f"},
        {"ill_formed_utf8", "a\xC3(b\xFF", "a\\u-3\\'3f(b\\u-3\\'3f"},
        {"tab", "a\tb", "a\\tab b"},
    };
    for (const EscapeCase& c : cases) {
        mapi::Message m;
        m.props.set_string(mapi::PR_SUBJECT, c.subject);
        const std::string rtf = rtf::message_to_rtf(m);
        EXPECT_TRUE(sound_rtf(rtf)) << c.label;
        EXPECT_NE(rtf.find("{\\b Subject:} " + c.expected + "\\par"), std::string::npos)
            << c.label << ":\n"
            << rtf;
    }
}

TEST(RtfWriter, PlainBodyLineEndsAndHtmlCodePage) {
    mapi::Message m;
    m.props.set_string(mapi::PR_BODY, "one\r\ntwo\nthree\rfour\r\n\r\nsix");
    std::string rtf = rtf::message_to_rtf(m);
    EXPECT_NE(rtf.find("one\\par\ntwo\\par\nthree\\par\nfour\\par\n\\par\nsix\\par\n}"),
              std::string::npos)
        << rtf;

    mapi::Message html;
    html.props.set_string(mapi::PR_HTML, "<p>caf\xE9 \x80</p>");
    html.props.set_int32(mapi::PR_INTERNET_CPID, 1252);
    rtf = rtf::message_to_rtf(html);
    EXPECT_NE(rtf.find("caf\\u233\\'e9 \\u8364\\'80\\par"), std::string::npos) << rtf;

    // Preformatted text keeps its spaces and lines, characters past ASCII included.
    html.props.set_string(mapi::PR_HTML, "<pre>caf\xC3\xA9  x\r\n  \xE4\xB8\x96\ty</pre>");
    html.props.set_int32(mapi::PR_INTERNET_CPID, 65001);
    rtf = rtf::message_to_rtf(html);
    EXPECT_NE(rtf.find("caf\\u233\\'e9  x\\line   \\u19990\\'3f\\tab y\\par"), std::string::npos)
        << rtf;
}

TEST(RtfWriter, NeverReplacesAFile) {
    const fs::path dir = test::fresh_dir("rtf_exists");
    test::write_file(dir / "m.rtf", {'k', 'e', 'e', 'p'});
    Status written = rtf::write_rtf_file(mapi::Message{}, dir / "m.rtf");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().detail, "File exists");
    EXPECT_EQ(slurp(dir / "m.rtf"), "keep");
}

} // namespace
} // namespace quill
