/*
 * Builds the top pane of the window: a status strip and a filter box above a message table that
 * shows MessageListModel through MessageListProxy. The view owns the model, the proxy and the
 * table; it sets the column widths and sorting, applies filter typing after a 150 ms pause and
 * fits the text columns from a sample of rows. The table, CQuillomarentTopListCtrl, maps proxy
 * indexes back to model rows with source_row and passes presses, keys and hovering to the shared
 * WindowState as preview requests and status text. While the state reports a running task, it
 * swallows mouse presses and releases and every key.
 */
#include "app/top_view.h"

#include "app/message_list_model.h"
#include "app/message_list_proxy.h"
#include "app/window_state.h"
#include "widgets/artwork.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace quill {

namespace {

// The status strip's background colour; its text is painted black.
const QColor LABEL_BACKGROUND(0xBF, 0xDA, 0xFF);
constexpr int STATUS_LABEL_HEIGHT = 18;
constexpr int IMAGE_COLUMN_WIDTH = 24;
constexpr int MIN_TEXT_COLUMN_WIDTH = 80;
constexpr int WATERMARK_BOTTOM_GAP = 48;
// Indexed by column number; the first three entries are the width of an image column.
constexpr int COLUMN_WIDTHS[COLUMN_COUNT] = {24, 24, 24, 300, 300, 100, 250};

// The font size is set in pixels, so the strip's 18-pixel height holds it.
QFont label_font() {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(15);
    font.setBold(true);
    return font;
}

// Images of the icon and attachment columns are centred in their cells.
class ImageCellDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Only the decoration's alignment changes, and only for the icon and attachment columns; every
    // other cell is painted as usual.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem centred = option;
        if (index.column() == COLUMN_ICON || index.column() == COLUMN_ATTACHMENT)
            centred.decorationAlignment = Qt::AlignCenter;
        QStyledItemDelegate::paint(painter, centred, index);
    }
};

} // namespace

// The Ignored horizontal policy keeps a long text from widening the top row; paintEvent elides the
// text instead.
ListStatusLabel::ListStatusLabel(QWidget* parent) : QWidget(parent) {
    setFont(label_font());
    setFixedHeight(STATUS_LABEL_HEIGHT);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// An unchanged text causes no repaint.
void ListStatusLabel::set_text(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    update();
}

QSize ListStatusLabel::sizeHint() const {
    return {200, STATUS_LABEL_HEIGHT};
}

void ListStatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), LABEL_BACKGROUND);
    painter.setPen(Qt::black);
    // Elided in the middle, so a long text keeps its start and its end within the label's width.
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

CQuillomarentTopListCtrl::CQuillomarentTopListCtrl(WindowState& state, QWidget* parent)
    : QTableView(parent), m_state(state) {
    setObjectName(QStringLiteral("messageList"));
    // Rows of one fixed height, kept by the vertical header as plain sizes: a list of hundreds
    // of thousands of rows is laid out without asking the model about each row.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is four pixels taller than a line of the list's font.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setShowGrid(true);
    setGridStyle(Qt::SolidLine);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    horizontalHeader()->setHighlightSections(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tracking on the view and its viewport delivers moves with no button pressed, which the hover
    // status text needs.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setItemDelegate(new ImageCellDelegate(this));
    setIconSize(QSize(16, 16));
    setFrameShape(QFrame::StyledPanel);
    // Tab leaves the list for the next pane rather than walking its cells.
    setTabKeyNavigation(false);
}

// Returns the model behind the sort proxy, or the model itself when there is no proxy; the cast
// takes for granted that it is a MessageListModel.
MessageListModel* CQuillomarentTopListCtrl::rows() const {
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(model());
    return static_cast<MessageListModel*>(proxy ? proxy->sourceModel() : model());
}

// Gives -1 for an invalid index or one that maps to no source row; otherwise the row in the source
// model, which is what WindowState and cell_text take.
int CQuillomarentTopListCtrl::source_row(const QModelIndex& index) const {
    if (!index.isValid())
        return -1;
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(model());
    const QModelIndex source = proxy ? proxy->mapToSource(index) : index;
    return source.isValid() ? source.row() : -1;
}

void CQuillomarentTopListCtrl::currentChanged(const QModelIndex& current,
                                              const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    const int row = source_row(current);
    // A new current row puts its subject in the status pane.
    if (row >= 0)
        m_state.status_pane_text(rows()->cell_text(row, COLUMN_SUBJECT));
}

void CQuillomarentTopListCtrl::mousePressEvent(QMouseEvent* event) {
    if (m_state.is_running()) {
        event->accept();
        return;
    }
    // The table handles the press first, before the check column's early return below.
    QTableView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    // A left press on the check box toggles it without previewing the row.
    if (event->button() == Qt::LeftButton && index.column() == COLUMN_CHECK)
        return;
    // Left and right presses both preview the pressed row, by its source row.
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        m_state.preview_item(source_row(index));
}

void CQuillomarentTopListCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (m_state.is_running()) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void CQuillomarentTopListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // Double clicks neither change anything nor preview.
    event->accept();
}

