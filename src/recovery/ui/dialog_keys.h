#pragma once

#include <QKeyEvent>

namespace quill {

// Enter and Escape close a dialog by default; the progress and mode dialogs take them away so
// that only their buttons end them. True when the key was taken.
inline bool swallow_enter_and_escape(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return true;
    default:
        return false;
    }
}

} // namespace quill
