/*
 * Tests the header-value decoder: the parameterized suites send each decode_case row through
 * decode_header_value and check both the returned code and the output text. The worker_case suites
 * call decode_base64 and decode_q directly, with a text that has no terminating zero and a buffer
 * of exactly the stated size, and check how many characters each consumed and which bytes it
 * wrote. A final loop checks decode_header_value_utf8, which converts each word from its charset.
 * Seeded values ("unset", 99) show whether a call really wrote its result.
 */
#include "headers/decode.h"
#include "headers/exact_text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quill {
namespace {

using test::ExactText;

// One row of the decode_header_value suites: the input text, the code the call must return, and
// the output it must leave behind; name also serves as the test-name suffix.
struct decode_case {
    const char* name;
    std::string input;
    int code;
    std::string output;
};

// Prints only the row's name, so a failing row is reported by its name rather than as a raw struct
// dump.
std::ostream& operator<<(std::ostream& os, const decode_case& c) {
    return os << c.name;
}

// Empty fixture; it only binds the TEST_P below to decode_case parameters.
class DecodeHeaderValue : public ::testing::TestWithParam<decode_case> {};

TEST_P(DecodeHeaderValue, GivesCodeAndText) {
    const decode_case& c = GetParam();
    // The true flag hands the text over with its terminating zero, as decode_header_value reads up
    // to that zero; the worker tests below pass false and give a length instead.
    const ExactText input(c.input, true);
    // The seed shows whether the call assigned output: the "empty" row expects "" and so fails if
    // output is left as "unset".
    std::string output = "unset";
    EXPECT_EQ(decode_header_value(input.begin(), &output), c.code);
    EXPECT_EQ(output, c.output);
}

// Word-level rows. For "incomplete_last_group_dropped", SGVs gives "Hel" and the unfinished bG8 is
// dropped. In "charset_ignored", bytes pass through unconverted whatever the charset. "encoding_x"
// shows a bad word kept verbatim with DECODE_BAD_WORD.
INSTANTIATE_TEST_SUITE_P(
    Words, DecodeHeaderValue,
    ::testing::Values(
        decode_case{"plain", "Re: lunch at 12 = fine?", DECODE_OK, "Re: lunch at 12 = fine?"},
        decode_case{"empty", "", DECODE_OK, ""},
        decode_case{"base64", "=?utf-8?B?SGVsbG8=?=", DECODE_OK, "Hello"},
        decode_case{"q", "=?ISO-8859-1?Q?Caf=E9_au_lait?=", DECODE_OK, "Caf\xE9 au lait"},
        decode_case{"lower_case_encodings", "=?x?b?SGk=?=|=?x?q?a_b?=", DECODE_OK, "Hi|a b"},
        decode_case{"charset_ignored", "=?koi8-r?Q?=C1?= =?utf-8?Q?=C3=A9?=", DECODE_OK,
                    "\xC1\xC3\xA9"},
        decode_case{"encoding_word_base64", "=?utf-8?base64?SGk=?=", DECODE_OK, "Hi"},
        decode_case{"encoding_x", "=?utf-8?X?abc?=", DECODE_BAD_WORD, "=?utf-8?X?abc?="},
        decode_case{"encoding_empty",
                    "a =?utf-8?"
                    "?abc?=",
                    DECODE_BAD_WORD,
                    "a =?utf-8?"
                    "?abc?="},
        decode_case{"empty_text_goes_on",
                    "=?utf-8?B?"
                    "?=x",
                    DECODE_OK, "x"},
        decode_case{"pad_gives_one_byte", "=?utf-8?B?SA==?=", DECODE_OK, "H"},
        decode_case{"incomplete_group_gives_nothing", "=?utf-8?B?SGk?=", DECODE_OK, ""},
        decode_case{"incomplete_last_group_dropped", "=?utf-8?B?SGVsbG8?=", DECODE_OK, "Hel"},
        decode_case{"base64_skips_foreign_chars", "=?utf-8?B?SG V\x80s!bG8=?=", DECODE_OK,
                    "Hello"}),
    [](const auto& info) { return std::string(info.param.name); });

// White space between adjacent encoded words is dropped; elsewhere it stands as written.
INSTANTIATE_TEST_SUITE_P(
    Blanks, DecodeHeaderValue,
    ::testing::Values(
        decode_case{"one_space_between_words", "=?a?B?SGVs?= =?a?B?bG8=?=", DECODE_OK, "Hello"},
        decode_case{"blanks_between_words", "=?a?Q?a?= \t  =?a?Q?b?=", DECODE_OK, "ab"},
        decode_case{"no_blank_between_words", "=?a?Q?a?==?a?Q?b?=", DECODE_OK, "ab"},
        decode_case{"blanks_before_plain_word", "=?a?Q?a?= \t word", DECODE_OK, "a \t word"},
        decode_case{"blanks_after_last_word", "=?a?Q?a?=  \t", DECODE_OK, "a"},
        decode_case{"blanks_before_first_word", "Re:  =?a?Q?a?=", DECODE_OK, "Re:  a"},
        decode_case{"underscore_is_kept_blank", "=?a?Q?a?= =?a?Q?_b?=", DECODE_OK, "a b"},
        decode_case{"blanks_around_empty_word",
                    "a =?a?B?"
                    "?= b",
                    DECODE_OK, "a  b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A word that is not complete: the text decoded so far, then the rest unchanged from "=?" on.
// Nothing past the terminating zero is looked at.
INSTANTIATE_TEST_SUITE_P(
    BadWords, DecodeHeaderValue,
    ::testing::Values(
        decode_case{"lone_marker", "Is it =? yes", DECODE_BAD_WORD, "Is it =? yes"},
        decode_case{"marker_at_end", "abc =?", DECODE_BAD_WORD, "abc =?"},
        decode_case{"no_encoding", "=?utf-8", DECODE_BAD_WORD, "=?utf-8"},
        decode_case{"no_text_end", "=?utf-8?Q?abc", DECODE_BAD_WORD, "=?utf-8?Q?abc"},
        decode_case{"no_closing_equals", "=?utf-8?Q?abc?", DECODE_BAD_WORD, "=?utf-8?Q?abc?"},
        decode_case{"wrong_closing", "=?utf-8?Q?abc?x", DECODE_BAD_WORD, "=?utf-8?Q?abc?x"},
        decode_case{"after_good_word", "Hi =?a?Q?a?= =?a?X?b?= tail", DECODE_BAD_WORD,
                    "Hi a=?a?X?b?= tail"},
        decode_case{"equals_at_end_plain", "x=", DECODE_OK, "x="}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the null-pointer codes and shows the input is checked first: with both pointers null, the
// result is DECODE_NO_INPUT rather than DECODE_NO_OUTPUT.
TEST(DecodeHeaderValue, NullPlacesLeaveOutputAlone) {
    std::string output = "unset";
    EXPECT_EQ(decode_header_value(nullptr, &output), DECODE_NO_INPUT);
    EXPECT_EQ(output, "unset");
    EXPECT_EQ(decode_header_value("x", nullptr), DECODE_NO_OUTPUT);
    EXPECT_EQ(decode_header_value(nullptr, nullptr), DECODE_NO_INPUT);
}

// One row for the two worker functions: consumed is the expected return value (characters of text
// used), and decoded is the expected content of the buffer.
struct worker_case {
    const char* name;
    std::string text;
    std::size_t buffer_size; // also the limit of decode_q
    std::size_t consumed;
    std::string decoded;
};

std::ostream& operator<<(std::ostream& os, const worker_case& c) {
    return os << c.name;
}

// Empty fixture binding the base64 worker test to worker_case rows.
class DecodeBase64 : public ::testing::TestWithParam<worker_case> {};

// The text is handed over without a terminating zero and the buffer at its exact size, so an
// out-of-bounds access shows under AddressSanitizer.
TEST_P(DecodeBase64, ConsumesAndDecodes) {
    const worker_case& c = GetParam();
    const ExactText text(c.text, false);
    // The buffer has exactly buffer_size bytes, so any write past the limit falls outside the
    // allocation.
    std::vector<char> buffer(c.buffer_size, '\0');
    // 99 is a seed; the "empty" row expects a length of 0, so the call must set decoded_length
    // even when it decodes nothing.
    std::size_t decoded_length = 99;
    // Argument order is text, text length, buffer, capacity, then the length that is set through
    // the reference; the return value is the count of characters consumed.
    EXPECT_EQ(
        decode_base64(text.begin(), text.size(), buffer.data(), buffer.size(), decoded_length),
        c.consumed);
    // ASSERT rather than EXPECT, so a length above the capacity stops the test before the next
    // line reads past the buffer.
    ASSERT_LE(decoded_length, buffer.size());
    EXPECT_EQ(std::string(buffer.data(), decoded_length), c.decoded);
}

// Worked example for "buffer_stops_early" with capacity 6: the first group needs 3+1=4 ≤ 6 and
// gives "Hel", consuming 4; the next would need 3+3+1=7 > 6, so decoding stops. In
// "trailing_junk", "!" and "\n" are consumed (6) but add nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeBase64,
    ::testing::Values(worker_case{"empty", "", 4, 0, ""},
                      worker_case{"two_groups", "SGVsbG8h", 8, 8, "Hello!"},
                      worker_case{"one_pad", "SGVsbG8=", 8, 8, "Hello"},
                      worker_case{"two_pads", "SA==", 4, 4, "H"},
                      // The incomplete group's values are given back from the count.
                      worker_case{"incomplete_group", "SGk", 16, 0, ""},
                      worker_case{"incomplete_second_group", "SGVsbG8", 16, 4, "Hel"},
                      worker_case{"trailing_junk", "SGVs!\n", 16, 6, "Hel"},
                      // A group needs room for three bytes and one more.
                      worker_case{"buffer_stops_early", "SGVsbG8h", 6, 4, "Hel"},
                      worker_case{"buffer_too_small", "SGk=", 3, 0, ""},
                      // Pads count within their own group: all pads add nothing and never
                      // take back bytes, and a pad does not shorten later groups.
                      worker_case{"all_pads", "====", 4, 4, ""},
                      worker_case{"pads_then_group", "====SGk=", 8, 8, "Hi"},
                      worker_case{"pad_in_middle_group", "SA==SGk=", 8, 8, "HHi"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty fixture binding the Q worker test to the same worker_case rows.
class DecodeQ : public ::testing::TestWithParam<worker_case> {};

TEST_P(DecodeQ, ConsumesAndDecodes) {
    const worker_case& c = GetParam();
    const ExactText text(c.text, false);
    std::vector<char> buffer(c.buffer_size, '\0');
    std::size_t decoded_length = 99;
    // decode_q takes its arguments in another order: buffer and length first, then text and size,
    // with buffer.size() passed as the output limit.
    EXPECT_EQ(decode_q(buffer.data(), decoded_length, text.begin(), text.size(), buffer.size()),
              c.consumed);
    ASSERT_LE(decoded_length, buffer.size());
    EXPECT_EQ(std::string(buffer.data(), decoded_length), c.decoded);
}

// Traces: "equals_last" leaves "=" unconsumed (2 of 3) when fewer than two characters follow it.
// "partial_hex" reads "=4g" as byte 4 and "=zz" as 0, consuming all three characters of each.
// "cr_drops_next" turns "\r" into "\n" and skips whatever follows. A "\r" at the end is not
// consumed, and "limit" stops after 3 output bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeQ,
    ::testing::Values(worker_case{"plain", "abc", 3, 3, "abc"},
                      worker_case{"underscore", "a_b", 3, 3, "a b"},
                      worker_case{"hex_pairs", "=41=e9=C3", 9, 9, "A\xE9\xC3"},
                      // Only the valid digits at the start count; none gives 0.
                      worker_case{"partial_hex", "=4g=zz", 6, 6, std::string("\x04\0", 2)},
                      worker_case{"hex_is_two_chars", "=4142", 5, 5, "A42"},
                      worker_case{"soft_break", "a=\nb", 4, 4, "ab"},
                      worker_case{"equals_last", "ab=", 3, 2, "ab"},
                      worker_case{"equals_one_char_left", "ab=4", 4, 2, "ab"},
                      worker_case{"cr_becomes_lf", "a\r\nb", 4, 4, "a\nb"},
                      worker_case{"cr_drops_next", "a\rxb", 4, 4, "a\nb"},
                      worker_case{"cr_last", "a\r", 2, 1, "a"},
                      worker_case{"limit", "abcdef", 3, 3, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// The listings' form: words converted from their charsets, other 8-bit text read as UTF-8 when
// valid, else as Windows-1252.
TEST(DecodeHeaderValueUtf8, ConvertsEachWordFromItsCharset) {
    // Local row type; a plain loop stands in for a parameterized suite here, so each failure is
    // tagged with the row name instead.
    struct Case {
        const char* name;
        const char* in;
        std::string out;
        int result;
    };
    // The expected outputs are UTF-8: "invalid-utf8-word" shows a bad byte becoming the
    // replacement character (EF BF BD), and "undefined-cp1252-byte" shows 0x81 kept as U+0081 (C2
    // 81). "split-utf8" shows adjacent words of one charset joined before conversion.
    const Case cases[] = {
        {"latin1-q", "=?ISO-8859-1?Q?Gr=FC=DFe_aus_M=FCnchen?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus M\xC3\xBC"
         "nchen",
         DECODE_OK},
        {"utf8-b", "=?utf-8?B?R3LDvMOfZQ==?=",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         DECODE_OK},
        {"windows-1251", "=?windows-1251?Q?=CF=F0=E8?=", "\xD0\x9F\xD1\x80\xD0\xB8", DECODE_OK},
        {"iso-8859-15-euro", "=?iso-8859-15?Q?=A4?=", "\xE2\x82\xAC", DECODE_OK},
        {"language-suffix", "=?iso-8859-1*de?Q?=E9?=", "\xC3\xA9", DECODE_OK},
        // A character split between two words of one charset is joined again.
        {"split-utf8", "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=", "\xC3\xA9", DECODE_OK},
        {"mixed-charsets", "=?iso-8859-1?Q?=E9?= =?koi8-r?Q?=F0?= x", "\xC3\xA9\xD0\x9F x",
         DECODE_OK},
        {"unknown-charset", "=?x-unknown?Q?caf=E9?=", "caf\xC3\xA9", DECODE_OK},
        {"invalid-utf8-word", "=?utf-8?Q?a=FFb?=",
         "a\xEF\xBF\xBD"
         "b",
         DECODE_OK},
        {"undeclared-cp1252", "\x93Hi\x94 \x80", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x82\xAC",
         DECODE_OK},
        {"undeclared-utf8", "caf\xC3\xA9", "caf\xC3\xA9", DECODE_OK},
        {"undefined-cp1252-byte",
         "a\x81"
         "b",
         "a\xC2\x81"
         "b",
         DECODE_OK},
        {"bad-word-kept", "ok =?utf-8?Q?x", "ok =?utf-8?Q?x", DECODE_BAD_WORD},
    };
    for (const Case& c : cases) {
        // A fresh string for each row, so output left over from one case cannot satisfy the next.
        std::string out;
        // EXPECT lets the loop go on after a failing row, so every case is reported in one run.
        EXPECT_EQ(decode_header_value_utf8(c.in, &out), c.result) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

} // namespace
} // namespace quill
