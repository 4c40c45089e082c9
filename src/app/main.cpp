// quillomarent: the desktop application. Files named on the command line (as the desktop's
// file associations pass them) are added to the folder list as if opened.

#include "app/instance_lock.h"
#include "app/left_tree_view.h"
#include "app/main_frame.h"
#include "app/preview_browser.h"
#include "widgets/artwork.h"
#include "widgets/show_message.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QStringList>

int main(int argc, char** argv) {
    // The preview's web engine needs its settings and schemes before the application starts.
    quill::prepare_preview_browser();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillomarent"));
    QApplication::setApplicationName(QStringLiteral("DBX Recovery"));
    QApplication::setWindowIcon(quill::artwork::app_icon());

    // One instance on the machine, whoever runs it; the lock lasts as long as the process.
    const quill::InstanceLock instance_lock;
    if (instance_lock.already_running()) {
        quill::show_message(nullptr,
                            QStringLiteral("Another instance of application is already running"),
                            quill::MSG_OK_INFO);
        return 0;
    }

    quill::MainFrameOptions options;
    options.discovery = quill::default_discovery_options();
    quill::CMainFrame frame(options);
    QStringList paths;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        paths.append(QFileInfo(arguments[i]).absoluteFilePath());
    frame.tree_view->add_opened_paths(paths);
    // Without a window manager a maximised state is never applied: start at the size of the
    // screen's work area, so the window fills it either way.
    if (QScreen* screen = frame.screen())
        frame.setGeometry(screen->availableGeometry());
    frame.showMaximized();
    return QApplication::exec();
}
