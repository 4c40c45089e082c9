#pragma once

#include <cstdint>

// Windows FILETIME: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC, as stores, PST and MSG
// files keep their times. Every conversion to and from Unix seconds goes through here.
namespace quill {

inline constexpr std::int64_t FILETIME_TICKS_PER_SECOND = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t FILETIME_UNIX_EPOCH_SECONDS = 11'644'473'600;
// The FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t FILETIME_UNIX_EPOCH =
    static_cast<std::uint64_t>(FILETIME_UNIX_EPOCH_SECONDS * FILETIME_TICKS_PER_SECOND);

// Seconds since 1970 (not before 1601) as a FILETIME.
constexpr std::uint64_t filetime_from_unix_seconds(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + FILETIME_UNIX_EPOCH_SECONDS) *
           static_cast<std::uint64_t>(FILETIME_TICKS_PER_SECOND);
}

// A FILETIME as whole seconds since 1970 (negative before), the ticks of a second dropped.
constexpr std::int64_t unix_seconds_from_filetime(std::uint64_t filetime) {
    return static_cast<std::int64_t>(filetime /
                                     static_cast<std::uint64_t>(FILETIME_TICKS_PER_SECOND)) -
           FILETIME_UNIX_EPOCH_SECONDS;
}

} // namespace quill
