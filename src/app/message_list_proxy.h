#pragma once

#include <QSortFilterProxyModel>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

class MessageListModel;

// A ctime-layout date ("Wed Nov 16 12:32:31 2005") as a number that orders as the dates do
// (year, month, day, time); -1 for a text of another layout ("(null)").
std::int64_t ctime_sort_key(std::string_view text);

// True when `text` contains `needle` (both UTF-8) with letters compared without regard to case.
// An ASCII needle is looked for byte by byte; a needle with other letters through Qt's case
// folding.
bool contains_folded(std::string_view text, std::string_view needle);

// What the message list shows of its rows: sorted by the column whose header was clicked (dates
// as dates; section -1 keeps the listing's order) and narrowed by the filter text, which a row's
// sender or subject must contain. The rows themselves, their order and their check marks stay in
// the model: hidden rows keep their checks and are saved as before. It reads the rows' bytes
// directly, so sorting or filtering hundreds of thousands of rows takes a fraction of a second.
class MessageListProxy : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    explicit MessageListProxy(MessageListModel& rows, QObject* parent = nullptr);

    // Rows whose sender or subject contains `text` (case of letters ignored); all rows
    // when it is empty or blank.
    void set_filter_text(const QString& text);
    QString filter_text() const { return m_filter_text; }

    // The model row of a view row, and back; -1 when there is none.
    int source_row(int view_row) const;
    int view_row(int source_row) const;

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    std::int64_t date_key(int row) const;

    MessageListModel& m_rows;
    QString m_filter_text;
    std::string m_needle; // the filter in UTF-8
    // Date keys by model row, made when first compared; cleared when the rows are replaced.
    mutable std::vector<std::int64_t> m_date_keys;
    mutable std::vector<bool> m_date_known;
};

} // namespace quill
