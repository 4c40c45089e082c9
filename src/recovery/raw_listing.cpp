#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "recovery/listing.h"
#include "recovery/listing_internal.h"
#include "recovery/raw_text.h"

namespace quill {

namespace {

constexpr std::uint64_t RAW_STEP_INTERVAL = 10000;

enum class RawPattern { From, To, Subject, Date, MimeVersion, Attachment };

struct HeaderPattern {
    RawPattern pattern;
    std::string_view text;
    std::size_t colon; // position of the ':' in the text
};

// Every pattern holds exactly one ':' and no field name holds one, so each match is found from
// its colon and matches come out in file order.
constexpr HeaderPattern PATTERNS[] = {
    {RawPattern::From, "From: ", 4},
    {RawPattern::To, "To: ", 2},
    {RawPattern::Subject, "Subject: ", 7},
    {RawPattern::Date, "Date: ", 4},
    {RawPattern::MimeVersion, "MIME-Version: ", 12},
    {RawPattern::Attachment, "Content-Disposition: attachment", 19},
};

struct RawMatch {
    std::size_t start = 0; // position in the window
    RawPattern pattern = RawPattern::From;
};

// Walks the matches of one window in increasing position.
class MatchCursor {
public:
    MatchCursor(const std::uint8_t* window, std::size_t size) : m_window(window), m_size(size) {}

    // The next match at or after the cursor, or false at the end of the window.
    bool next(RawMatch& match) {
        while (m_colon_from < m_size) {
            const void* hit = std::memchr(m_window + m_colon_from, ':', m_size - m_colon_from);
            if (!hit)
                break;
            std::size_t colon = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - m_window);
            m_colon_from = colon + 1;
            for (const HeaderPattern& spec : PATTERNS) {
                if (colon < spec.colon)
                    continue;
                std::size_t start = colon - spec.colon;
                if (start + spec.text.size() > m_size)
                    continue;
                if (std::memcmp(m_window + start, spec.text.data(), spec.text.size()) == 0) {
                    match = {start, spec.pattern};
                    return true;
                }
            }
        }
        m_colon_from = m_size;
        return false;
    }

private:
    const std::uint8_t* m_window;
    std::size_t m_size;
    std::size_t m_colon_from = 0;
};

void note_offset(std::uint64_t& field, std::uint64_t position) {
    if (field == 0)
        field = position;
}

} // namespace

void raw_listing(ListingContext& context, const std::filesystem::path& path) {
    ProgressOrNull progress(context.progress);
    DbxStream window_source;
    DbxStream text_source;
    if (!window_source.open(path) || !text_source.open(path))
        return;
    std::int64_t reported_size = window_source.query_size();
    const std::uint64_t length = reported_size < 0 ? 0 : static_cast<std::uint64_t>(reported_size);

    progress->start(static_cast<std::uint32_t>(length));
    std::vector<std::uint8_t> window(RAW_WINDOW_BYTES);
    context.list.set_views_enabled(false);

    std::optional<raw_hit> open_hit;
    bool cancelled = false;
    for (std::uint64_t w = 1;; ++w) {
        const std::uint64_t base = (w - 1) * RAW_WINDOW_BYTES;
        std::size_t got = window_source.read_at(base, window);
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(got), window.end(), std::uint8_t{0});

        MatchCursor cursor(window.data(), window.size());
        RawMatch match;
        bool have_match = cursor.next(match);
        // Positions are walked from one progress point to the next; the flag is read at each
        // progress point and before each match, so a cancel ends the scan before any further
        // row or notification.
        std::size_t u = 0;
        while (u < RAW_WINDOW_BYTES) {
            const std::uint64_t position = base + u;
            if (context.running.load(std::memory_order_relaxed) == 0) {
                cancelled = true;
                break;
            }
            if (position % RAW_STEP_INTERVAL == 0)
                progress->step(RAW_LISTING_STEP_TEXT, position);
            const std::uint64_t next_point = (position / RAW_STEP_INTERVAL + 1) * RAW_STEP_INTERVAL;
            const std::size_t segment_end =
                static_cast<std::size_t>(std::min<std::uint64_t>(RAW_WINDOW_BYTES, next_point - base));
            while (have_match && match.start < segment_end) {
                if (context.running.load(std::memory_order_relaxed) == 0) {
                    cancelled = true;
                    break;
                }
                const std::uint64_t at = base + match.start;
                if (match.pattern == RawPattern::From) {
                    if (open_hit)
                        complete_raw_hit(context.list, text_source, *open_hit);
                    open_hit = raw_hit{};
                    open_hit->start_offset = at;
                } else if (open_hit) {
                    switch (match.pattern) {
                    case RawPattern::To: note_offset(open_hit->to_offset, at); break;
                    case RawPattern::Subject: note_offset(open_hit->subject_offset, at); break;
                    case RawPattern::Date: note_offset(open_hit->date_offset, at); break;
                    case RawPattern::MimeVersion: note_offset(open_hit->mime_version_offset, at); break;
                    case RawPattern::Attachment: note_offset(open_hit->attachment_offset, at); break;
                    case RawPattern::From: break;
                    }
                }
                have_match = cursor.next(match);
            }
            if (cancelled)
                break;
            u = segment_end;
        }
        if (cancelled || w * RAW_WINDOW_BYTES > length)
            break;
    }
    // The last hit has no following "From: " to complete it; complete it at the end of the
    // scan so the last message of a store is not lost.
    if (!cancelled && open_hit)
        complete_raw_hit(context.list, text_source, *open_hit);

    progress->end();
    context.running.store(0);
    context.list.set_views_enabled(true);
}

} // namespace quill