void CQuillomarentTopListCtrl::mouseMoveEvent(QMouseEvent* event) {
    QTableView::mouseMoveEvent(event);
    // Cleared first, so gaps and cells without text leave the status pane empty.
    m_state.status_pane_text(QString());
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    const QString text = rows()->cell_text(source_row(index), index.column());
    if (!text.isEmpty())
        m_state.status_pane_text(text);
}

void CQuillomarentTopListCtrl::send_selection_mark() {
    // Sent after key navigation; with no current row the source row passed is -1.
    m_state.preview_selection(source_row(currentIndex()));
}

// Works on proxy rows, since model() is the proxy. With no selected row it uses the current row;
// each row is flipped on its own, so a mixed selection stays mixed.
void CQuillomarentTopListCtrl::toggle_selected_checks() {
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.append(index.row());
    if (rows.isEmpty() && currentIndex().isValid())
        rows.append(currentIndex().row());
    for (int row : rows) {
        const QModelIndex check = model()->index(row, COLUMN_CHECK);
        const bool checked = model()->data(check, Qt::CheckStateRole).toInt() == Qt::Checked;
        model()->setData(check, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
}

void CQuillomarentTopListCtrl::keyPressEvent(QKeyEvent* event) {
    if (m_state.is_running()) {
        event->accept();
        return;
    }
    // Space with no modifier toggles checks and does not reach the table; other keys move through
    // the table and then preview the new current row.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        toggle_selected_checks();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
    send_selection_mark();
}

void CQuillomarentTopListCtrl::keyReleaseEvent(QKeyEvent* event) {
    if (m_state.is_running()) {
        event->accept();
        return;
    }
    QTableView::keyReleaseEvent(event);
    // Key release also sends the selection, so a held key that repeats ends with the last row
    // previewed.
    send_selection_mark();
}

void CQuillomarentTopListCtrl::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    update_watermark();
}

// A 600x400 viewport gives a 600x352 mark; a viewport under 49 pixels tall still gets a mark 1
// pixel high. It becomes the viewport's Base brush, so it is painted behind the rows.
void CQuillomarentTopListCtrl::update_watermark() {
    // The watermark is stretched to the list's width and its height less 48 pixels; the strip
    // below it is plain.
    const QSize area = viewport()->size();
    if (area.isEmpty())
        return;
    QPixmap background(area);
    background.fill(Qt::white);
    const QSize mark(area.width(), std::max(1, area.height() - WATERMARK_BOTTOM_GAP));
    {
        // The painter is scoped so that it has finished with the pixmap before the pixmap goes
        // into the palette.
        QPainter painter(&background);
        painter.drawPixmap(0, 0, artwork::list_watermark(mark));
    }
    QPalette colours = viewport()->palette();
    colours.setBrush(QPalette::Base, QBrush(background));
    viewport()->setPalette(colours);
}

CQuillomarentTopView::CQuillomarentTopView(WindowState& state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("topView"));
    m_status_label = new ListStatusLabel(this);
    m_status_label->setObjectName(QStringLiteral("statusLabel"));
    m_status_label->set_text(QString::fromLatin1(INITIAL_STATUS));
    m_status_label->setMouseTracking(true);
    // The filter passes the label's mouse moves to eventFilter, which copies its text into the
    // status pane.
    m_status_label->installEventFilter(this);

    // Typing narrows the list after a short pause, so that a long list is not filtered again
    // at every key.
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("filterBox"));
    m_filter->setPlaceholderText(QStringLiteral("Filter by sender or subject"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setToolTip(QStringLiteral("Show only the emails whose sender or subject contains "
                                        "this text; check marks of hidden emails are kept"));
    m_filter->setMaximumWidth(320);
    // Wide enough for its hint, so that an empty box says what it is for.
    m_filter->setMinimumWidth(
        std::min(260, m_filter->fontMetrics().horizontalAdvance(m_filter->placeholderText()) + 48));
    m_filter_timer = new QTimer(this);
    m_filter_timer->setSingleShot(true);
    m_filter_timer->setInterval(150);
    // Every change restarts the single-shot timer, so only the text left after 150 ms of quiet
    // reaches the proxy.
    connect(m_filter, &QLineEdit::textChanged, m_filter_timer, qOverload<>(&QTimer::start));
    connect(m_filter_timer, &QTimer::timeout, this,
            [this] { m_proxy->set_filter_text(m_filter->text()); });

    m_model = new MessageListModel(this);
    m_proxy = new MessageListProxy(*m_model, this);
    m_list = new CQuillomarentTopListCtrl(state, this);
    // The table shows the proxy, so its indexes are proxy indexes and must go through source_row.
    m_list->setModel(m_proxy);

    QHeaderView* header = m_list->horizontalHeader();
    header->setMinimumSectionSize(IMAGE_COLUMN_WIDTH);
    header->setStretchLastSection(false);
    header->setSectionsMovable(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A click on a header sorts by its column, a second click the other way; the listing's
    // order is the start.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    m_list->setSortingEnabled(true);
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        header->resizeSection(column, COLUMN_WIDTHS[column]);
        // Columns up to COLUMN_ATTACHMENT have a fixed width; the later ones can be resized by the
        // user.
        header->setSectionResizeMode(
            column, column <= COLUMN_ATTACHMENT ? QHeaderView::Fixed : QHeaderView::Interactive);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* top_row = new QHBoxLayout;
    top_row->setContentsMargins(0, 0, 0, 0);
    top_row->setSpacing(4);
    top_row->addWidget(m_status_label, 1, Qt::AlignVCenter);
    top_row->addWidget(m_filter);
    layout->addLayout(top_row);
    layout->addWidget(m_list, 1);
    // Tab goes from the folder list to the message list, then to the filter.
    setTabOrder(m_list, m_filter);
}

// The box's signals are blocked and any pending timer is stopped, so no older typed text follows;
// the filter is applied at once.
void CQuillomarentTopView::set_filter_text(const QString& text) {
    if (m_filter->text() != text) {
        const QSignalBlocker quiet(m_filter);
        m_filter->setText(text);
    }
    m_filter_timer->stop();
    m_proxy->set_filter_text(text);
}

// With sorting on, the header's indicator drives the sort; a negative column is also passed to the
// proxy's sort to go back to the listing's order.
void CQuillomarentTopView::sort_by(int column, Qt::SortOrder order) {
    m_list->horizontalHeader()->setSortIndicator(column, order);
    if (column < 0)
        m_proxy->sort(-1);
}

// Only the text columns are measured. Each header needs its text plus 32 pixels, and each of the
// first 200 rows in proxy order needs its text plus 16.
void CQuillomarentTopView::fit_columns() {
    // The texts of the first rows in view stand for the rest: measuring every row of a long
    // list would cost seconds.
    QHeaderView* header = m_list->horizontalHeader();
    const QFontMetrics metrics = m_list->fontMetrics();
    const int rows_measured = std::min(m_proxy->rowCount(), 200);
    const int pad = 16;
    int natural[COLUMN_COUNT] = {};
    for (int column = COLUMN_FROM; column < COLUMN_COUNT; ++column) {
        int width =
            metrics.horizontalAdvance(m_proxy->headerData(column, Qt::Horizontal).toString()) +
            pad + 16;
        for (int row = 0; row < rows_measured; ++row)
            width = std::max(width, metrics.horizontalAdvance(
                                        m_proxy->data(m_proxy->index(row, column)).toString()) +
                                        pad);
        natural[column] = width;
    }
    // Status and date keep their width; sender and subject share the rest of the list's width,
    // in proportion to what they hold, so that no column lies beyond the list's right edge.
    const int image_columns = 3 * IMAGE_COLUMN_WIDTH;
    // Example: a 900-pixel viewport with status 100 and date 150 leaves 900 - 72 - 100 - 150 - 2 =
    // 576.
    const int room = m_list->viewport()->width() - image_columns - natural[COLUMN_STATUS] -
                     natural[COLUMN_DATE] - 2;
    int from = natural[COLUMN_FROM];
    int subject = natural[COLUMN_SUBJECT];
    // With sender 400 and subject 600, the 1000 needed exceed 576: the sender gets 576*400/1000 =
    // 230 and the subject 346. Below 160 pixels of room each gets at least 80, and the columns may
    // then pass the right edge. The product is taken in long long so it cannot overflow.
    if (from + subject > room) {
        const int shared = std::max(room, 2 * MIN_TEXT_COLUMN_WIDTH);
        from = std::max(MIN_TEXT_COLUMN_WIDTH,
                        static_cast<int>(static_cast<long long>(shared) * from / (from + subject)));
        subject = std::max(MIN_TEXT_COLUMN_WIDTH, shared - from);
    }
    header->resizeSection(COLUMN_FROM, from);
    header->resizeSection(COLUMN_SUBJECT, subject);
    header->resizeSection(COLUMN_STATUS, natural[COLUMN_STATUS]);
    header->resizeSection(COLUMN_DATE, natural[COLUMN_DATE]);
}

void CQuillomarentTopView::set_all_checked(bool checked) {
    // Set on the model rather than the proxy, so rows hidden by the filter change too.
    m_model->set_all_checked(checked);
}

bool CQuillomarentTopView::eventFilter(QObject* watched, QEvent* event) {
    // The event is passed on afterwards, so the label still gets its own handling.
    if (watched == m_status_label && event->type() == QEvent::MouseMove)
        m_state.status_pane_text(m_status_label->text());
    return QWidget::eventFilter(watched, event);
}

} // namespace quill
