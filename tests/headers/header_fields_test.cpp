/*
 * Checks the header parser from two sides: parse_header_fields on whole texts, through the parse
 * helper, for the Subject, From, To and Date it reports, and the single steps it is built from on
 * bare texts. The step tests copy their input into an ExactText without a terminating zero and
 * pass its end, so AddressSanitizer shows any read past the allowed range. Each parameterized
 * suite shares one fixture per table. A case's name serves as its test name through the
 * instantiation lambda and as its printed form through operator<<. Every step returns
 * HEADER_STEP_OK or HEADER_STEP_FAIL, and the tables fix where the cursor must be left afterwards.
 */
#include "headers/exact_text.h"
#include "headers/header_fields.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quill {
namespace {

using test::ExactText;

// Preset into date before parsing. No case expects 42, so finding it afterwards means no Date
// field was accepted.
constexpr std::int64_t UNSET_DATE = 42;
constexpr std::int64_t NOV_15_2005_0812 = 1132042320; // 2005-11-15 08:12:00 UTC

// Runs the parser on an exact zero-terminated copy, from outputs preset to null and UNSET_DATE.
header_fields parse(std::string_view text) {
    // The copy is zero-terminated because parse_header_fields takes only a start pointer and stops
    // at the first zero, as StopsAtTheFirstZero shows.
    const ExactText copy(text, true);
    header_fields fields;
    // Set after default construction, so a Date field that fails to parse can be told apart from
    // one that gave a time.
    fields.date = UNSET_DATE;
    parse_header_fields(copy.begin(), fields.subject, fields.from, fields.to, fields.date);
    return fields;
}

// One Date value with its expected UTC seconds. The same table drives both the whole-header test
// and the bare date-time step.
struct date_case {
    const char* name;
    const char* value;
    std::optional<std::int64_t> seconds; // none: the value must not parse
};

// Lets gtest print a failing case by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& os, const date_case& c) {
    return os << c.name;
}

class DateValue : public ::testing::TestWithParam<date_case> {};

TEST_P(DateValue, ParsesToSeconds) {
    const date_case& c = GetParam();
    // Wraps the value in a Date line followed by an empty line and a body, so the value ends at CR
    // LF as it does in mail.
    const header_fields fields = parse(std::string("Date: ") + c.value + "\r\n\r\nbody");
    // A rejected value must leave the preset 42 in place.
    EXPECT_EQ(fields.date, c.seconds.value_or(UNSET_DATE));
}

// The date-time step on the bare value, without a terminating zero, so that AddressSanitizer
// sees any read past the end; a failure leaves the cursor where it was.
TEST_P(DateValue, StaysInsideTheValue) {
    const date_case& c = GetParam();
    const ExactText value(c.value, false);
    const char* cursor = value.begin();
    calendar_fields calendar;
    int zone = 0;
    // zone comes back as seconds east of UTC, and make_time turns the calendar fields and zone
    // into UTC seconds; for example, +0100 gives 3600 in CalendarFieldsAsParsed.
    const int result = parse_date_time(cursor, value.end(), calendar, zone);
    if (c.seconds) {
        ASSERT_EQ(result, HEADER_STEP_OK);
        EXPECT_EQ(make_time(calendar, zone), *c.seconds);
        // Trailing text may be left unread, as in trailing_text_ignored, so only the upper bound
        // is checked.
        EXPECT_LE(cursor, value.end());
    } else {
        EXPECT_EQ(result, HEADER_STEP_FAIL);
        // A failed step must restore the cursor even after reading part of the value.
        EXPECT_EQ(cursor, value.begin());
    }
}

