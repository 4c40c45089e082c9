/*
 * A QLabel that turns off its own background painting, so only its text is drawn over the parent's
 * background.
 */
#include "widgets/transparent_label.h"

namespace quill {

TransparentLabel::TransparentLabel(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
}

TransparentLabel::TransparentLabel(const QString& text, QWidget* parent)
    : TransparentLabel(parent) {
    setText(text);
}

} // namespace quill
