#include "app/bottom_view.h"

#include "app/preview.h"
#include "app/preview_browser.h"

#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

namespace quill {

namespace {

const QColor BAND_LINE_COLOUR(0x9B, 0x9B, 0x9B);
constexpr int LINE_X = 10;
constexpr int SUBJECT_Y = 10;
constexpr int SENDER_Y = 32;
constexpr int RECIPIENTS_Y = 54;
constexpr int RECIPIENTS_RIGHT_GAP = 75;
constexpr int ATTACHMENTS_Y = 76;
constexpr QPoint ATTACHMENT_LIST_ORIGIN(110, 80);
constexpr int ATTACHMENT_LIST_HEIGHT = 38;
constexpr QPoint BROWSER_ORIGIN(5, 135);
// The notice line: under the attachments label, the attachment list made shorter to leave room.
constexpr int NOTICE_Y = 100;
constexpr int ATTACHMENT_LIST_HEIGHT_WITH_NOTICE = 18;
const QColor NOTICE_COLOUR(0xA0, 0x10, 0x10);
// The line runs on past the pane's right edge, as wide as the pane plus this many pixels.
constexpr int LINE_OVERRUN = 64;
const QString TO_PREFIX = QStringLiteral("To:  ");
const QString ATTACHMENTS_TEXT = QStringLiteral("Attachments:  ");

// The desktop's icon for files of this name, found by the name alone (the file does not exist).
QIcon file_type_icon(const QString& name, const QStyle* style) {
    static const QMimeDatabase mime_types;
    const QMimeType type = mime_types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    const QIcon fallback = style->standardIcon(QStyle::SP_FileIcon);
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), fallback));
}

// `text` cut back to a word break, with "…", so that it fits `width`; whole when it fits.
QString elide_at_word(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    for (qsizetype end = text.size(); end > 0;) {
        end = text.lastIndexOf(QLatin1Char(' '), end - 1);
        if (end <= 0)
            break;
        const QString shorter = text.left(end).trimmed() + ellipsis;
        if (metrics.horizontalAdvance(shorter) <= width)
            return shorter;
    }
    // No word break leaves room: cut within the word.
    return metrics.elidedText(text, Qt::ElideRight, width);
}

} // namespace

CQuillomarentBottomView::CQuillomarentBottomView(const PrivateTempFolder* temp, QWidget* parent)
    : QWidget(parent), m_temp(temp) {
    setObjectName(QStringLiteral("bottomView"));
    setMinimumHeight(40);
    m_header_font = QFont(QStringLiteral("Times New Roman"));
    m_header_font.setStyleHint(QFont::Serif);
    m_header_font.setPixelSize(16);
    m_header_font.setWeight(QFont::Normal);

    m_attachment_list = new QListWidget(this);
    m_attachment_list->setObjectName(QStringLiteral("attachmentList"));
    m_attachment_list->setProperty("controlId", ATTACHMENT_LIST_ID);
    // List style: small icons in columns, filled top to bottom, then left to right.
    m_attachment_list->setViewMode(QListView::ListMode);
    m_attachment_list->setFlow(QListView::TopToBottom);
    m_attachment_list->setWrapping(true);
    m_attachment_list->setIconSize(QSize(16, 16));
    m_attachment_list->setFrameShape(QFrame::NoFrame);
    m_attachment_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_attachment_list->hide();
    // Each attachment opens with a double click or Enter; its menu also saves it.
    m_attachment_list->setToolTip(
        QStringLiteral("Double-click to open; right-click to open or save an attachment"));
    m_attachment_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_attachment_list->installEventFilter(this);
    connect(m_attachment_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        const int index = attachment_index(m_attachment_list->row(item));
        if (index >= 0)
            emit attachment_open_requested(index);
    });
    connect(m_attachment_list, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) {
                QListWidgetItem* item = m_attachment_list->itemAt(pos);
                const int index = item ? attachment_index(m_attachment_list->row(item)) : -1;
                if (index < 0)
                    return;
                QMenu menu(this);
                menu.setObjectName(QStringLiteral("attachmentMenu"));
                QAction* open = menu.addAction(QStringLiteral("Open"));
                QAction* save = menu.addAction(QStringLiteral("Save As..."));
                QAction* chosen = menu.exec(m_attachment_list->viewport()->mapToGlobal(pos));
                if (chosen == open)
                    emit attachment_open_requested(index);
                else if (chosen == save)
                    emit attachment_save_requested(index);
            });

    m_browser = new CQuillomarentWebBrowser(temp ? preview_temp_folder(*temp) : QString(), this);
    lay_out();
}

void CQuillomarentBottomView::reset_preview() {
    m_attachment_list->clear();
    m_attachment_list->hide();
    m_bytes.reset();
    m_attachments = false;
    m_subject.clear();
    m_sender.clear();
    m_recipients.clear();
    m_notice.clear();
    lay_out();
}

