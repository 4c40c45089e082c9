/*
 * Sorts and filters the message list model's rows by reading their stored bytes directly, never
 * the cell texts. A row passes the filter when its sender or subject contains the trimmed filter
 * text, as contains_folded decides. Sorting compares the clicked column's values, dates through
 * ctime_sort_key, and breaks ties by model row. Date keys are worked out per model row on first
 * use and cached in mutable vectors; the vectors grow as rows are appended and are emptied when
 * the model resets.
 */
#include "app/message_list_proxy.h"

#include "app/message_list_model.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {

// Only A–Z is folded, so every byte of a multi-byte UTF-8 sequence stays as it is.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1, 0 or 1 as `a` sorts before, with or after `b`, ASCII letters without case, then by bytes
// so that the order is total.
int compare_folded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(lower_ascii(a[i]));
        const auto y = static_cast<unsigned char>(lower_ascii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one text is a prefix of the other after folding, the shorter sorts first: "ab" before
    // "Abc".
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    // Reached only with equal sizes and equal folded bytes, so the raw bytes decide: "ABC" against
    // "abc" compares 'A' (65) with 'a' (97) and gives -1.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Reads `count` characters from `at` as a decimal number, skipping blanks while the value is still
// 0, so " 7" gives 7. Any other non-digit gives -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c == ' ' && value == 0)
            continue; // the day is padded with a blank
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::int64_t ctime_sort_key(std::string_view text) {
    // "Www Mmm dd hh:mm:ss yyyy": fixed places up to the year, which may have more digits.
    static constexpr const char* MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The separators sit at fixed places, and 24 characters is the length with a four-digit year.
    // The weekday letters are not checked.
    if (text.size() < 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || text[19] != ' ')
        return -1;
    int month = -1;
    // The three letters at 4–6 are compared case-sensitively with each abbreviation. An unknown
    // month leaves -1.
    for (int m = 0; m < 12; ++m)
        if (text.substr(4, 3) == std::string_view(MONTHS + m * 3, 3))
            month = m + 1;
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // Past 28 characters the year would have more than 8 digits, so it could overflow the int in
    // digits().
    if (month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text.size() > 28)
        return -1;
    // The year is every character from 20 to the end, so a trailing character that is not a digit
    // fails the whole date.
    const int year = digits(text, 20, text.size() - 20);
    if (year < 0)
        return -1;
    // Mixed radix with room for each field (13 months, 32 days, 24 hours, 60 minutes, 60 seconds),
    // so the order follows the date. "Wed Nov 16 12:32:31 2005" gives
    // ((((2005·13+11)·32+16)·24+12)·60+32)·60+31 = 72096352351. Valid keys are positive, so -1
    // sorts before every date.
    return ((((static_cast<std::int64_t>(year) * 13 + month) * 32 + day) * 24 + hour) * 60 +
            minute) *
               60 +
           second;
}

bool contains_folded(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return true;
    // Only the needle is checked. On the ASCII path, non-ASCII bytes of the text are simply
    // compared byte for byte.
    const bool ascii = std::all_of(needle.begin(), needle.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // The common case, at the speed of a byte search: an ASCII letter of the needle matches
        // either case, every other byte of the text is compared as it is.
        const auto found =
            std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
        return found != text.end();
    }
    // Letters beyond ASCII ("MÜLLER", "Иван") match in either case too.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .contains(QString::fromUtf8(needle.data(), static_cast<qsizetype>(needle.size())),
                  Qt::CaseInsensitive);
}

// Dynamic sort and filter make Qt re-sort and re-filter rows as they are inserted or changed. The
// reset hook drops cached date keys that belong to rows which no longer exist.
MessageListProxy::MessageListProxy(MessageListModel& rows, QObject* parent)
    : QSortFilterProxyModel(parent), m_rows(rows) {
    setObjectName(QStringLiteral("messageListProxy"));
    setSourceModel(&rows);
    setDynamicSortFilter(true);
    connect(&rows, &QAbstractItemModel::modelReset, this, [this] {
        m_date_keys.clear();
        m_date_known.clear();
    });
}

// The trimmed text is compared with the stored one, so typing spaces around the same text does not
// re-filter. The UTF-8 copy is what filterAcceptsRow searches.
void MessageListProxy::set_filter_text(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == m_filter_text)
        return;
    m_filter_text = trimmed;
    m_needle = trimmed.toUtf8().toStdString();
    invalidateRowsFilter();
}

// A view row outside the proxy gives an invalid index and so -1.
int MessageListProxy::source_row(int view_row) const {
    const QModelIndex index = mapToSource(this->index(view_row, 0));
    return index.isValid() ? index.row() : -1;
}

int MessageListProxy::view_row(int source_row) const {
    const QModelIndex index = mapFromSource(m_rows.index(source_row, 0));
    return index.isValid() ? index.row() : -1;
}

// With no needle every row passes without reading the model. A row beyond the model's size is
// refused.
bool MessageListProxy::filterAcceptsRow(int source_row, const QModelIndex&) const {
    if (m_needle.empty())
        return true;
    if (source_row < 0 || static_cast<std::size_t>(source_row) >= m_rows.size())
        return false;
    const message_row& row = m_rows.row(static_cast<std::size_t>(source_row));
    return contains_folded(row.from, m_needle) || contains_folded(row.subject, m_needle);
}

// The caches are grown to the model's size before use, and new entries start unknown. `row` must
// be a model row below size().
std::int64_t MessageListProxy::date_key(int row) const {
    const auto at = static_cast<std::size_t>(row);
    if (m_date_known.size() < m_rows.size()) {
        m_date_known.resize(m_rows.size(), false);
        m_date_keys.resize(m_rows.size(), -1);
    }
    if (!m_date_known[at]) {
        m_date_keys[at] = ctime_sort_key(m_rows.row(at).date);
        m_date_known[at] = true;
    }
    return m_date_keys[at];
}

// Both indexes are model rows and share the left index's column. For the flag columns, false sorts
// before true. Unknown columns give 0, so the model row order decides.
bool MessageListProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const int a = left.row();
    const int b = right.row();
    const message_row& x = m_rows.row(static_cast<std::size_t>(a));
    const message_row& y = m_rows.row(static_cast<std::size_t>(b));
    int order = 0;
    switch (left.column()) {
    case COLUMN_CHECK:
        order = int(x.checked) - int(y.checked);
        break;
    case COLUMN_ICON:
        order = x.icon - y.icon;
        break;
    case COLUMN_ATTACHMENT:
        order = int(x.attachment) - int(y.attachment);
        break;
    case COLUMN_FROM:
        order = compare_folded(x.from, y.from);
        break;
    case COLUMN_SUBJECT:
        order = compare_folded(x.subject, y.subject);
        break;
    case COLUMN_STATUS:
        order = compare_folded(x.status, y.status);
        break;
    case COLUMN_DATE: {
        const std::int64_t p = date_key(a);
        const std::int64_t q = date_key(b);
        order = p < q ? -1 : (p > q ? 1 : 0);
        break;
    }
    default:
        break;
    }
    // Equal keys keep the listing's order.
    return order != 0 ? order < 0 : a < b;
}

} // namespace quill
