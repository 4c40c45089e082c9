// quill-guide-shots: pictures of the real window for the user guide. Run it on an X display
// (for instance under xvfb-run); it opens the store, works the window as a user would and
// saves what the screen shows at each step as PNG files in OUTDIR.
//
//   xvfb-run -s "-screen 0 1280x800x24" quill-guide-shots STORE OUTDIR
//
// QUILL_HELP_FOLDER names the folder of the user guide when it is not beside the program.

#include "app/about_dialog.h"
#include "app/help_window.h"
#include "app/left_tree_view.h"
#include "app/main_frame.h"
#include "app/message_list_model.h"
#include "app/preview_browser.h"
#include "app/top_view.h"
#include "app/window_messages.h"
#include "export/output_format.h"
#include "export/ui/save_options_dialog.h"
#include "recovery/listing.h"
#include "recovery/ui/recovery_mode_dialog.h"
#include "widgets/show_message.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <cstdio>

namespace {

QString g_out;

void pause_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// What the screen shows in `area` (the whole screen when empty).
void shoot(const QString& name, const QRect& area = {}) {
    pause_ms(400);
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap shot = screen->grabWindow(0);
    if (!area.isEmpty())
        shot = shot.copy(area);
    const QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
    if (!shot.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

QRect frame_area(const QWidget& widget) {
    return widget.frameGeometry();
}

// The window's panes, found by their object names.
quill::CQuillomarentTopView& top_view(const quill::CMainFrame& frame) {
    return *frame.findChild<quill::CQuillomarentTopView*>(QStringLiteral("topView"));
}
quill::CQuillomarentLeftTreeView& tree_view(const quill::CMainFrame& frame) {
    return *frame.findChild<quill::CQuillomarentLeftTreeView*>(QStringLiteral("treeView"));
}

bool wait_for(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        pause_ms(50);
    }
    return done();
}

} // namespace

int main(int argc, char** argv) {
    quill::prepare_preview_browser();
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: quill-guide-shots STORE OUTDIR\n", stderr);
        return 2;
    }
    const QString store = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    g_out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(g_out);

    // Started as the program starts: the splash shows above the window, then goes.
    quill::MainFrameOptions options;
    quill::CMainFrame frame(options);
    frame.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    frame.show();
    pause_ms(600);
    shoot(QStringLiteral("splash"));
    pause_ms(2600);
    frame.add_opened_paths({store});
    shoot(QStringLiteral("window-opened"));

    // The mode dialog, answered with Standard.
    quill::set_recovery_mode_dialog_hook([](quill::CVarnethDBXRecoveryModeDlg& dialog) {
        dialog.show();
        shoot(QStringLiteral("mode-dialog"), frame_area(dialog));
        dialog.findChild<QRadioButton*>(QStringLiteral("standardRadio"))->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
    QTreeWidgetItem* item = tree_view(frame).tree()->topLevelItem(0);
    tree_view(frame).tree()->setCurrentItem(item);
    bool loaded = false;
    QObject::connect(&frame, &quill::CMainFrame::load_finished, [&] { loaded = true; });
    frame.load_dbx_item(item);
    wait_for([&] { return loaded; }, 60000);
    frame.send_message(quill::WM_PREVIEW_ITEM, 1);
    pause_ms(2500);
    shoot(QStringLiteral("window-standard"));

    // The list sorted by date, newest first, and narrowed by a filter typed into its box.
    top_view(frame).sort_by(quill::COLUMN_DATE, Qt::DescendingOrder);
    shoot(QStringLiteral("window-sorted"));
    QLineEdit* filter = top_view(frame).filter_box();
    filter->setFocus();
    for (const QChar c : QStringLiteral("dana"))
        QTest::keyClick(filter, c.toLatin1());
    pause_ms(400);
    shoot(QStringLiteral("window-filter"));
    top_view(frame).set_filter_text(QString());
    top_view(frame).sort_by(-1, Qt::AscendingOrder);

    // A save into a folder that cannot be written: the message says so.
    const QString blocked = QDir(g_out).filePath(QStringLiteral("blocked"));
    QDir().mkpath(blocked);
    QFile plug(QDir(blocked).filePath(QStringLiteral("Recoverd_As_EML")));
    plug.open(QIODevice::WriteOnly);
    plug.close();
    {
        quill::set_destination_chooser_hook([blocked](QWidget*) { return blocked; });
        quill::set_save_options_dialog_hook([](quill::CQuillomarentSaveEmailsFilesDlg& dialog) {
            dialog.radio(quill::OUTPUT_FORMAT_EML)->setChecked(true);
            dialog.on_ok();
            return dialog.result();
        });
        QString said;
        unsigned said_style = 0;
        bool done = false;
        quill::set_show_message_hook([&](QWidget*, const QString& text, unsigned style) {
            said = text;
            said_style = style;
            done = true;
            return 1;
        });
        frame.on_save();
        wait_for([&] { return done; }, 60000);
        quill::set_show_message_hook(nullptr);
        QTimer::singleShot(300, [] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                shoot(QStringLiteral("save-failed"), frame_area(*box));
                box->close();
            }
        });
        quill::show_message(&frame, said, said_style);
    }

