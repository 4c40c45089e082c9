/*
 * Keeps rows in flat tables. append_row concatenates each subject onto one string and records only
 * where it ends, so row_subject finds a subject from the previous row's end. The check functions
 * rewrite every row's mark and count the result.
 */
#include "export/collected_rows.h"

#include <algorithm>

namespace quill {

void CollectedRows::remove_all_rows() {
    m_rows.clear();
    m_subjects.clear();
}

// subject_end is taken after the append: subjects "ab" then "xyz" give ends 2 and 5, so row 1
// spans [2, 5). A row with no hit stores 0 as its raw start, with raw false.
void CollectedRows::append_row(message_row row) {
    m_subjects += row.subject;
    m_rows.push_back({row.item_data, row.hit ? row.hit->start_offset : 0, m_subjects.size(),
                      row.hit.has_value(), row.checked, row.complete,
                      row.status == ROW_STATUS_DELETED});
}

std::string CollectedRows::row_subject(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : m_rows[row - 1].subject_end;
    return m_subjects.substr(begin, m_rows[row].subject_end - begin);
}

std::optional<std::uint64_t> CollectedRows::row_raw_start(std::size_t row) const {
    if (!m_rows[row].raw)
        return std::nullopt;
    return m_rows[row].raw_start;
}

// Every row's mark is replaced, not only set, so rows of the other kind end up unchecked.
std::size_t CollectedRows::check_deleted(bool deleted) {
    std::size_t n = 0;
    for (Row& r : m_rows) {
        r.checked = r.deleted == deleted;
        n += r.checked ? 1 : 0;
    }
    return n;
}

std::size_t CollectedRows::check_all() {
    for (Row& r : m_rows)
        r.checked = true;
    return m_rows.size();
}

std::size_t CollectedRows::count_deleted() const {
    return static_cast<std::size_t>(
        std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.deleted; }));
}

bool CollectedRows::any_incomplete() const {
    return std::any_of(m_rows.begin(), m_rows.end(), [](const Row& r) { return !r.complete; });
}

} // namespace quill
