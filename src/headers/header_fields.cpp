#include "headers/header_fields.h"

#include "engine/ascii.h"
#include "headers/decode.h"

#include <cstring>
#include <new>
#include <string_view>

namespace quill {

namespace {

struct zone_name {
    const char* name;
    int offset_seconds;
};

// Zone names of RFC 822, kept by RFC 2822 as obsolete forms.
constexpr zone_name ZONE_NAMES[] = {
    {"UT", 0},          {"UTC", 0},         {"GMT", 0},         {"EST", -5 * 3600},
    {"EDT", -4 * 3600}, {"CST", -6 * 3600}, {"CDT", -5 * 3600}, {"MST", -7 * 3600},
    {"MDT", -6 * 3600}, {"PST", -8 * 3600}, {"PDT", -7 * 3600},
};

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Printable ASCII that is not one of the RFC 2822 specials; the full stop is allowed.
bool is_atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E)
        return false;
    return std::strchr("()<>@,;:\\\"[]", c) == nullptr;
}

// Position in `names` of the three characters at `cursor`, compared without regard to case,
// or -1. The caller has checked that three characters remain.
template <std::size_t N> int find_three(const char* cursor, const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (equals_ignoring_case(std::string_view(cursor, 3), names[i]))
            return static_cast<int>(i);
    }
    return -1;
}

int zone_offset_of(std::string_view atom) {
    for (const zone_name& zone : ZONE_NAMES) {
        if (equals_ignoring_case(atom, zone.name))
            return zone.offset_seconds;
    }
    if (atom.size() != 4 && atom.size() != 5)
        return 0;
    int sign = 1;
    std::size_t digits_at = 0;
    if (atom[0] == '+' || atom[0] == '-') {
        sign = atom[0] == '-' ? -1 : 1;
        digits_at = 1;
    }
    std::size_t run = 0;
    while (digits_at + run < atom.size() && is_digit(atom[digits_at + run]))
        ++run;
    if (run != 4)
        return 0;
    const char* hhmm = atom.data() + digits_at;
    const int hours = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
    const int minutes = (hhmm[2] - '0') * 10 + (hhmm[3] - '0');
    return sign * (hours * 3600 + minutes * 60);
}

// Appends a piece of a name or value; when memory runs out the piece is dropped and the parse
// goes on with what it has.
void append_piece(std::string& out, const char* from, const char* to) {
    try {
        out.append(from, to);
    } catch (const std::bad_alloc&) {
    }
}

// Decodes a Subject, From or To value into its output, replacing an earlier field's value.
void store_decoded(const std::string& value, header_text& out, HeaderTextForm form) {
    std::string decoded;
    const int result = form == HeaderTextForm::Utf8
                           ? decode_header_value_utf8(value.c_str(), &decoded)
                           : decode_header_value(value.c_str(), &decoded);
    // A malformed encoded word leaves the value's own bytes from that word on, which is the
    // best reading there is of it; only an allocation failure leaves no value.
    if (result == DECODE_OK || result == DECODE_BAD_WORD)
        out = std::move(decoded);
    else
        out.reset();
}

// The end of the line that starts at `p`: the first CR that an LF follows, else `end`.
const char* line_end_of(const char* p, const char* end) {
    for (const char* from = p; from < end;) {
        const auto* cr =
            static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        if (!cr)
            break;
        if (end - cr >= 2 && cr[1] == '\n')
            return cr;
        from = cr + 1;
    }
    return end;
}

// Walks a field value from `cursor` over its continuation lines, handing each line's text
// (without its CR LF) to `take`, and leaves `cursor` after the value.
template <typename Take> void walk_field_value(const char*& cursor, const char* end, Take take) {
    const char* p = cursor;
    for (;;) {
        const char* line_end = line_end_of(p, end);
        take(p, line_end);
        p = line_end;
        if (p >= end)
            break;
        p += 2; // the CR LF
        if (p >= end || !is_blank(*p))
            break;
    }
    cursor = p;
}

// Steps over a field value as parse_field_value reads it, keeping none of it: the fields the
// listings do not show cost no copy.
void skip_field_value(const char*& cursor, const char* end) {
    walk_field_value(cursor, end, [](const char*, const char*) {});
}

} // namespace

int skip_fws(const char*& cursor, const char* end) {
    const char* p = cursor;
    while (p < end) {
        if (is_blank(*p)) {
            ++p;
        } else if (p[0] == '\r' && end - p >= 3 && p[1] == '\n' && is_blank(p[2])) {
            p += 2;
        } else if (p[0] == '\n' && end - p >= 2 && is_blank(p[1])) {
            p += 1;
        } else {
            break;
        }
    }
    cursor = p;
    return HEADER_STEP_OK;
}

