#pragma once

#include "recovery/message_row.h"

#include <QAbstractTableModel>
#include <QPixmap>
#include <array>
#include <cstdint>
#include <vector>

namespace quill {

// Columns of the message list, left to right.
enum : int {
    COLUMN_CHECK = 0,
    COLUMN_ICON = 1,
    COLUMN_ATTACHMENT = 2,
    COLUMN_FROM = 3,
    COLUMN_SUBJECT = 4,
    COLUMN_STATUS = 5,
    COLUMN_DATE = 6,
    COLUMN_COUNT = 7,
};

// What the mark of an incomplete row and the preview say of it: that only the beginning of the
// message is there, and why.
QString incomplete_row_text(const message_row& row);

// The rows of the message list, in the order the listing made them (the Raw readers rely on
// it). Texts are kept as the listing's 8-bit bytes and widened only when a cell is shown.
class MessageListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit MessageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends rows at the end, in one insertion.
    void append_rows(std::vector<message_row>&& rows);
    void remove_all_rows();
    void set_all_checked(bool checked);
    // The check marks of all rows, in row order, and back (a vector of another size is refused).
    std::vector<bool> checks() const;
    bool set_checks(const std::vector<bool>& checks);
    std::size_t checked_count() const;

    std::size_t size() const { return m_rows.size(); }
    const message_row& row(std::size_t index) const { return m_rows[index]; }
    bool is_checked(std::size_t index) const { return m_rows[index].checked; }
    std::int64_t item_data(std::size_t index) const { return m_rows[index].item_data; }

    // The cell's text as shown (empty for the image columns).
    QString cell_text(int row, int column) const;

  private:
    std::vector<message_row> m_rows;
    // Drawn once: data() is asked for them at every repaint of every visible row.
    std::array<QPixmap, 7> m_row_images;
    std::array<QPixmap, 3> m_header_images;
};

} // namespace quill
