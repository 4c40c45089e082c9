/*
 * Checks the decoding above the raw header parser. decode_header_text turns raw subjects and
 * display names with encoded words, folds and undeclared eight-bit bytes into UTF-8.
 * parse_mailbox_list splits address lists into Mailbox name and address pairs. header_parameter
 * and header_main_value read a main value and its named parameters. The Windows-1252 conversions
 * map between that code page and UTF-8. Each test walks a table and tags any failure with the
 * case's name, so one bad case does not hide the rest.
 */
#include "headers/charset.h"
#include "headers/mime_header.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quill {
namespace {

struct TextCase {
    const char* name;
    std::string raw;
    std::string decoded; // UTF-8
};

// Subjects and display names as they stand in real mail, folded and encoded.
TEST(DecodeHeaderText, WordsSplitFoldedPaddedAndMixed) {
    // A character split across two adjacent encoded words, in base64 or Q form, comes out whole.
    // Whitespace between encoded words is dropped, while plain text between them and a fold in
    // plain text keep their blanks. Eight-bit bytes with no declared charset are read as a
    // one-byte code page, and an encoded word without its closing ?= stays as written.
    const TextCase cases[] = {
        {"folded_words_padded_base64",
         " =?UTF-8?B?VGhhbmtzINmF2LHYrdio2Kc=?=\r\n =?UTF-8?B?IGhhZCDZhdix2K3YqNin?=\r\n"
         " =?UTF-8?B?IOKCrHVybyDjg4bjgrnjg4g=?=\r\n",
         "Thanks \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 had "
         "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"
         " \xE2\x82\xACuro \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
        {"unpadded_base64", "=?utf-8?b?R3LDvMOfZQ?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"character_split_across_two_words", "=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", "\xE2\x82\xAC"},
        {"q_character_split", "=?utf-8?Q?Gr=C3?=\r\n\t=?utf-8?Q?=BC=C3=9Fe?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"mixed_charsets", "=?iso-8859-1?Q?Caf=E9?= =?koi8-r?B?8NLJ18XU?= =?windows-1252?Q?=80?=",
         "Caf\xC3\xA9\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xE2\x82\xAC"},
        {"text_between_words_kept", "=?utf-8?Q?a?= and =?utf-8?Q?b?=", "a and b"},
        {"fold_keeps_its_white_space", "the plans for\r\n the next year",
         "the plans for the next year"},
        {"undeclared_latin",
         "Gr\xFC\xDF"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"malformed_word_kept", "Price =?utf-8?Q?5_=E2=82=AC", "Price =?utf-8?Q?5_=E2=82=AC"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(decode_header_text(c.raw), c.decoded) << c.name;
}

struct MailboxCase {
    const char* name;
    std::string raw;
    std::vector<Mailbox> mailboxes;
};

TEST(ParseMailboxList, NamesAddressesAndGroups) {
    // Display names may be quoted with escapes and commas, encoded and folded, or given as a
    // trailing comment. A group's name is dropped while its members join the list, and an empty
    // group adds nothing. A source route is removed from the address, and an unclosed quote leaves
    // the whole text as one address.
    const MailboxCase cases[] = {
        {"name_and_address",
         "Alice Example <alice@example.com>",
         {{"Alice Example", "alice@example.com"}}},
        {"quoted_with_comma",
         "\"M\\\"ller, J\xC3\xBCrgen\" <j@example.de>, bob@example.org",
         {{"M\"ller, J\xC3\xBCrgen", "j@example.de"}, {"", "bob@example.org"}}},
        {"encoded_name_folded",
         "=?UTF-8?B?SsO8cmdlbg==?=\r\n =?UTF-8?B?IE3DvGxsZXI=?= <juergen@example.de>",
         {{"J\xC3\xBCrgen M\xC3\xBCller", "juergen@example.de"}}},
        {"encoded_word_in_quotes",
         "\"=?iso-8859-1?Q?Zo=EB?=\" <zoe@example.org>",
         {{"Zo\xC3\xAB", "zoe@example.org"}}},
        {"empty_address", "MAILER DAEMON <>", {{"MAILER DAEMON", ""}}},
        {"comment_name", "bob@example.org (Bob Smith)", {{"Bob Smith", "bob@example.org"}}},
        {"group",
         "Team: a@example.org, B <b@example.org>;, c@example.org",
         {{"", "a@example.org"}, {"B", "b@example.org"}, {"", "c@example.org"}}},
        {"empty_group", "undisclosed-recipients:;", {}},
        {"source_route", "<@relay.example:user@example.com>", {{"", "user@example.com"}}},
        {"unclosed_quote_keeps_its_text", "\"open <a@b", {{"", "\"open <a@b"}}},
    };
    for (const MailboxCase& c : cases) {
        const std::vector<Mailbox> got = parse_mailbox_list(c.raw);
        // Expected entries with neither a name nor an address are left out, so the count compared
        // is of mailboxes with at least one part.
        std::vector<Mailbox> want;
        for (const Mailbox& m : c.mailboxes)
            if (!m.name.empty() || !m.address.empty())
                want.push_back(m);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << c.name << " " << i;
            EXPECT_EQ(got[i].address, want[i].address) << c.name << " " << i;
        }
    }
}

struct ParameterCase {
    const char* name;
    std::string raw;
    const char* parameter;
    std::optional<std::string> value;
};

TEST(HeaderParameter, Rfc2047AndRfc2231Forms) {
    // The starred form is percent-decoded with its stated charset, and a language tag is skipped.
    // Numbered sections are joined in index order, so bytes split across filename*0* and
    // filename*1* form one character. The starred form wins over plain filename. Parameter names
    // match in any case, and an absent parameter gives nullopt.
    const ParameterCase cases[] = {
        {"plain", "attachment; filename=report.pdf", "filename", "report.pdf"},
        {"quoted_with_semicolon", "attachment; filename=\"a; b.txt\"", "filename", "a; b.txt"},
        {"encoded_word", "text/plain; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.txt?=\"", "name",
         "r\xC3\xA9sum\xC3\xA9.txt"},
        {"encoded_words_folded",
         "application/pdf;\r\n name=\"=?UTF-8?B?w7xiZXIgUGxhbg==?=\r\n =?UTF-8?B?LnBkZg==?=\"",
         "name",
         "\xC3\xBC"
         "ber Plan.pdf"},
        {"rfc2231", "attachment; filename*=UTF-8''%C3%BCber%20Plan.pdf", "filename",
         "\xC3\xBC"
         "ber Plan.pdf"},
        {"rfc2231_language", "attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt", "filename",
         "Gr\xC3\xBC\xC3\x9F"
         "e.txt"},
        {"rfc2231_sections",
         "attachment;\r\n filename*0*=UTF-8''%E2%82;\r\n filename*1*=%AC%20;\r\n filename*2=x.txt",
         "filename", "\xE2\x82\xAC x.txt"},
        {"sections_out_of_order", "attachment; filename*1=\"b.txt\"; filename*0=\"a\"", "filename",
         "ab.txt"},
        {"rfc2231_first", "attachment; filename=\"old.txt\"; filename*=utf-8''new.txt", "filename",
         "new.txt"},
        {"case_of_name", "attachment; FileName=\"x.bin\"", "filename", "x.bin"},
        {"absent", "attachment", "filename", std::nullopt},
        {"undeclared_8bit", "attachment; filename=\"caf\xE9.txt\"", "filename", "caf\xC3\xA9.txt"},
    };
    for (const ParameterCase& c : cases)
        EXPECT_EQ(header_parameter(c.raw, c.parameter), c.value) << c.name;
    // The main value is trimmed, lowercased and cut at the first semicolon. A value without
    // parameters comes back whole.
    EXPECT_EQ(header_main_value(" Text/Plain ; charset=x"), "text/plain");
    EXPECT_EQ(header_main_value("text"), "text");
}

TEST(Windows1252FromUtf8, MapsWhatTheCodePageHoldsAndMarksTheRest) {
    // Each character the code page lacks becomes one '?', whatever its UTF-8 length, and so does a
    // byte that is not valid UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBCnchen",
         "Gr\xFC\xDF"
         "e aus M\xFCnchen"},
        {"5 \xE2\x82\xAC \xE2\x80\x94 \xE2\x80\x9Cq\xE2\x80\x9D", "5 \x80 \x97 \x93q\x94"},
        {"\xE6\x97\xA5\xE6\x9C\xAC x \xD0\x9F", "?? x ?"},
        {"bad \xC3 byte", "bad ? byte"},
        {"\xC2\x81\xC2\x8D", "\x81\x8D"}, // the code page's undefined bytes come back
        {"\xC2\x80", "?"},                // a C1 control the code page has no byte for
    };
    for (const auto& [utf8, narrow] : cases) {
        EXPECT_EQ(windows1252_from_utf8(utf8), narrow) << utf8;
        // The reverse mapping is checked only where no '?' was produced, since those cases lose
        // characters.
        if (narrow.find('?') == std::string::npos) {
            EXPECT_EQ(utf8_from_windows1252(narrow), utf8) << utf8;
        }
    }
}

// One byte of the code page's upper half at every place of a text longer than two eight-byte
// words is converted wherever it stands; a text without one comes back as it is.
TEST(Utf8FromWindows1252, ConvertsAnEightBitByteAtEveryPlace) {
    const std::string ascii(20, 'a');
    EXPECT_EQ(utf8_from_windows1252(ascii), ascii);
    // utf8_from_undeclared must give the same result as utf8_from_windows1252, both for pure ASCII
    // and for each position of the eight-bit byte.
    EXPECT_EQ(utf8_from_undeclared(ascii), ascii);
    for (std::size_t at = 0; at < ascii.size(); ++at) {
        std::string narrow = ascii;
        narrow[at] = '\xE9';
        // The expected output is one byte longer: at a's, then the two-byte form, then 19 - at
        // a's. For example, at 19 gives 19 a's followed by the two bytes.
        const std::string utf8 = std::string(at, 'a') + "\xC3\xA9" + std::string(19 - at, 'a');
        EXPECT_EQ(utf8_from_windows1252(narrow), utf8) << at;
        EXPECT_EQ(utf8_from_undeclared(narrow), utf8) << at;
        std::string appended = "x";
        // append_utf8_from_undeclared must add to what the string already holds, keeping the
        // leading x.
        append_utf8_from_undeclared(appended, narrow);
        EXPECT_EQ(appended, "x" + utf8) << at;
    }
}

} // namespace
} // namespace quill
