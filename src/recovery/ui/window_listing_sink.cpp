/*
 * Implements the worker's side of a listing. Rows and progress steps are buffered on the worker
 * and carried to the window in calls that run on the interface thread while the worker blocks. Row
 * batches go over by count or by elapsed time. Progress steps go over only when the text or the
 * bar's bucket changes. Every other window call flushes first, so the window receives everything
 * in the order it was made. m_shown_text, m_shown_bucket and m_pending_position carry progress
 * state from step to flush; start and end reset it.
 */
#include "recovery/ui/window_listing_sink.h"

#include <QFile>
#include <cstring>

namespace quill {

namespace {

// Shown when step gets a null text, so the compare and copy below need no null case.
constexpr const char* NULL_TEXT = "(null)";

} // namespace

WindowListingSink::WindowListingSink(QObject& receiver, ListingWindow& window, Tuning tuning,
                                     WorkerGate* gate)
    : m_receiver(receiver), m_window(window), m_tuning(tuning), m_gate(gate),
      m_last_hand_over(std::chrono::steady_clock::now()) {
    m_rows.reserve(m_tuning.batch_rows);
}

bool WindowListingSink::interval_passed() const {
    return std::chrono::steady_clock::now() - m_last_hand_over >= m_tuning.batch_interval;
}

void WindowListingSink::flush() {
    // With nothing held there is no hand-over, so hand_overs counts only calls that carry data.
    if (m_rows.empty() && !m_pending_position)
        return;
    std::vector<message_row> rows;
    // The lambda runs before flush returns: on_window_thread either calls it directly or blocks
    // until it has run, so these by-reference locals are still alive.
    rows.swap(m_rows);
    const std::optional<std::uint64_t> position = m_pending_position;
    m_pending_position.reset();
    on_window_thread([&] {
        if (!rows.empty())
            m_window.append_listed_rows(std::move(rows));
        if (position)
            m_window.progress_step(m_shown_text.c_str(), *position);
    });
    // The swap left m_rows without capacity, so it is reserved again for the next batch.
    m_rows.reserve(m_tuning.batch_rows);
    m_last_hand_over = std::chrono::steady_clock::now();
}

std::size_t WindowListingSink::row_count() const {
    // Called rarely (before removing rows and for the summary): rows still held count too.
    std::size_t shown = 0;
    on_window_thread([&] { shown = m_window.listed_row_count(); });
    // Rows still held are added, so the count matches what the window will hold after the next
    // flush.
    return shown + m_rows.size();
}

void WindowListingSink::remove_all_rows() {
    // Held rows are dropped before the flush, so only a held progress step goes over ahead of the
    // removal.
    m_rows.clear();
    flush();
    on_window_thread([&] { m_window.remove_listed_rows(); });
}

void WindowListingSink::append_row(message_row row) {
    pass_gate();
    m_rows.push_back(std::move(row));
    if (m_rows.size() >= m_tuning.batch_rows || interval_passed())
        flush();
}

void WindowListingSink::set_status_label(const std::string& text) {
    flush();
    // The listings' texts are paths in the file system's encoding followed by fixed words.
    const QString shown = QFile::decodeName(QByteArray::fromStdString(text));
    on_window_thread([&] { m_window.set_list_status_label(shown); });
}

void WindowListingSink::set_views_enabled(bool enabled) {
    flush();
    on_window_thread([&] { m_window.set_views_enabled(enabled); });
}

void WindowListingSink::set_busy(bool busy) {
    flush();
    on_window_thread([&] { m_window.set_busy(busy); });
}

void WindowListingSink::reset_preview() {
    flush();
    on_window_thread([&] { m_window.reset_preview(); });
}

void WindowListingSink::start(std::uint32_t maximum) {
    pass_gate();
    flush();
    m_maximum = maximum;
    m_have_text = false;
    // Buckets never exceed progress_buckets, so this value guarantees the first step after start
    // goes through.
    m_shown_bucket = UINT64_MAX;
    on_window_thread([&] { m_window.progress_start(maximum); });
}

void WindowListingSink::step(const char* text, std::uint64_t position) {
    pass_gate();
    // The dialog fills the bar at maximum - 1; positions beyond the range show as full.
    std::uint64_t shown = position;
    // Example: with maximum 100, positions 99 and beyond count as 100 and land in bucket 100 *
    // 1000 / 100 = 1000, the full bar; position 50 gives bucket 500.
    if (m_maximum > 0 && shown + 1 >= m_maximum)
        shown = m_maximum;
    const std::uint64_t bucket = m_maximum == 0 ? 0 : shown * m_tuning.progress_buckets / m_maximum;
    const char* wanted = text ? text : NULL_TEXT;
    const bool text_changed = !m_have_text || std::strcmp(wanted, m_shown_text.c_str()) != 0;
    if (!text_changed && bucket == m_shown_bucket)
        return;
    if (text_changed) {
        m_shown_text.assign(wanted);
        m_have_text = true;
    }
    m_shown_bucket = bucket;
    // The window gets the raw position; only the bucket uses the clamped one.
    m_pending_position = position;
    // Otherwise the step waits for a later flush, and a newer step in the meantime overwrites it.
    if (interval_passed())
        flush();
}

void WindowListingSink::end() {
    flush();
    // Cleared so that the next run's first step is handed over even when its text and bucket match
    // the last run's.
    m_have_text = false;
    m_shown_bucket = UINT64_MAX;
    on_window_thread([&] { m_window.progress_end(); });
}

} // namespace quill