    // Help where the desktop has no viewer for the guide: the help window.
    if (const QByteArray help = qgetenv("QUILL_HELP_FOLDER"); !help.isEmpty())
        quill::set_help_folder(QString::fromLocal8Bit(help));
    quill::set_open_url_hook([](const QString&) { return false; });
    frame.show_help(QStringLiteral("saving"));
    if (quill::HelpWindow* window = frame.help_window()) {
        window->resize(900, 620);
        window->move(frame.geometry().center() - window->rect().center());
        pause_ms(300);
        shoot(QStringLiteral("help-window"), frame_area(*window));
        window->close();
    }
    quill::set_open_url_hook(nullptr);

    // The saving options, cancelled.
    quill::set_save_options_dialog_hook([](quill::CQuillomarentSaveEmailsFilesDlg& dialog) {
        dialog.show();
        shoot(QStringLiteral("save-options"), frame_area(dialog));
        return int(QDialog::Rejected);
    });
    frame.on_save();

    // Every row saved as PST, MSG and RTF into OUTDIR/saved: the progress while it runs, then
    // the completion message, shown as the user sees it once the work is done.
    const QString saved = QDir(g_out).filePath(QStringLiteral("saved"));
    QDir().mkpath(saved);
    quill::set_destination_chooser_hook([saved](QWidget*) { return saved; });
    const struct {
        int format;
        const char* name;
    } formats[] = {{quill::OUTPUT_FORMAT_PST, "pst"},
                   {quill::OUTPUT_FORMAT_MSG, "msg"},
                   {quill::OUTPUT_FORMAT_RTF, "rtf"}};
    for (const auto& f : formats) {
        top_view(frame).set_all_checked(true);
        quill::set_save_options_dialog_hook([&f](quill::CQuillomarentSaveEmailsFilesDlg& dialog) {
            dialog.radio(f.format)->setChecked(true);
            dialog.on_ok();
            return dialog.result();
        });
        QString said;
        unsigned said_style = 0;
        bool done = false;
        quill::set_show_message_hook([&](QWidget*, const QString& text, unsigned style) {
            said = text;
            said_style = style;
            done = true;
            return 1;
        });
        QTimer::singleShot(150, [&f] { shoot(QStringLiteral("saving-") + f.name); });
        frame.on_save();
        wait_for([&] { return done; }, 120000);
        quill::set_show_message_hook(nullptr);
        QTimer::singleShot(300, [&f] {
            shoot(QStringLiteral("saved-") + f.name);
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
        });
        quill::show_message(&frame, said, said_style);
    }
    quill::set_save_options_dialog_hook(nullptr);

    // Raw mode over the same store.
    quill::set_recovery_mode_dialog_hook([](quill::CVarnethDBXRecoveryModeDlg& dialog) {
        dialog.findChild<QRadioButton*>(QStringLiteral("rawRadio"))->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
    loaded = false;
    frame.load_dbx_item(item);
    wait_for([&] { return loaded; }, 60000);
    pause_ms(500);
    shoot(QStringLiteral("window-raw"));

    quill::set_about_dialog_hook([](quill::CAboutDlg& dialog) {
        dialog.show();
        shoot(QStringLiteral("about"), frame_area(dialog));
    });
    frame.on_about();
    return 0;
}
