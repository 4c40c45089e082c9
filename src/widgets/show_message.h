#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace quill {

// Message box styles: low four bits choose the buttons (0 OK, 4 Yes/No), bits 4-7 the icon and
// sound (0x10 stop, 0x20 question, 0x40 information).
enum : unsigned {
    MSG_OK_INFO = 0x40,
    MSG_YESNO_QUESTION = 0x24,
    MSG_YESNO_STOP = 0x14,
    MSG_OK_WARNING = 0x30, // a result short of what was asked (a save that left rows out)
    MSG_OK_ERROR = 0x10,   // a failure: nothing or not all of it could be done
};

// Button ids returned by show_message.
enum : int {
    MSG_RESULT_OK = 1,
    MSG_RESULT_CANCEL = 2, // Escape or the close box of an OK box
    MSG_RESULT_YES = 6,
    MSG_RESULT_NO = 7,
};

// Shows the modal message box: the application title as caption, the style's icon and sound,
// `text` with the markup subset (<br>, newlines, <a href='target'>label</a>) and the style's
// buttons. Returns the id of the button that closed it. Safe to call from a worker thread: the
// box is then shown on the interface thread while the worker waits.
int show_message(QWidget* owner, const QString& text, unsigned style);

// Test hook: when set, show_message calls it instead of showing a box and returns its result.
// The hook receives the owner, the text and the style.
using ShowMessageHook = std::function<int(QWidget*, const QString&, unsigned)>;
void set_show_message_hook(ShowMessageHook hook);

} // namespace quill
