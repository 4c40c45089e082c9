#pragma once

#include <QLabel>

namespace quill {

// A static text drawn straight onto its parent's background (the light-blue dialogs and panes):
// it paints no background of its own.
class TransparentLabel : public QLabel {
    Q_OBJECT

  public:
    explicit TransparentLabel(QWidget* parent = nullptr);
    explicit TransparentLabel(const QString& text, QWidget* parent = nullptr);
};

} // namespace quill