int skip_comment(const char*& cursor, const char* end) {
    const char* const start = cursor;
    skip_fws(cursor, end);
    if (cursor >= end || *cursor != '(')
        return HEADER_STEP_FAIL;
    // Nesting is counted rather than recursed into, so no input can exhaust the stack.
    std::size_t depth = 1;
    const char* p = cursor + 1;
    while (p < end) {
        const char c = *p;
        if (c == '\\') {
            if (end - p < 2)
                break; // a backslash in the last position quotes nothing
            p += 2;
        } else if (c == '(') {
            ++depth;
            ++p;
        } else if (c == ')') {
            ++p;
            if (--depth == 0) {
                cursor = p;
                return HEADER_STEP_OK;
            }
        } else {
            ++p; // comment text, CR and 8-bit bytes alike: nothing is kept
        }
    }
    cursor = start;
    return HEADER_STEP_FAIL;
}

int skip_cfws(const char*& cursor, const char* end) {
    while (skip_comment(cursor, end) == HEADER_STEP_OK) {
    }
    return skip_fws(cursor, end);
}

int parse_field_name(const char*& cursor, const char* end, std::string& name_out) {
    if (cursor >= end)
        return HEADER_STEP_FAIL;
    const char* p = cursor;
    while (p < end) {
        const auto u = static_cast<unsigned char>(*p);
        if (u < 0x21 || u > 0x7E || u == ':')
            break;
        ++p;
    }
    if (p == cursor)
        return HEADER_STEP_FAIL;
    const char* after = p;
    skip_cfws(after, end);
    if (after >= end || *after != ':')
        return HEADER_STEP_FAIL;
    name_out.clear();
    append_piece(name_out, cursor, p);
    cursor = after + 1;
    return HEADER_STEP_OK;
}

int parse_field_value(const char*& cursor, const char* end, std::string& value_out) {
    value_out.clear();
    const char* p = cursor;
    // The blanks after the colon are not part of the value; those that begin a continuation
    // line are: unfolding removes only the line break (RFC 5322 3.2.2).
    while (p < end && is_blank(*p))
        ++p;
    walk_field_value(p, end,
                     [&](const char* from, const char* to) { append_piece(value_out, from, to); });
    cursor = p;
    return HEADER_STEP_OK;
}

int parse_atom(const char*& cursor, const char* end, std::string& text_out) {
    skip_cfws(cursor, end);
    const char* p = cursor;
    while (p < end && is_atom_char(*p))
        ++p;
    if (p == cursor)
        return HEADER_STEP_FAIL;
    try {
        text_out.assign(cursor, p);
    } catch (const std::bad_alloc&) {
        return HEADER_STEP_NO_MEMORY;
    }
    cursor = p;
    return HEADER_STEP_OK;
}

int parse_digits(int& value_out, const char*& cursor, const char* end, int min_digits,
                 int max_digits) {
    const char* p = cursor;
    int value = 0;
    int taken = 0;
    while (taken < max_digits && p < end && is_digit(*p)) {
        value = value * 10 + (*p - '0');
        ++p;
        ++taken;
    }
    if (taken < min_digits)
        return HEADER_STEP_FAIL;
    value_out = value;
    cursor = p;
    return HEADER_STEP_OK;
}

int parse_day_of_week(const char*& cursor, const char* end, calendar_fields& calendar_out) {
    const char* const start = cursor;
    skip_cfws(cursor, end);
    if (end - cursor < 3)
        return HEADER_STEP_OK;
    const int day = find_three(cursor, DAY_NAMES);
    if (day < 0)
        return HEADER_STEP_OK; // no day of the week: the date starts here
    const char* p = cursor + 3;
    skip_cfws(p, end);
    if (p >= end || *p != ',') {
        cursor = start;
        return HEADER_STEP_FAIL;
    }
    calendar_out.week_day = day;
    cursor = p + 1;
    return HEADER_STEP_OK;
}

int parse_date(const char*& cursor, const char* end, calendar_fields& calendar_out) {
    const char* p = cursor;
    int day = 0;
    int year = 0;
    skip_cfws(p, end);
    if (parse_digits(day, p, end, 1, 2) != HEADER_STEP_OK)
        return HEADER_STEP_FAIL;
    skip_cfws(p, end);
    if (end - p < 3)
        return HEADER_STEP_FAIL;
    const int month = find_three(p, MONTH_NAMES);
    if (month < 0)
        return HEADER_STEP_FAIL;
    p += 3;
    skip_cfws(p, end);
    const char* year_start = p;
    if (parse_digits(year, p, end, 2, 4) != HEADER_STEP_OK)
        return HEADER_STEP_FAIL;
    switch (p - year_start) {
    case 2:
        year += year <= 49 ? 2000 : 1900;
        break;
    case 3:
        year += 1900;
        break;
    default:
        break;
    }
    calendar_out.month_day = day;
    calendar_out.month = month;
    calendar_out.year = year - 1900;
    cursor = p;
    return HEADER_STEP_OK;
}

