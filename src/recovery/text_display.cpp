#include "recovery/text_display.h"

#include "engine/filetime.h"
#include "engine/utf8.h"
#include "headers/charset.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quill {

namespace {

// Largest time the C library formats: 3000-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_FORMATTABLE_SECOND = 32535215999;

} // namespace

std::string display_text(const std::optional<std::string>& text) {
    return text ? *text : std::string("(null)");
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        append_utf8(out, c);
    return out;
}

std::string terminal_text(std::string_view text) {
    std::string out;
    append_terminal_text(out, text);
    return out;
}

void append_terminal_text(std::string& out, std::string_view text) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII, nearly all of a row's text, is taken a run at a time, looked at eight
        // bytes at once while no byte of the eight is below 0x20 or above 0x7E.
        std::size_t run = i;
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
        while (text.size() - run >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + run, 8);
            const std::uint64_t below = (word - ONES * 0x20) & ~word & HIGH;
            const std::uint64_t above = ((word + ONES * (0x7F - 0x7E)) | word) & HIGH;
            if ((below | above) != 0)
                break;
            run += 8;
        }
        while (run < text.size() && static_cast<unsigned char>(text[run]) - 0x20u < 0x5Fu)
            ++run;
        if (run != i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || c == '\r')
                out.push_back(' ');
            else if (c < 0x20 || c == 0x7F)
                out += REPLACEMENT;
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::string_view piece = text.substr(i, length);
        if (length == 1 || piece.size() != length || !is_valid_utf8(piece)) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (c == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0)
            out += REPLACEMENT;
        else
            out += piece;
        i += length;
    }
}

std::string ctime_text(std::int64_t seconds) {
    if (seconds < 0 || seconds > LAST_FORMATTABLE_SECOND)
        return "(null)";
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return "(null)";
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The C library's "%.3s %.3s%3d %.2d:%.2d:%.2d %d", written by hand: one row each, and
    // the formatted print was a good part of a listing's time.
    std::string out;
    out.reserve(24);
    out.append(WEEKDAYS[local.tm_wday % 7]);
    out.push_back(' ');
    out.append(MONTHS[local.tm_mon % 12]);
    auto two_digits = [&out](int value) {
        out.push_back(static_cast<char>('0' + value / 10 % 10));
        out.push_back(static_cast<char>('0' + value % 10));
    };
    out.push_back(' '); // the day is three wide: a space and two digits, or two spaces and one
    if (local.tm_mday < 10) {
        out.push_back(' ');
        out.push_back(static_cast<char>('0' + local.tm_mday));
    } else {
        two_digits(local.tm_mday);
    }
    out.push_back(' ');
    two_digits(local.tm_hour);
    out.push_back(':');
    two_digits(local.tm_min);
    out.push_back(':');
    two_digits(local.tm_sec);
    out.push_back(' ');
    out.append(std::to_string(local.tm_year + 1900));
    return out;
}

std::string filetime_text(std::uint64_t filetime) {
    // Times before 1970 and past the last year ctime can write show as "(null)".
    if (filetime < FILETIME_UNIX_EPOCH)
        return "(null)";
    const std::int64_t seconds = unix_seconds_from_filetime(filetime);
    if (seconds > LAST_FORMATTABLE_SECOND)
        return "(null)";
    return ctime_text(seconds);
}

} // namespace quill
