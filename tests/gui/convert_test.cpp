// "Convert whole store…": the File menu's command, its dialog, the conversion on the window's
// worker and the report opened at the end (by the desktop, else in the window the guide uses).

#include "app/convert_store_dialog.h"
#include "app/help_window.h"
#include "app/main_frame.h"
#include "app/window_messages.h"
#include "engine/dbx_writer.h"
#include "export/store_namespace.h"
#include "support/test_support.h"
#include "widgets/show_message.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace quill {

namespace fs = std::filesystem;

// Qt Test calls init before each private slot and cleanup after it, so every test gets its own
// window and its own pair of hooks.
class ConvertTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void menu_command_and_dialog();
    void converts_on_the_worker_and_opens_the_report();

  private:
    // Builds a store root under a fresh directory: an initialized namespace with a folder "Work",
    // plus an Inbox.dbx holding two messages. Failures only print a warning, so it is the later
    // checks of the conversion that fail.
    fs::path store_root(const std::string& name);
    CMainFrame* m_frame = nullptr;
    // Every URL handed to the open-URL hook, in order.
    QStringList m_opened;
    // What the open-URL hook answers. False means the desktop declines the URL, so the window has
    // to show the report itself.
    bool m_desktop_takes = true;
    // Texts of message boxes caught by the hook. The conversion test expects none.
    QStringList m_messages;
};

void ConvertTest::init() {
    m_opened.clear();
    m_messages.clear();
    // The hooks capture this test object, so cleanup resets them to nullptr once the frame is
    // gone.
    set_open_url_hook([this](const QString& url) {
        m_opened << url;
        return m_desktop_takes;
    });
    set_show_message_hook([this](QWidget*, const QString& text, unsigned) {
        m_messages << text;
        return 0;
    });
    MainFrameOptions options;
    options.splash = false;
    m_frame = new CMainFrame(options);
    m_frame->show();
}

void ConvertTest::cleanup() {
    delete m_frame;
    m_frame = nullptr;
    set_open_url_hook(nullptr);
    set_show_message_hook(nullptr);
}

fs::path ConvertTest::store_root(const std::string& name) {
    const fs::path root = test::fresh_dir(name) / "root";
    StoreNamespace ns(root);
    Status made = ns.initialize();
    if (made) {
        // The folder's error replaces the status, so the one warning below reports a failure of
        // either step.
        if (auto work = ns.create_folder(2, "Work"); !work)
            made = work.error();
    }
    if (!made)
        qWarning("cannot make the store: %s", made.error().detail.c_str());
    DbxWriter inbox("Inbox");
    for (int i = 0; i < 2; ++i) {
        DbxStoreMessage m;
        m.text = "From: s@x.org\r\nSubject: Note " + std::to_string(i) + "\r\n\r\nBody\r\n";
        m.subject = "Note " + std::to_string(i);
        inbox.add_message(m);
    }
    if (!inbox.write(root / "Inbox.dbx", true).ok())
        qWarning("cannot write Inbox.dbx");
    return root;
}

void ConvertTest::menu_command_and_dialog() {
    auto* file = m_frame->menuBar()->findChild<QMenu*>(QStringLiteral("fileMenu"));
    QVERIFY(file);
    QAction* convert = m_frame->command(ID_CONVERT_STORE);
    QVERIFY(convert);
    QVERIFY(file->actions().contains(convert));
    QCOMPARE(convert->text(), QStringLiteral("Convert whole store…"));
    QVERIFY(convert->isEnabled());
    // Refused, as Open and Save are, while a worker runs.
    m_frame->set_running_for_test(true);
    m_frame->update_command_states();
    QVERIFY(!convert->isEnabled());
    m_frame->set_running_for_test(false);
    m_frame->update_command_states();

    // One named source, so the combo box starts with a single entry and the OK button waits for a
    // destination.
    ConvertStoreDialog dialog({{QStringLiteral("Main Identity"), "/stores/main"}}, m_frame);
    QCOMPARE(dialog.source_box()->count(), 1);
    QVERIFY(!dialog.ok_button()->isEnabled()); // no destination yet
    dialog.destination_edit()->setText(QStringLiteral("/tmp/out"));
    QVERIFY(dialog.ok_button()->isEnabled());
    dialog.format_box()->setCurrentIndex(dialog.format_box()->findData(QStringLiteral("maildir")));
    dialog.mode_box()->setCurrentIndex(dialog.mode_box()->findData(QStringLiteral("raw")));
    dialog.deleted_box()->setChecked(true);
    auto options = dialog.options();
    QVERIFY(options);
    QCOMPARE(options->root, fs::path("/stores/main"));
    QCOMPARE(options->destination, fs::path("/tmp/out"));
    QVERIFY(options->format == ConvertFormat::Maildir);
    QVERIFY(options->mode == ConvertMode::Raw);
    QVERIFY(options->include_deleted);
    // Choosing a folder adds it as a new source and selects it: the count goes from 1 to 2 and
    // options() follows the new root.
    dialog.choose_source_folder(QStringLiteral("/elsewhere/Store Root"));
    QCOMPARE(dialog.source_box()->count(), 2);
    QCOMPARE(dialog.options()->root, fs::path("/elsewhere/Store Root"));
}

void ConvertTest::converts_on_the_worker_and_opens_the_report() {
    const fs::path root = store_root("gui-convert");
    // Two passes: first the desktop takes the report URL, then it declines and the help window
    // must show the report.
    for (bool desktop : {true, false}) {
        m_desktop_takes = desktop;
        m_opened.clear();
        ConvertOptions options;
        options.root = root;
        // Each pass writes to its own destination, so the second never meets the first pass's
        // output.
        options.destination = root.parent_path() / (desktop ? "out-desktop" : "out-window");
        options.format = ConvertFormat::Mbox;
        // The spy exists before the start, so a quick finish is still recorded.
        QSignalSpy finished(m_frame, &CMainFrame::convert_finished);
        QVERIFY(m_frame->start_convert(options));
        QVERIFY(!m_frame->command(ID_OPEN_DBX_FILES)->isEnabled());
        // A second start while the first conversion runs returns false.
        QVERIFY(!m_frame->start_convert(options)); // one worker at a time
        // Waits up to 20 seconds. The signal's first argument is the report's path.
        QVERIFY(finished.wait(20000));
        const QString report = finished.first().first().toString();
        QVERIFY(report.endsWith(QStringLiteral("Recoverd_Store_As_MBOX/report.html")));
        QVERIFY(fs::exists(options.destination / "Recoverd_Store_As_MBOX" / "Mail" / "Inbox"));
        QCOMPARE(m_frame->is_running(), 0);
        QVERIFY(m_frame->command(ID_OPEN_DBX_FILES)->isEnabled());
        // Exactly one URL is opened per pass, even when the desktop declines it.
        QCOMPARE(m_opened, QStringList{QUrl::fromLocalFile(report).toString()});
        if (!desktop) {
            QVERIFY(m_frame->help_window());
            QCOMPARE(m_frame->help_window()->source(), QUrl::fromLocalFile(report));
        }
        // Neither pass may raise a message box.
        QVERIFY(m_messages.isEmpty());
    }
}

} // namespace quill

// Creates the application and runs every private slot of ConvertTest, each between init and
// cleanup.
QTEST_MAIN(quill::ConvertTest)
#include "convert_test.moc"