int parse_time(const char*& cursor, const char* end, calendar_fields& calendar_out, int& zone_out) {
    const char* p = cursor;
    int hour = 0;
    int minute = 0;
    int second = 0;
    skip_cfws(p, end);
    if (parse_digits(hour, p, end, 1, 2) != HEADER_STEP_OK)
        return HEADER_STEP_FAIL;
    skip_fws(p, end);
    if (p >= end || *p != ':')
        return HEADER_STEP_FAIL;
    ++p;
    if (parse_digits(minute, p, end, 1, 2) != HEADER_STEP_OK)
        return HEADER_STEP_FAIL;
    skip_fws(p, end);
    if (p < end && *p == ':') {
        ++p;
        if (parse_digits(second, p, end, 1, 2) != HEADER_STEP_OK)
            return HEADER_STEP_FAIL;
    }
    skip_cfws(p, end);
    std::string atom;
    const int zone = parse_atom(p, end, atom) == HEADER_STEP_OK ? zone_offset_of(atom) : 0;
    calendar_out.hour = hour;
    calendar_out.minute = minute;
    calendar_out.second = second;
    zone_out = zone;
    cursor = p;
    return HEADER_STEP_OK;
}

int parse_date_time(const char*& cursor, const char* end, calendar_fields& calendar_out,
                    int& zone_out) {
    const char* p = cursor;
    calendar_fields calendar;
    int zone = 0;
    if (parse_day_of_week(p, end, calendar) != HEADER_STEP_OK ||
        parse_date(p, end, calendar) != HEADER_STEP_OK ||
        parse_time(p, end, calendar, zone) != HEADER_STEP_OK)
        return HEADER_STEP_FAIL;
    calendar_out = calendar;
    zone_out = zone;
    cursor = p;
    return HEADER_STEP_OK;
}

std::int64_t make_time(const calendar_fields& calendar, int zone_offset) {
    // Days from the civil calendar with March as the first month, so that the leap day is the
    // last of its year; 719469 is the count for 1970-01-01.
    std::int64_t m = static_cast<std::int64_t>(calendar.month) + 1;
    std::int64_t y = static_cast<std::int64_t>(calendar.year) + 1900;
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    const std::int64_t d =
        (153 * m - 457) / 5 + y / 400 + 365 * y - y / 100 + y / 4 + calendar.month_day;
    return (d - 719469) * 86400 + static_cast<std::int64_t>(calendar.hour) * 3600 +
           static_cast<std::int64_t>(calendar.minute) * 60 + calendar.second - zone_offset;
}

namespace {

// Returns the offset where the parse stopped.
std::size_t parse_fields(const char* text, header_text& subject_out, header_text& from_out,
                         header_text& to_out, std::int64_t& date_out, HeaderTextForm form) {
    if (text == nullptr)
        return 0;
    const char* cursor = text;
    const char* const end = text + std::strlen(text);
    // A text saved with a UTF-8 byte-order mark, or after an mbox "From " line: the header
    // begins after them.
    if (end - cursor >= 3 && std::memcmp(cursor, "\xEF\xBB\xBF", 3) == 0)
        cursor += 3;
    if (end - cursor >= 5 && std::memcmp(cursor, "From ", 5) == 0) {
        const char* after_from = cursor + 5;
        while (after_from < end && is_blank(*after_from))
            ++after_from;
        // "From :" is the field with a blank before its colon, not an envelope line.
        const void* line_end = std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor));
        if (after_from < end && *after_from != ':' && line_end)
            cursor = static_cast<const char*>(line_end) + 1;
    }
    std::string name;
    std::string value;
    // Each field consumes at least its name and colon, so the loop ends.
    while (parse_field_name(cursor, end, name) == HEADER_STEP_OK) {
        const bool wanted = equals_ignoring_case(name, "subject") ||
                            equals_ignoring_case(name, "from") ||
                            equals_ignoring_case(name, "to") || equals_ignoring_case(name, "date");
        if (!wanted) {
            skip_field_value(cursor, end);
            continue;
        }
        parse_field_value(cursor, end, value);
        if (equals_ignoring_case(name, "subject")) {
            store_decoded(value, subject_out, form);
        } else if (equals_ignoring_case(name, "from")) {
            store_decoded(value, from_out, form);
        } else if (equals_ignoring_case(name, "to")) {
            store_decoded(value, to_out, form);
        } else if (equals_ignoring_case(name, "date")) {
            const char* date_cursor = value.data();
            calendar_fields calendar;
            int zone = 0;
            if (parse_date_time(date_cursor, value.data() + value.size(), calendar, zone) ==
                HEADER_STEP_OK)
                date_out = make_time(calendar, zone);
        }
    }
    return static_cast<std::size_t>(cursor - text);
}

} // namespace

void parse_header_fields(const char* text, header_text& subject_out, header_text& from_out,
                         header_text& to_out, std::int64_t& date_out) {
    parse_fields(text, subject_out, from_out, to_out, date_out, HeaderTextForm::Bytes);
}

header_fields parse_header_fields(const char* text, HeaderTextForm form) {
    header_fields fields;
    parse_fields(text, fields.subject, fields.from, fields.to, fields.date, form);
    return fields;
}

header_fields parse_header_fields(const char* text, HeaderTextForm form, std::size_t& stop) {
    header_fields fields;
    stop = parse_fields(text, fields.subject, fields.from, fields.to, fields.date, form);
    return fields;
}

} // namespace quill
