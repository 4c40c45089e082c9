#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quill {

// An 8-bit header text (the bytes as decoded, no character set conversion), or null.
using header_text = std::optional<std::string>;

// The fields the listings show, read from a message's own header.
struct header_fields {
    header_text subject;   // decoded value of the last Subject field
    header_text from;      // decoded value of the last From field, display name and address
    header_text to;        // decoded value of the last To field
    std::int64_t date = 0; // seconds since 1970-01-01 00:00 UTC of the last Date that parsed
};

// Reads the header fields at the start of the zero-terminated message `text` (after a UTF-8
// byte-order mark and an mbox "From " line, when it begins with them), up to the first
// line that is not a field (the empty line before the body, or any other). Field names are
// matched without regard to case; the last field of a name wins. Outputs not found keep what
// the caller put there (null texts and 0 by convention). A Subject, From or To value whose
// decoding fails for lack of memory becomes null; one with a malformed encoded word keeps its
// text, decoded up to that word and unchanged from it on.
void parse_header_fields(const char* text, header_text& subject_out, header_text& from_out,
                         header_text& to_out, std::int64_t& date_out);

// How decoded Subject, From and To texts come out: the bytes as decoded (charsets ignored), or
// UTF-8 with every encoded word converted from its charset and other 8-bit text read as UTF-8
// when valid, else as Windows-1252 (what the listings show).
enum class HeaderTextForm { Bytes, Utf8 };
header_fields parse_header_fields(const char* text, HeaderTextForm form = HeaderTextForm::Bytes);
// The same, also giving where the parse stopped: the offset in `text` of the line it could not
// take as a field (the first byte the parse looked at and did not use; the end of the text when
// every line was a field).
header_fields parse_header_fields(const char* text, HeaderTextForm form, std::size_t& stop);

// Results of the lexical steps. A step that fails leaves the cursor where it was unless its
// comment says otherwise.
enum : int {
    HEADER_STEP_OK = 0,
    HEADER_STEP_FAIL = 1,
    HEADER_STEP_NO_MEMORY = 2,
};

// A parsed date-time before it becomes seconds. Ranges are not checked: a day of 45 or an hour
// of 99 is carried through make_time by its arithmetic.
struct calendar_fields {
    int second = 0;
    int minute = 0;
    int hour = 0;
    int month_day = 0;
    int month = 0;     // 0 = January
    int year = 0;      // year minus 1900
    int week_day = 0;  // 0 = Sunday, when given
    int year_day = 0;  // never computed
    int daylight = -1; // never given
};

// Lexical steps. Each works on `cursor` within [cursor, end), where `end` is the position of
// the text's terminating zero; nothing reads at or past `end`.

// A field name: printable ASCII other than ":", then optional comments and folding white
// space, then ":" (stepped over).
int parse_field_name(const char*& cursor, const char* end, std::string& name_out);
// The unfolded value up to the end of its last line: the blanks after the colon and each line
// break are removed, the blanks that begin a continuation line kept. Never fails; leaves the
// cursor at the next line.
int parse_field_value(const char*& cursor, const char* end, std::string& value_out);
// Spaces, tabs and line breaks (CR LF or LF) that a space or tab follows. Never fails.
int skip_fws(const char*& cursor, const char* end);
// Folding white space, then one comment with its nested comments. Fails with the white space
// skipped when no "(" follows; fails with the cursor back at the start when it is unclosed.
int skip_comment(const char*& cursor, const char* end);
// Comments and folding white space, as many as stand. Never fails.
int skip_cfws(const char*& cursor, const char* end);
// Comments and white space, then an atom (dots allowed). When no atom character follows, fails
// with the comments and white space skipped.
int parse_atom(const char*& cursor, const char* end, std::string& text_out);
// Between min_digits and max_digits decimal digits.
int parse_digits(int& value_out, const char*& cursor, const char* end, int min_digits,
                 int max_digits);

// An RFC 2822 date-time with obsolete forms: optional "Day,", day, month name, year of 2 to 4
// digits, hh:mm[:ss], optional zone (name or [+-]hhmm; unknown zones count as UTC). Whatever
// follows the zone is ignored. `zone_out` is in seconds east of UTC.
int parse_date_time(const char*& cursor, const char* end, calendar_fields& calendar_out,
                    int& zone_out);
int parse_day_of_week(const char*& cursor, const char* end, calendar_fields& calendar_out);
int parse_date(const char*& cursor, const char* end, calendar_fields& calendar_out);
int parse_time(const char*& cursor, const char* end, calendar_fields& calendar_out, int& zone_out);

// Seconds since 1970-01-01 00:00 UTC of the calendar fields, taken as local time in a zone
// `zone_offset` seconds east of UTC. Pure arithmetic: the process time zone plays no part.
std::int64_t make_time(const calendar_fields& calendar, int zone_offset);

} // namespace quill