// Worked example for full: 08:12:31 at -0500 is 13:12:31 UTC, which is 1132042320 + 31 + 18000 =
// 1132060351. The two-digit years fix the pivot: 05 and 49 land in 2005 and 2049, while 50 and 75
// land in 1950 and 1975. A three-digit year such as 105 is counted from 1900, and blanks may stand
// before the colons of the time.
INSTANTIATE_TEST_SUITE_P(
    Forms, DateValue,
    ::testing::Values(
        date_case{"full", "Tue, 15 Nov 2005 08:12:31 -0500", 1132060351},
        date_case{"comments_and_folding", "(sent) Tue (day), 15 Nov\r\n 2005 08:12:31 -0500 (EST)",
                  1132060351},
        date_case{"two_digit_year_05", "15 Nov 05 08:12 GMT", NOV_15_2005_0812},
        date_case{"two_digit_year_75", "15 Nov 75 08:12 GMT", 185271120},
        date_case{"two_digit_year_49", "15 Nov 49 08:12 GMT", 2520576720},
        date_case{"two_digit_year_50", "15 Nov 50 08:12 GMT", -603647280},
        date_case{"three_digit_year", "15 Nov 105 08:12 GMT", NOV_15_2005_0812},
        date_case{"names_any_case", "tUE, 15 nOV 2005 08:12 gmt", NOV_15_2005_0812},
        date_case{"blank_before_colons", "15 Nov 2005 8 :12 :00", NOV_15_2005_0812},
        date_case{"day_of_week_ignored", "Mon, 29 Feb 2000 00:00:00 +0000", 951782400},
        date_case{"epoch", "1 Jan 1970 00:00:00 UT", 0},
        date_case{"before_epoch", "31 Dec 1969 23:59:59 UTC", -1},
        // Out-of-range numbers run on through the calendar: 45 Nov is 15 Dec, hour 99 is
        // four days and three hours.
        date_case{"out_of_range_fields", "45 Nov 2005 99:00 GMT", 1134961200},
        date_case{"trailing_text_ignored", "15 Nov 2005 08:12 GMT and more", NOV_15_2005_0812}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets are worked from the base: EST adds 5 h (18000), PDT adds 7 h (25200), +0530 subtracts
// 19800 and -0130 adds 5400. A four-digit zone without a sign counts as positive. An unknown name,
// a missing zone, a comment alone, and numbers of three or five digits all give offset 0 rather
// than rejecting the date.
INSTANTIATE_TEST_SUITE_P(
    Zones, DateValue,
    ::testing::Values(
        date_case{"est_lower_case", "15 Nov 2005 08:12 est", NOV_15_2005_0812 + 18000},
        date_case{"pdt", "15 Nov 2005 08:12 PDT", NOV_15_2005_0812 + 25200},
        date_case{"plus_0530", "15 Nov 2005 08:12 +0530", NOV_15_2005_0812 - 19800},
        date_case{"unsigned_0530", "15 Nov 2005 08:12 0530", NOV_15_2005_0812 - 19800},
        date_case{"minus_0130", "15 Nov 2005 08:12 -0130", NOV_15_2005_0812 + 5400},
        date_case{"unknown_name", "15 Nov 2005 08:12 XYZ", NOV_15_2005_0812},
        date_case{"none", "15 Nov 2005 08:12", NOV_15_2005_0812},
        date_case{"three_digits", "15 Nov 2005 08:12 +053", NOV_15_2005_0812},
        date_case{"five_digits", "15 Nov 2005 08:12 05300", NOV_15_2005_0812},
        date_case{"six_chars", "15 Nov 2005 08:12 +05300", NOV_15_2005_0812},
        date_case{"comment_only", "15 Nov 2005 08:12 (GMT)", NOV_15_2005_0812}),
    [](const auto& info) { return std::string(info.param.name); });

// Each value fails as a whole: long day or month names, a day name without its comma, the month
// before the day, a one-digit year, a missing or dotted time, a colon with no digits after it, a
// name cut short by the end, an unclosed comment and an empty value.
INSTANTIATE_TEST_SUITE_P(
    Rejected, DateValue,
    ::testing::Values(date_case{"long_day_name", "Tuesday, 15 Nov 2005 08:12 GMT", std::nullopt},
                      date_case{"long_month_name", "15 November 2005 08:12 GMT", std::nullopt},
                      date_case{"day_without_comma", "Tue 15 Nov 2005 08:12 GMT", std::nullopt},
                      date_case{"month_first", "Nov 15 2005 08:12 GMT", std::nullopt},
                      date_case{"one_digit_year", "15 Nov 5 08:12 GMT", std::nullopt},
                      date_case{"no_time", "15 Nov 2005", std::nullopt},
                      date_case{"dot_in_time", "15 Nov 2005 08.12", std::nullopt},
                      date_case{"no_minute", "15 Nov 2005 08:", std::nullopt},
                      date_case{"no_second", "15 Nov 2005 08:12:", std::nullopt},
                      date_case{"short_month", "15 No", std::nullopt},
                      date_case{"short_day", "Tu", std::nullopt},
                      date_case{"unclosed_comment", "(Tue, 15 Nov 2005 08:12 GMT", std::nullopt},
                      date_case{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the fields themselves. Saturday is 6, January is month 0, the year counts from 1900 (04
// becomes 104), year_day is left at 0, daylight is -1, and the zone +0100 is 3600 seconds. The
// cursor ends exactly at the value's end.
TEST(DateValue, CalendarFieldsAsParsed) {
    const ExactText value("Sat, 3 Jan 04 7:05:09 +0100", false);
    const char* cursor = value.begin();
    calendar_fields calendar;
    int zone = 0;
    ASSERT_EQ(parse_date_time(cursor, value.end(), calendar, zone), HEADER_STEP_OK);
    EXPECT_EQ(calendar.week_day, 6);
    EXPECT_EQ(calendar.month_day, 3);
    EXPECT_EQ(calendar.month, 0);
    EXPECT_EQ(calendar.year, 104);
    EXPECT_EQ(calendar.hour, 7);
    EXPECT_EQ(calendar.minute, 5);
    EXPECT_EQ(calendar.second, 9);
    EXPECT_EQ(calendar.year_day, 0);
    EXPECT_EQ(calendar.daylight, -1);
    EXPECT_EQ(zone, 3600);
    EXPECT_EQ(cursor, value.end());
}

// The result is UTC arithmetic only: the process time zone must make no difference.
TEST(MakeTime, IgnoresProcessTimeZone) {
    // getenv gives null when TZ is unset. Its text is copied first because setenv may overwrite
    // the string getenv returned.
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    // A zone with a nonzero offset from UTC, so any use of local time would shift the result by
    // hours.
    setenv("TZ", "America/New_York", 1);
    tzset();
    const header_fields fields = parse("Date: 15 Nov 2005 08:12 GMT\r\n");
    // TZ is put back, or removed if it was unset, before the check, so later tests in the process
    // see the zone they started with.
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    // tzset rereads TZ after the change.
    tzset();
    EXPECT_EQ(fields.date, NOV_15_2005_0812);
}

TEST(HeaderFields, ReadsTheFourFields) {
    // Only the four fields are reported. Return-Path and MIME-Version are passed over, From keeps
    // its quotes and angle brackets as raw text, and the Subject after the empty line belongs to
    // the body.
    const header_fields fields = parse("Return-Path: <a@example.com>\r\n"
                                       "From: \"Ann Example\" <ann@example.com>\r\n"
                                       "To: bob@example.com, carl@example.com\r\n"
                                       "Subject: Quarterly figures\r\n"
                                       "Date: Tue, 15 Nov 2005 08:12:31 -0500\r\n"
                                       "MIME-Version: 1.0\r\n"
                                       "\r\n"
                                       "Subject: not a header\r\n");
    EXPECT_EQ(fields.from, "\"Ann Example\" <ann@example.com>");
    EXPECT_EQ(fields.to, "bob@example.com, carl@example.com");
    EXPECT_EQ(fields.subject, "Quarterly figures");
    EXPECT_EQ(fields.date, 1132060351);
}

// One header text with its expected Subject and From; {} means the field must come back absent.
struct fields_case {
    const char* name;
    std::string text;
    std::optional<std::string> subject;
    std::optional<std::string> from;
};

std::ostream& operator<<(std::ostream& os, const fields_case& c) {
    return os << c.name;
}

class HeaderText : public ::testing::TestWithParam<fields_case> {};

TEST_P(HeaderText, GivesSubjectAndFrom) {
    const fields_case& c = GetParam();
    const header_fields fields = parse(c.text);
    EXPECT_EQ(fields.subject, c.subject);
    EXPECT_EQ(fields.from, c.from);
}

// The cases show the rules. A fold removes only its line break, so tabs and blanks stay, as in a
// \t b  c. An LF or CR standing alone is kept as text, and a final CR with no LF stays in the
// value. Encoded words are decoded inside the value.
INSTANTIATE_TEST_SUITE_P(
    Unfolding, HeaderText,
    ::testing::Values(
        // Unfolding removes the line break only: the blanks of the continuation line stay.
        fields_case{"continuation", "Subject: Hello\r\n World\r\n\r\n", "Hello World", {}},
        fields_case{"folded_subject",
                    "Subject: Draft of the plans for\r\n the next financial year\r\n",
                    "Draft of the plans for the next financial year",
                    {}},
        fields_case{"several_continuations", "Subject: a \r\n\t b\r\n  c\r\nFrom: x\r\n",
                    "a \t b  c", "x"},
        fields_case{"lone_lf_is_text", "Subject: a\nb\r\nFrom: x\r\n", "a\nb", "x"},
        fields_case{"lone_cr_is_text", "Subject: a\rb\r\n", "a\rb", {}},
        fields_case{"cr_at_end", "Subject: abc\r", "abc\r", {}},
        fields_case{"no_line_end", "Subject: abc", "abc", {}},
        fields_case{"blank_continuation_at_end", "Subject: abc\r\n ", "abc ", {}},
        fields_case{"empty_value", "Subject:\r\nFrom: x\r\n", "", "x"},
        fields_case{"encoded_words",
                    "Subject: =?utf-8?B?SGVsbG8=?=\r\n =?utf-8?Q?_World?=\r\n",
                    "Hello World",
                    {}},
        // Between two encoded words a fold is dropped with its blanks; next to plain text the
        // blanks stay.
        fields_case{
            "encoded_words_folded", "Subject: =?utf-8?Q?a?=\r\n =?utf-8?Q?b?=\r\n", "ab", {}},
        fields_case{"encoded_word_then_text", "Subject: =?utf-8?Q?a?=\r\n b\r\n", "a b", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Field names match in any case and allow blanks or a comment before the colon. A name must match
// in full, so Subjects, X-From and Fromage are ignored. A later field replaces an earlier one. A
// line such as ----From: is a field of another name and does not end the header.
INSTANTIATE_TEST_SUITE_P(
    Names, HeaderText,
    ::testing::Values(
        fields_case{"blank_before_colon", "Subject : x\r\n", "x", {}},
        fields_case{"comment_before_colon", "Subject (topic) : x\r\n", "x", {}},
        fields_case{"any_case", "SUBJECT: x\r\nfRoM: y\r\n", "x", "y"},
        fields_case{"later_field_wins", "Subject: one\r\nFrom: a\r\nSubject: two\r\n", "two", "a"},
        fields_case{"dashes_before_from", "----From: a@example.com\r\nSubject: s\r\n", "s", {}},
        fields_case{"dashes_then_real_from", "----From: a@example.com\r\nFrom: b\r\n", {}, "b"},
        fields_case{"similar_names", "Subjects: x\r\nX-From: y\r\nFromage: z\r\n", {}, {}},
        // A text saved with a byte-order mark: the header begins after it.
        fields_case{"byte_order_mark", "\xEF\xBB\xBFSubject: x\r\nFrom: y\r\n", "x", "y"},
        // An mbox envelope line before the header is not a field, and does not end it.
        fields_case{
            "mbox_from_line", "From y@z Mon Jan  1 10:00:00 2007\r\nSubject: x\r\n", "x", {}},
        fields_case{"from_field_blank_before_colon", "From : y\r\nSubject: x\r\n", "x", "y"},
        fields_case{"mark_and_mbox_line",
                    "\xEF\xBB\xBF"
                    "From y@z Mon Jan 1\nSubject: x\r\n",
                    "x",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The header ends at the first line that is not a field, whatever follows.
INSTANTIATE_TEST_SUITE_P(
    End, HeaderText,
    ::testing::Values(
        fields_case{"empty_line", "Subject: a\r\n\r\nFrom: x\r\n", "a", {}},
        fields_case{"line_without_colon", "Subject: a\r\nnot a field\r\nFrom: x\r\n", "a", {}},
        fields_case{"text_starts_with_empty_line", "\r\nSubject: a\r\n", {}, {}},
        fields_case{"text_starts_with_space", " Subject: a\r\n", {}, {}},
        fields_case{"eight_bit_name", "Subj\xE9t: a\r\nSubject: b\r\n", {}, {}},
        fields_case{"unclosed_comment_in_name", "Subject (a\r\n", {}, {}},
        fields_case{"backslash_last_in_comment", "Subject (a\\", {}, {}},
        fields_case{"name_at_end", "Subject", {}, {}}, fields_case{"empty_text", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed encoded word keeps the value's own bytes from that word on, rather than losing
// a readable subject.
INSTANTIATE_TEST_SUITE_P(
    Decoding, HeaderText,
    ::testing::Values(
        fields_case{"lone_marker", "Subject: Is it =? yes\r\n", "Is it =? yes", {}},
        fields_case{"unknown_encoding", "Subject: =?utf-8?X?abc?=\r\n", "=?utf-8?X?abc?=", {}},
        fields_case{
            "truncated_word", "Subject: =?utf-8?Q?Caf=E9?= =?utf-8?Q?x", "Caf\xE9=?utf-8?Q?x", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Outputs are written only when a field is found and, for Date, when it parses. So the preset
// subject, the empty from, to and the date 7 all survive a header that has none of them.
TEST(HeaderFields, KeepsCallerValuesWhenFieldsAreMissing) {
    const ExactText text("X-Mailer: test\r\nDate: never\r\n\r\n", true);
    header_text subject = "kept";
    header_text from;
    header_text to = "kept too";
    std::int64_t date = 7;
    parse_header_fields(text.begin(), subject, from, to, date);
    EXPECT_EQ(subject, "kept");
    EXPECT_EQ(from, std::nullopt);
    EXPECT_EQ(to, "kept too");
    EXPECT_EQ(date, 7);

    // A null text pointer is accepted and leaves subject as it was.
    parse_header_fields(nullptr, subject, from, to, date);
    EXPECT_EQ(subject, "kept");
}

// A Date that fails to parse does not clear an earlier one, while a later one that parses replaces
// it.
TEST(HeaderFields, LastDateThatParsesWins) {
    EXPECT_EQ(parse("Date: 15 Nov 2005 08:12 GMT\r\nDate: soon\r\n").date, NOV_15_2005_0812);
    EXPECT_EQ(parse("Date: 1 Jan 1970 00:00 GMT\r\nDate: 15 Nov 2005 08:12 GMT\r\n").date,
              NOV_15_2005_0812);
}

TEST(HeaderFields, StopsAtTheFirstZero) {
    // The length 20 keeps the embedded zero and the bytes after it in the string. The parser sees
    // only Subject: a, so From stays unset.
    const std::string text("Subject: a\0From: b\r\n", 20);
    header_fields fields;
    parse_header_fields(text.c_str(), fields.subject, fields.from, fields.to, fields.date);
    EXPECT_EQ(fields.subject, "a");
    EXPECT_EQ(fields.from, std::nullopt);
}

// One step function with its input, expected result and expected cursor offset. step points to
// skip_fws, skip_comment or skip_cfws, each taking the cursor by reference and the end.
struct skip_case {
    const char* name;
    int (*step)(const char*&, const char*);
    std::string text;
    int result;
    std::size_t cursor_after; // position of the cursor afterwards
};

std::ostream& operator<<(std::ostream& os, const skip_case& c) {
    return os << c.name;
}

class SkipStep : public ::testing::TestWithParam<skip_case> {};

// The texts carry no terminating zero, so a read past the end shows under AddressSanitizer.
TEST_P(SkipStep, MovesCursor) {
    const skip_case& c = GetParam();
    const ExactText text(c.text, false);
    const char* cursor = text.begin();
    EXPECT_EQ(c.step(cursor, text.end()), c.result);
    EXPECT_EQ(static_cast<std::size_t>(cursor - text.begin()), c.cursor_after);
}

// A fold is CR LF or a lone LF followed by a blank, and it is consumed along with that blank. A
// line end with no blank after it stops skip_fws before the CR. skip_comment skips blanks first,
// nests parentheses and honours a backslash escape, so comment_nested stops at 10. With no comment
// it fails but keeps the skipped blanks, and an unclosed comment fails with the cursor back at 0.
// skip_cfws stops before an unclosed comment and still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Steps, SkipStep,
    ::testing::Values(
        skip_case{"fws_blanks", skip_fws, " \t x", HEADER_STEP_OK, 3},
        skip_case{"fws_crlf_fold", skip_fws, " \r\n\tx", HEADER_STEP_OK, 4},
        skip_case{"fws_lf_fold", skip_fws, "\n x", HEADER_STEP_OK, 2},
        skip_case{"fws_stops_at_line_end", skip_fws, "  \r\nx", HEADER_STEP_OK, 2},
        skip_case{"fws_crlf_at_end", skip_fws, " \r\n", HEADER_STEP_OK, 1},
        skip_case{"fws_cr_at_end", skip_fws, " \r", HEADER_STEP_OK, 1},
        skip_case{"comment", skip_comment, " (a) x", HEADER_STEP_OK, 4},
        skip_case{"comment_nested", skip_comment, "(a(b)c\\)d) x", HEADER_STEP_OK, 10},
        skip_case{"comment_8bit_and_lines", skip_comment, "(\xE9\r\n)", HEADER_STEP_OK, 5},
        skip_case{"comment_absent_keeps_blanks", skip_comment, "  x", HEADER_STEP_FAIL, 2},
        skip_case{"comment_unclosed", skip_comment, "  (a(b)", HEADER_STEP_FAIL, 0},
        skip_case{"comment_backslash_last", skip_comment, " (a\\", HEADER_STEP_FAIL, 0},
        skip_case{"comment_open_last", skip_comment, " (", HEADER_STEP_FAIL, 0},
        skip_case{"cfws_several", skip_cfws, "(a) (b)\r\n (c) x", HEADER_STEP_OK, 14},
        skip_case{"cfws_unclosed", skip_cfws, " (a x", HEADER_STEP_OK, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LexicalSteps, DigitsWithinBounds) {
    const ExactText text("12345", false);
    const char* cursor = text.begin();
    int value = -1;
    EXPECT_EQ(parse_digits(value, cursor, text.end(), 1, 2), HEADER_STEP_OK);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(parse_digits(value, cursor, text.end(), 4, 4), HEADER_STEP_FAIL);
    EXPECT_EQ(cursor, text.begin() + 2);
    EXPECT_EQ(parse_digits(value, cursor, text.end(), 3, 4), HEADER_STEP_OK);
    EXPECT_EQ(value, 345);
    EXPECT_EQ(parse_digits(value, cursor, text.end(), 1, 2), HEADER_STEP_FAIL);
    EXPECT_EQ(cursor, text.end());
}

TEST(LexicalSteps, AtomStopsAtSpecials) {
    // Leading blanks and the comment are skipped. The characters '.', '-' and '+' count as atom
    // characters, while '<' ends the atom.
    const ExactText text(" (c) a.b-c+d<e", false);
    const char* cursor = text.begin();
    std::string atom;
    ASSERT_EQ(parse_atom(cursor, text.end(), atom), HEADER_STEP_OK);
    EXPECT_EQ(atom, "a.b-c+d");
    // No atom character: fails with the cursor left where it stopped.
    EXPECT_EQ(parse_atom(cursor, text.end(), atom), HEADER_STEP_FAIL);
    EXPECT_EQ(*cursor, '<');
}

TEST(LexicalSteps, FieldNameFailureLeavesCursor) {
    // A name followed by anything other than optional whitespace and a colon fails and restores
    // the cursor.
    const ExactText text("Subject x: y", false);
    const char* cursor = text.begin();
    std::string name = "old";
    EXPECT_EQ(parse_field_name(cursor, text.end(), name), HEADER_STEP_FAIL);
    EXPECT_EQ(cursor, text.begin());

    // Folded whitespace may stand between a name and its colon. The cursor is expected on the
    // continuation line's blank, not on the colon.
    const ExactText folded("To\r\n : y", false);
    cursor = folded.begin();
    ASSERT_EQ(parse_field_name(cursor, folded.end(), name), HEADER_STEP_OK);
    EXPECT_EQ(name, "To");
    EXPECT_EQ(*cursor, ' ');
}

TEST(LexicalSteps, FieldValueLeavesCursorAtNextLine) {
    // The cursor stops after the CR LF that ends the value, at the start of the next field,
    // because that line does not begin with a blank.
    const ExactText text("  a\r\n b \r\nNext: z", false);
    const char* cursor = text.begin();
    std::string value;
    ASSERT_EQ(parse_field_value(cursor, text.end(), value), HEADER_STEP_OK);
    // The blanks after the colon go; those of the continuation line stay.
    EXPECT_EQ(value, "a b ");
    EXPECT_EQ(std::string(cursor, text.end()), "Next: z");
}

} // namespace
} // namespace quill
