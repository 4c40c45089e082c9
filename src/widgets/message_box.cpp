/*
 * Builds a fixed-size modal message box from markup text. The constructor parses and measures each
 * line, gets every rectangle from layout_message_box, records link rectangles and places the
 * buttons. paintEvent draws a copy of the cached background, the icon and the text, underlining
 * only the link under the mouse. Mouse moves track that link through link_at and set_hovered, and
 * a left press on a link opens its target.
 */
#include "widgets/message_box.h"

#include "widgets/show_message.h"
#include "widgets/vbump.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>

namespace quill {

namespace {

constexpr const char* MSGBOX_CAPTION = "Quillomarent DBX Recovery";

QStyle::StandardPixmap icon_of_style(unsigned style) {
    // Only the high nibble selects the icon: 0x34 gives 0x30, the warning icon; 0x00 and unmatched
    // values such as 0x40 give the information icon.
    switch (style & 0xF0U) {
    case 0x10:
        return QStyle::SP_MessageBoxCritical;
    case 0x20:
        return QStyle::SP_MessageBoxQuestion;
    case 0x30:
        return QStyle::SP_MessageBoxWarning;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

} // namespace

QFont message_text_font() {
    QFont font(QStringLiteral("Verdana"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(10);
    return font;
}

int message_button_width(int widest_caption_px) {
    // The caption width is scaled by 80/45 with integer division, never below 80: a 90-pixel
    // caption gives 160, and a 20-pixel one gives 35, so 80.
    return std::max(80, widest_caption_px * 80 / 45);
}

int message_button_height(int tallest_caption_px) {
    // The height is scaled by 23/13 with a floor of 30: a 13-pixel caption gives 23, so 30; a
    // 26-pixel caption gives 46.
    return std::max(30, tallest_caption_px * 23 / 13);
}

MessageBoxGeometry layout_message_box(QSize text_size, int icon_size, int button_count,
                                      QSize caption_size) {
    constexpr int pad = MSGBOX_CELL_PADDING_PX;
    constexpr int margin = MSGBOX_MARGIN_PX;
    constexpr int gap = MSGBOX_BUTTON_GAP_PX;
    MessageBoxGeometry g;
    const int icon_cell_width = icon_size + 2 * pad;
    const int text_cell_width = text_size.width() + 2 * pad;
    // The taller of icon and text sets the row height: a 32-pixel icon and 50-pixel text give a
    // row of 60, and the icon sits 14 pixels below the margin.
    const int content_height = std::max(icon_size, text_size.height()) + 2 * pad;
    g.message_area =
        QRect(0, 0, icon_cell_width + text_cell_width + 2 * margin, content_height + 2 * margin);
    // Both cells centre their contents vertically, as table cells do.
    g.icon = QRect(margin + pad, margin + (content_height - icon_size) / 2, icon_size, icon_size);
    g.text =
        QRect(margin + icon_cell_width + pad, margin + (content_height - text_size.height()) / 2,
              text_size.width(), text_size.height());

    g.button_width = message_button_width(caption_size.width());
    g.button_height = message_button_height(caption_size.height());
    // There is one gap before each button and one at the end: two 80-pixel buttons with an
    // 11-pixel gap need 11 + 2 * 91 = 193 pixels.
    const int row_width = gap + button_count * (gap + g.button_width);
    g.client = QSize(std::max(g.message_area.width(), row_width),
                     g.message_area.height() + g.button_height + gap);

    // The row is centred horizontally, and its top leaves exactly one gap below the buttons at the
    // bottom of the client.
    const int row_left = (g.client.width() - row_width) / 2;
    const int top = g.client.height() - (g.button_height + gap);
    for (int i = 0; i < button_count; ++i) {
        const QRect cell(row_left + gap + i * (gap + g.button_width), top, g.button_width,
                         g.button_height);
        g.button_cells.push_back(cell);
        g.buttons.push_back(cell.adjusted(5, 3, -5, -3));
    }
    return g;
}

MessageBoxDialog::MessageBoxDialog(QWidget* owner, const QString& text, unsigned box_style)
    : QDialog(owner ? owner->window() : nullptr), m_lines(parse_message_markup(text)),
      m_text_font(message_text_font()) {
    setObjectName(QStringLiteral("message_box"));
    setWindowTitle(QString::fromLatin1(MSGBOX_CAPTION));
    setModal(true);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);

    // A low nibble of 4 gives Yes and No buttons; any other value gives one OK button and a close
    // box.
    const bool yes_no = (box_style & 0x0FU) == 4;
    m_cancellable = !yes_no;
    // A Yes/No box has no close box: only its buttons end it.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::MSWindowsFixedSizeDialogHint;
    if (m_cancellable)
        flags |= Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;
    setWindowFlags(flags);

    const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_icon = style()->standardIcon(icon_of_style(box_style), nullptr, this).pixmap(icon_size);

    // Text layout: no wrapping, one row per line of the markup.
    const QFontMetrics text_metrics(m_text_font);
    m_line_height = text_metrics.lineSpacing();
    int text_width = 0;
    for (const MarkupLine& line : m_lines) {
        int width = 0;
        for (const MarkupRun& run : line)
            width += text_metrics.horizontalAdvance(run.text);
        text_width = std::max(text_width, width);
    }
    // An empty markup gives a zero-height text block, and the content row is then only as tall as
    // the icon.
    const QSize text_size(text_width, m_line_height * static_cast<int>(m_lines.size()));

    QStringList captions;
    if (yes_no)
        captions << tr("Yes") << tr("No");
    else
        captions << tr("OK");
    // Captions are measured in the same font that add_button gives the buttons, so the computed
    // sizes fit them.
    const QFontMetrics button_metrics(QApplication::font("QMessageBox"));
    QSize caption_size;
    for (const QString& caption : captions)
        caption_size = caption_size.expandedTo(
            QSize(button_metrics.horizontalAdvance(caption), button_metrics.height()));

    m_geometry =
        layout_message_box(text_size, icon_size, static_cast<int>(captions.size()), caption_size);
    setFixedSize(m_geometry.client);
    // The background is rendered once at the fixed client size and reused by every paint.
    m_background = paint_vbump(m_geometry.client);

    // Link rectangles use the same advances and line order that paintEvent draws with, so the i-th
    // rectangle covers the i-th link painted.
    int y = m_geometry.text.top();
    for (const MarkupLine& line : m_lines) {
        int x = m_geometry.text.left();
        for (const MarkupRun& run : line) {
            const int width = text_metrics.horizontalAdvance(run.text);
            if (run.is_link())
                m_links.push_back({QRect(x, y, width, m_line_height), run.href});
            x += width;
        }
        y += m_line_height;
    }

    if (yes_no) {
        add_button(captions[0], "button_yes", MSG_RESULT_YES);
        add_button(captions[1], "button_no", MSG_RESULT_NO);
    } else {
        add_button(captions[0], "button_ok", MSG_RESULT_OK);
    }
    // The first button, Yes or OK, takes Enter and starts with focus.
    m_buttons.front()->setDefault(true);
    m_buttons.front()->setFocus(Qt::OtherFocusReason);
}

void MessageBoxDialog::add_button(const QString& caption, const char* name, int result) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setFont(QApplication::font("QMessageBox"));
    // The rectangle is picked by how many buttons already exist, so buttons must be added left to
    // right.
    button->setGeometry(m_geometry.buttons[m_buttons.size()]);
    // Each button ends the dialog with its own result code.
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    m_buttons.push_back(button);
}

void MessageBoxDialog::centre_over(QWidget* owner) {
    QRect area;
    if (owner) {
        area = owner->window()->frameGeometry();
    } else {
        // Without an owner, the screen under the cursor is used, then the primary screen; if
        // neither exists, the box is not moved.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            area = screen->availableGeometry();
    }
    if (area.isValid())
        move(area.center() - rect().center());
}

void MessageBoxDialog::reject() {
    // Escape and the close box end only a box that has an OK button.
    if (m_cancellable)
        done(MSG_RESULT_CANCEL);
}

void MessageBoxDialog::paintEvent(QPaintEvent*) {
    // Background, icon and text are composed into one off-screen image, then copied in one go.
    QImage frame = m_background;
    {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.drawPixmap(m_geometry.icon, m_icon);
        const QFontMetrics metrics(m_text_font);
        int y = m_geometry.text.top();
        int link_index = 0;
        for (const MarkupLine& line : m_lines) {
            int x = m_geometry.text.left();
            for (const MarkupRun& run : line) {
                QFont font = m_text_font;
                if (run.is_link()) {
                    // link_index counts links in drawing order, matching indices in m_links; with
                    // m_hovered at -1, no link is underlined.
                    font.setUnderline(link_index == m_hovered);
                    painter.setPen(QColor(0, 0, 255));
                    ++link_index;
                } else {
                    painter.setPen(Qt::black);
                }
                painter.setFont(font);
                // The text is drawn on its baseline, the line's top plus the font ascent.
                painter.drawText(QPoint(x, y + metrics.ascent()), run.text);
                // Advances come from the plain font, as in the layout, so underlined links keep
                // their rectangles.
                x += metrics.horizontalAdvance(run.text);
            }
            y += m_line_height;
        }
    }
    QPainter(this).drawImage(0, 0, frame);
}

int MessageBoxDialog::link_at(QPoint pos) const {
    // Returns the first link whose rectangle contains the point, or -1 if none does.
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        if (m_links[i].rect.contains(pos))
            return static_cast<int>(i);
    }
    return -1;
}

void MessageBoxDialog::set_hovered(int index) {
    // Returning early avoids a repaint on every move within the same link.
    if (index == m_hovered)
        return;
    m_hovered = index;
    if (index >= 0)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    update();
}

void MessageBoxDialog::mouseMoveEvent(QMouseEvent* event) {
    // Mouse tracking, turned on in the constructor, delivers these moves even with no button held.
    set_hovered(link_at(event->position().toPoint()));
    QDialog::mouseMoveEvent(event);
}

void MessageBoxDialog::mousePressEvent(QMouseEvent* event) {
    const int index = link_at(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index >= 0) {
        // The box stays open; a target that cannot be opened does nothing visible.
        QDesktopServices::openUrl(message_link_url(m_links[static_cast<std::size_t>(index)].href));
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void MessageBoxDialog::leaveEvent(QEvent* event) {
    // Leaving the dialog clears the hover, so no link stays underlined and the cursor is reset.
    set_hovered(-1);
    QDialog::leaveEvent(event);
}

} // namespace quill
