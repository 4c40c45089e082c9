/*
 * Implements a label that behaves as a link. The constructor sets a hand cursor, plain text and
 * blue text. Entering and leaving the label turn underlining on and off. A left press followed by
 * a left release inside the label emits clicked(), then opens the stored URL through
 * message_link_url.
 */
#include "widgets/hyperlink_label.h"

#include "widgets/message_markup.h"

#include <QDesktopServices>
#include <QMouseEvent>

namespace quill {

HyperlinkLabel::HyperlinkLabel(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(colours);
}

HyperlinkLabel::HyperlinkLabel(const QString& text, const QString& url, QWidget* parent)
    : HyperlinkLabel(parent) {
    setText(text);
    m_url = url;
}

void HyperlinkLabel::mousePressEvent(QMouseEvent* event) {
    // Any other button clears the flag, so a right press followed by a left release is not a
    // click.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void HyperlinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A click is a press and a release both over the label, as for a button.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (!click)
        return;
    emit clicked();
    // With an empty URL the label only emits the signal.
    if (!m_url.isEmpty())
        QDesktopServices::openUrl(message_link_url(m_url));
}

void HyperlinkLabel::enterEvent(QEnterEvent* event) {
    set_underlined(true);
    emit hovered();
    QLabel::enterEvent(event);
}

void HyperlinkLabel::leaveEvent(QEvent* event) {
    set_underlined(false);
    QLabel::leaveEvent(event);
}

void HyperlinkLabel::set_underlined(bool underlined) {
    QFont face = font();
    face.setUnderline(underlined);
    setFont(face);
}

} // namespace quill