void CQuillomarentBottomView::set_notice(const QString& notice) {
    m_notice = notice;
    lay_out();
    update();
}

int CQuillomarentBottomView::attachment_index(int row) const {
    const int count = m_attachment_list->count();
    return row >= 0 && row < count ? count - 1 - row : -1;
}

bool CQuillomarentBottomView::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+S saves the current attachment, as the menu's Save As does.
    if (watched == m_attachment_list && event->type() == QEvent::ShortcutOverride) {
        // In the list Ctrl+S is the attachment's, not the window's Save.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Save) && m_attachment_list->currentRow() >= 0) {
            key->accept();
            return true;
        }
    }
    if (watched == m_attachment_list && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Save)) {
            const int index = attachment_index(m_attachment_list->currentRow());
            if (index >= 0)
                emit attachment_save_requested(index);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CQuillomarentBottomView::set_header(const PreviewHeader& header) {
    m_subject = header.subject;
    m_sender = header.sender;
    m_recipients = header.recipients;
    m_attachment_list->clear();
    m_attachments = !header.attachment_names.isEmpty();
    for (const QString& name : header.attachment_names) {
        if (name.isEmpty())
            continue;
        // Each goes to the front, so the list ends up in the reverse of the message's order.
        auto* item = new QListWidgetItem(file_type_icon(name, style()), name);
        m_attachment_list->insertItem(0, item);
    }
    m_attachment_list->setVisible(m_attachments);
    update();
}

void CQuillomarentBottomView::show_placeholder() {
    m_browser->show_placeholder(m_temp ? placeholder_page_path(*m_temp) : QString());
}

QRect CQuillomarentBottomView::recipients_rect() const {
    return QRect(QPoint(LINE_X, RECIPIENTS_Y),
                 QPoint(width() - RECIPIENTS_RIGHT_GAP - 1, height() - 1));
}

QString CQuillomarentBottomView::drawn_recipients_line() const {
    if (m_recipients.isEmpty())
        return {};
    return elide_at_word(TO_PREFIX + m_recipients, QFontMetrics(m_header_font),
                         std::max(0, recipients_rect().width()));
}

void CQuillomarentBottomView::lay_out() {
    const int w = width();
    const int h = height();
    // The list starts at x = 110, or after the "Attachments:  " label where the header font's
    // face (Times New Roman, or the serif that stands in for it) is wider than that.
    const int label_end = LINE_X + QFontMetrics(m_header_font).horizontalAdvance(ATTACHMENTS_TEXT);
    const int list_x = std::max(ATTACHMENT_LIST_ORIGIN.x(), label_end);
    m_attachment_list->setGeometry(list_x, ATTACHMENT_LIST_ORIGIN.y(), std::max(0, w - 10 - list_x),
                                   m_notice.isEmpty() ? ATTACHMENT_LIST_HEIGHT
                                                      : ATTACHMENT_LIST_HEIGHT_WITH_NOTICE);
    m_browser->setGeometry(BROWSER_ORIGIN.x(), BROWSER_ORIGIN.y(), std::max(0, w - 10),
                           std::max(0, h - 145));
}

void CQuillomarentBottomView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    lay_out();
}

void CQuillomarentBottomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int w = width();
    painter.fillRect(rect(), palette().window());
    painter.fillRect(QRect(0, 0, w, BAND_HEIGHT), Qt::white);
    painter.fillRect(QRect(0, BAND_HEIGHT, w + LINE_OVERRUN, 1), BAND_LINE_COLOUR);

    painter.setPen(Qt::black);
    // Each line's top-left corner is where the text begins, as the band's layout gives it.
    const auto draw_line = [&painter](int x, int y, const QString& text) {
        const QFontMetrics metrics = painter.fontMetrics();
        painter.drawText(QPoint(x, y + metrics.ascent()), text);
    };
    if (!m_subject.isEmpty()) {
        painter.setFont(font());
        draw_line(LINE_X, SUBJECT_Y, m_subject);
    }
    painter.setFont(m_header_font);
    if (!m_sender.isEmpty())
        draw_line(LINE_X, SENDER_Y, m_sender);
    if (!m_recipients.isEmpty())
        draw_line(LINE_X, RECIPIENTS_Y, drawn_recipients_line());
    if (m_attachments)
        draw_line(LINE_X, ATTACHMENTS_Y, ATTACHMENTS_TEXT);
    if (!m_notice.isEmpty()) {
        painter.setPen(NOTICE_COLOUR);
        draw_line(LINE_X, NOTICE_Y,
                  QFontMetrics(m_header_font)
                      .elidedText(m_notice, Qt::ElideRight, std::max(0, w - 2 * LINE_X)));
    }
}

} // namespace quill
