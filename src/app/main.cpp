// quillomarent: the desktop application. Files named on the command line (as the desktop's
// file associations pass them) are added to the folder list as if opened; while the program
// already runs, they go to its window.

#include "app/instance_channel.h"
#include "app/instance_lock.h"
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

    QStringList paths;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        paths.append(QFileInfo(arguments[i]).absoluteFilePath());

    // One instance on the machine, whoever runs it; the lock lasts as long as the process. A
    // second start by the same user hands its files (or none) to the running window instead, and
    // that window comes to the front.
    const quill::InstanceLock instance_lock;
    const QString channel_path =
        quill::InstanceChannel::socket_path(quill::InstanceLock::default_folder());
    if (instance_lock.already_running()) {
        if (quill::InstanceChannel::send(channel_path, paths))
            return 0;
        quill::show_message(nullptr,
                            QStringLiteral("Another instance of application is already running"),
                            quill::MSG_OK_INFO);
        return 0;
    }

    quill::MainFrameOptions options;
    options.discovery = quill::default_discovery_options();
    quill::CMainFrame frame(options);
    frame.add_opened_paths(paths);
    quill::InstanceChannel channel(channel_path);
    QObject::connect(&channel, &quill::InstanceChannel::paths_received, &frame,
                     &quill::CMainFrame::add_handed_paths);
    // The size and place of the last run; the first time, maximised. Without a window manager
    // a maximised state is never applied: start at the size of the screen's work area, so the
    // window fills it either way.
    if (frame.restore_window_settings()) {
        frame.show();
    } else {
        if (QScreen* screen = frame.screen())
            frame.setGeometry(screen->availableGeometry());
        frame.showMaximized();
    }
    return QApplication::exec();
}
