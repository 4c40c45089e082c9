/*
 * Holds the message rows of a listing and presents them to Qt views as a flat table whose columns
 * are a check box, an icon, an attachment mark and four text fields. The rows arrive in batches
 * through append_rows and leave all at once through remove_all_rows. Check marks can change one
 * cell at a time through setData, or all at once through set_all_checked and set_checks. checks
 * reads every mark out so that it can be put back later. Images come from the artwork tables,
 * filled once at construction.
 */
#include "app/message_list_model.h"

#include "widgets/artwork.h"

#include <algorithm>

namespace quill {

namespace {

// The listings' header-strip images by column; column 0 shows the exclamation mark.
constexpr int HEADER_IMAGE_PAGE = 0;
constexpr int HEADER_IMAGE_EXCLAMATION = 1;
constexpr int HEADER_IMAGE_PAPERCLIP = 2;

// Indexed by column number. headerData returns an entry as given, so an empty title leaves that
// header to its image alone.
const char* const COLUMN_TITLES[COLUMN_COUNT] = {
    "", "", "", "From", "Subject", "Email Status", "Date/Time"};

} // namespace

// The reason is added in parentheses only when the row carries one; a reason "x" gives "…beginning
// of it (x)".
QString incomplete_row_text(const message_row& row) {
    QString text = QStringLiteral("Incomplete message: the store holds only the beginning of it");
    if (!row.incomplete_reason.empty())
        text +=
            QStringLiteral(" (") + QString::fromStdString(row.incomplete_reason) + QLatin1Char(')');
    return text;
}

// Each table slot takes the artwork image whose number is its index, so the model's image indices
// follow artwork's numbering.
MessageListModel::MessageListModel(QObject* parent) : QAbstractTableModel(parent) {
    for (std::size_t i = 0; i < m_row_images.size(); ++i)
        m_row_images[i] = artwork::row_image(static_cast<int>(i));
    for (std::size_t i = 0; i < m_header_images.size(); ++i)
        m_header_images[i] = artwork::header_image(static_cast<int>(i));
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no index has children, so any valid parent has no rows and no columns.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int MessageListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

// Out-of-range rows and the image columns give an empty string, which data turns into no value.
QString MessageListModel::cell_text(int row, int column) const {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size())
        return {};
    const message_row& r = m_rows[static_cast<std::size_t>(row)];
    // The listings make their texts UTF-8.
    switch (column) {
    case COLUMN_FROM:
        return QString::fromUtf8(r.from.data(), static_cast<qsizetype>(r.from.size()));
    case COLUMN_SUBJECT:
        return QString::fromUtf8(r.subject.data(), static_cast<qsizetype>(r.subject.size()));
    case COLUMN_STATUS:
        return QString::fromUtf8(r.status.data(), static_cast<qsizetype>(r.status.size()));
    case COLUMN_DATE:
        return QString::fromUtf8(r.date.data(), static_cast<qsizetype>(r.date.size()));
    default:
        return {};
    }
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_rows.size())
        return {};
    const message_row& r = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::ToolTipRole:
        // An incomplete row's mark says why its text ends early.
        if (!r.complete && (index.column() == COLUMN_CHECK || index.column() == COLUMN_ICON))
            return incomplete_row_text(r);
        // Every other tooltip falls through to the cell's own text, so a long subject can be read
        // in full on hover.
        [[fallthrough]];
    case Qt::DisplayRole: {
        QString text = cell_text(index.row(), index.column());
        // An empty text gives an invalid variant, so no empty tooltip or blank text is shown.
        if (text.isEmpty())
            return {};
        return text;
    }
    case Qt::CheckStateRole:
        if (index.column() == COLUMN_CHECK)
            return r.checked ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DecorationRole:
        // The check column marks incomplete rows with the exclamation image, the one its header
        // shows.
        if (index.column() == COLUMN_CHECK && !r.complete)
            return m_header_images[HEADER_IMAGE_EXCLAMATION];
        // An icon index outside the row-image table shows nothing rather than reading past it.
        if (index.column() == COLUMN_ICON && r.icon >= 0 &&
            static_cast<std::size_t>(r.icon) < m_row_images.size())
            return m_row_images[static_cast<std::size_t>(r.icon)];
        if (index.column() == COLUMN_ATTACHMENT && r.attachment)
            return m_row_images[ROW_IMAGE_PAPERCLIP];
        return {};
    default:
        return {};
    }
}

bool MessageListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != COLUMN_CHECK || role != Qt::CheckStateRole ||
        static_cast<std::size_t>(index.row()) >= m_rows.size())
        return false;
    // Only Qt::Checked counts as checked; a partial state clears the mark.
    m_rows[static_cast<std::size_t>(index.row())].checked =
        value.toInt() == static_cast<int>(Qt::Checked);
    // The row's icon cell is redrawn with it.
    emit dataChanged(index, this->index(index.row(), COLUMN_ICON));
    return true;
}

Qt::ItemFlags MessageListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Only the check column may be toggled by the user.
    if (index.column() == COLUMN_CHECK)
        result |= Qt::ItemIsUserCheckable;
    return result;
}

QVariant MessageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(COLUMN_TITLES[section]);
    if (role == Qt::DecorationRole) {
        switch (section) {
        case COLUMN_CHECK:
            return m_header_images[HEADER_IMAGE_EXCLAMATION];
        case COLUMN_ICON:
            return m_header_images[HEADER_IMAGE_PAGE];
        case COLUMN_ATTACHMENT:
            return m_header_images[HEADER_IMAGE_PAPERCLIP];
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

void MessageListModel::append_rows(std::vector<message_row>&& rows) {
    if (rows.empty())
        return;
    // Appending 5 rows to 10 announces rows 10 through 14. An empty batch returns earlier, because
    // it would give a last row before the first.
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    // An empty model takes over the whole vector instead of moving the rows one by one.
    if (m_rows.empty())
        m_rows = std::move(rows);
    else
        m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
    endInsertRows();
}

void MessageListModel::remove_all_rows() {
    if (m_rows.empty())
        return;
    // A reset tells views to drop everything at once. shrink_to_fit then frees the memory of a
    // large listing.
    beginResetModel();
    m_rows.clear();
    m_rows.shrink_to_fit();
    endResetModel();
}

void MessageListModel::set_all_checked(bool checked) {
    if (m_rows.empty())
        return;
    for (message_row& r : m_rows)
        r.checked = checked;
    // One signal covers the check and icon columns of every row instead of one per row.
    emit dataChanged(index(0, COLUMN_CHECK),
                     index(static_cast<int>(m_rows.size()) - 1, COLUMN_ICON));
}

std::vector<bool> MessageListModel::checks() const {
    std::vector<bool> out(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        out[i] = m_rows[i].checked;
    return out;
}

bool MessageListModel::set_checks(const std::vector<bool>& checks) {
    // Marks kept for a listing of another length are refused and leave the rows unchanged; false
    // is also returned when there are no rows.
    if (checks.size() != m_rows.size() || m_rows.empty())
        return false;
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i].checked = checks[i];
    emit dataChanged(index(0, COLUMN_CHECK),
                     index(static_cast<int>(m_rows.size()) - 1, COLUMN_ICON));
    return true;
}

std::size_t MessageListModel::checked_count() const {
    // Counts across every row, not only those a filtered view shows.
    return static_cast<std::size_t>(std::count_if(m_rows.begin(), m_rows.end(),
                                                  [](const message_row& r) { return r.checked; }));
}

} // namespace quill
