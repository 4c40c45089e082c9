#include "widgets/show_message.h"

#include "widgets/message_box.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <mutex>

namespace quill {

namespace {

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

ShowMessageHook& hook_slot() {
    static ShowMessageHook hook;
    return hook;
}

int show_message_here(QWidget* owner, const QString& text, unsigned style) {
    ShowMessageHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook)
        return hook(owner, text, style);

    // Without an owner the box belongs to whatever is active, but is still centred on the screen.
    QWidget* parent = owner;
    if (!parent)
        parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();

    QApplication::beep();
    QPointer<MessageBoxDialog> box = new MessageBoxDialog(parent, text, style);
    box->centre_over(parent);
    const int result = box->exec();
    delete box.data();
    return result;
}

} // namespace

int show_message(QWidget* owner, const QString& text, unsigned style) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return MSG_RESULT_CANCEL;
    if (QThread::currentThread() == app->thread())
        return show_message_here(owner, text, style);
    // Widgets live on the interface thread only: a worker waits there for the box's answer.
    int result = MSG_RESULT_CANCEL;
    QMetaObject::invokeMethod(
        app, [&] { return show_message_here(owner, text, style); }, Qt::BlockingQueuedConnection,
        &result);
    return result;
}

void set_show_message_hook(ShowMessageHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

} // namespace quill
