// The main window against real stores: loading in each mode by a click on a folder-list label,
// the mode dialog's choices, cancelling, duplicates, the check-box commands, the progress
// protocol, and the single-instance lock.

#include "app/instance_lock.h"
#include "app/left_tree_view.h"
#include "app/main_frame.h"
#include "app/message_list_model.h"
#include "app/preview.h"
#include "app/top_view.h"
#include "app/window_messages.h"
#include "app/window_state.h"
#include "engine/dbx_writer.h"
#include "recovery/listing.h"
#include "recovery/ui/progress_dialog.h"
#include "recovery/ui/recovery_mode_dialog.h"
#include "recovery/ui/window_listing_sink.h"
#include "support/test_support.h"
#include "widgets/show_message.h"
#include "window_parts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

using namespace quill;

namespace {

// Generous, so that a busy machine or a sanitizer build slows a test down without failing it.
constexpr int LOAD_TIMEOUT_MS = 180000;

// One call caught by the message-box hook: the text, the style flags, and whether a non-null owner
// widget was passed, so tests can check that a box was parented to a window.
struct ShownMessage {
    QString text;
    unsigned style;
    bool owned;
};

// Runs the listing straight into a collecting sink, with no window involved, and returns the rows
// it made; tests use these as the reference rows that the window's model must match, row for row.
std::vector<message_row> core_rows(const QString& path, int mode) {
    // Stays true, so the listing is never asked to stop part way.
    std::atomic<bool> running{true};
    CollectingList sink;
    DbxFilePtr store;
    ListingContext context{running, sink, nullptr, store, dbx_console{nullptr, nullptr}};
    // QFile::encodeName turns the path into the local 8-bit form that std::filesystem::path takes
    // from a std::string.
    run_listing(context, mode, std::filesystem::path(QFile::encodeName(path).toStdString()));
    return sink.rows;
}

// Builds the raw text of message `i`; the minute is i % 60, padded to two digits, so i = 7 gives
// "10:07:00" and i = 65 gives "10:05:00".
std::string message_text(int i) {
    std::string n = std::to_string(i);
    std::string text = "From: \"Sender " + n + "\" <sender" + n +
                       "@example.org>\r\nTo: reader@example.org\r\nSubject: Message number " + n +
                       "\r\nDate: Mon, 1 Mar 2004 10:" + (i % 60 < 10 ? "0" : "") +
                       std::to_string(i % 60) + ":00 +0000\r\nMIME-Version: 1.0\r\n";
    // Every third message, message 0 among them, is multipart with one attachment, so the first
    // row of each store has an attachment.
    if (i % 3 == 0)
        text += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                "text/plain\r\n\r\nBody\r\n--b\r\nContent-Disposition: attachment; "
                "filename=\"a.txt\"\r\n\r\nattached\r\n--b--\r\n";
    else
        text += "\r\nBody of message " + n + "\r\n";
    return text;
}

// A store of `count` messages; every fifth one deleted when `with_deleted`.
QString write_store(const std::filesystem::path& dir, const std::string& name, int count,
                    bool with_deleted = true) {
    // Every field is derived from `i`, so a listing of the written store can be checked against
    // the same numbers.
    DbxWriter writer;
    for (int i = 0; i < count; ++i) {
        DbxStoreMessage spec;
        spec.text = message_text(i);
        spec.subject = "Message number " + std::to_string(i);
        spec.sender_name = "Sender " + std::to_string(i);
        spec.sender_address = "sender" + std::to_string(i) + "@example.org";
        // The seconds are scaled by 10^7 into tenth-of-a-microsecond ticks; i * 60 puts each
        // message one minute after the one before, which matches the minutes in message_text up to
        // i = 59.
        spec.date_time =
            (1078135200ull + 11644473600ull + static_cast<unsigned>(i) * 60) * 10000000ull;
        // With 12 messages this marks messages 4 and 9 as deleted; with `with_deleted` false none
        // are.
        spec.deleted = with_deleted && i % 5 == 4;
        writer.add_message(std::move(spec));
    }
    const std::filesystem::path path = dir / name;
    // A failed write stops the whole run through qFatal, since every test needs these stores.
    const Status result = writer.write(path, true);
    if (!result.ok())
        qFatal("store not written: %s", result.error().detail.c_str());
    // Turned back with decodeName so that it compares equal to the paths the window reports as
    // QStrings.
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// A window state of its own for a pane tested without the main window: it records what the
// pane asks of the window.
class SmallWindowState final : public WindowState {
  public:
    // Each request is logged as a (message, payload) pair in arrival order, so a test can compare
    // the whole sequence at once; loading carries no payload, hence 0.
    void load_dbx_item(QTreeWidgetItem*) override { sent.emplace_back(WM_LOAD_DBX_ITEM, 0); }
    // The row is widened to the pointer-sized payload type used by the window messages.
    void preview_item(int row) override {
        sent.emplace_back(WM_PREVIEW_ITEM, static_cast<std::uintptr_t>(row));
    }
    // The selection mark travels the same way as a row number.
    void preview_selection(int mark) override {
        sent.emplace_back(WM_PREVIEW_SELECTION, static_cast<std::uintptr_t>(mark));
    }
    void status_pane_text(const QString& text) override { status = text; }
    QString status_pane_text() const override { return status; }
    QWidget* dialog_owner() override { return nullptr; }
    QFont heading_font() const override { return {}; }
    const PrivateTempFolder* temp_files() const override { return nullptr; }
    void reset_preview() override {}

    // Everything the pane asked for, oldest first.
    std::vector<std::pair<int, std::uintptr_t>> sent;
    // The last text the pane set for status pane 0, which the getter hands back.
    QString status;
};

// Finds a point inside the item's text: scans the row left to right along its vertical centre,
// stops at the first pixel is_on_label accepts, and moves 6 pixels further right so the click
// lands in the text rather than on its edge.
QPoint label_point(CVarnethTreeCtrl* tree, QTreeWidgetItem* item) {
    const QRect rect = tree->visualItemRect(item);
    for (int x = rect.left(); x < rect.right(); ++x) {
        const QPoint p(x, rect.center().y());
        if (tree->is_on_label(item, p))
            return p + QPoint(6, 0);
    }
    // qFatal ends the run; the return after it only satisfies the function's return type.
    qFatal("no label found");
    return {};
}

} // namespace

// A QtTest class: every private slot runs as a test function in declaration order, initTestCase
// once before all of them, init and cleanup around each one, and a slot ending in _data supplies
// the rows of the slot of the same name.
class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void window_parts();
    void stored_look_is_written_back();
    void load_in_each_mode_data();
    void load_in_each_mode();
    void mode_dialog_cancel_keeps_rows();
    void apply_to_all_and_reset();
    void cancel_during_load_data();
    void cancel_during_load();
    void two_quick_clicks_load_only_the_first();
    void icon_click_does_not_load();
    void duplicates_refused_on_open_and_drop();
    void select_all_and_deselect_all();
    void row_presses_and_keys_send_preview_messages();
    void list_pane_over_a_small_state();
    void logo_and_webpage_open_nothing_without_an_address();
    void progress_dialog_rules();
    void mode_dialog_results_and_keys();
    void sink_batches_rows_in_order_and_coalesces_steps();
    void second_instance_refused();

  private:
    // The helpers below assume make_frame has set m_frame.
    CMainFrame* make_frame();
    QTreeWidgetItem* add_file(const QString& path);
    void click_label(QTreeWidgetItem* item);
    void wait_for_load(QSignalSpy& spy, int count = 1);
    void grab(const QString& name);

    // Folder holding the stores written once in initTestCase and shared by every test.
    std::filesystem::path m_dir;
    QString m_small;  // 12 messages, some deleted
    QString m_second; // 7 messages
    QString m_large;  // more rows than one hand-over
    // The frame under test, owned here; cleanup deletes it after each test.
    CMainFrame* m_frame = nullptr;
    // Message boxes raised during the current test, in order; init empties it.
    std::vector<ShownMessage> m_messages;
    // What the message-box hook answers, so a test picks Yes, No or OK in advance.
    int m_message_answer = MSG_RESULT_OK;
    // Number of times the mode dialog was opened during the current test.
    int m_dialog_calls = 0;
    // The next three fields drive the mode-dialog hook: which radio button it checks, how it sets
    // the apply-to-all box, and whether it accepts or rejects.
    int m_dialog_mode = RECOVERY_MODE_STANDARD;
    bool m_dialog_apply = false;
    bool m_dialog_accept = true;
};

// Test mode points QStandardPaths at test locations, so the run does not use the user's real
// folders.
void MainWindowTest::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    m_dir = test::fresh_dir("main_window");
    m_small = write_store(m_dir, "Inbox.dbx", 12);
    m_second = write_store(m_dir, "Sent Items.dbx", 7, false);
    // 1500 messages, none deleted, enough for several hand-overs of rows during one load.
    m_large = write_store(m_dir, "Archive.dbx", 1500, false);
}

// Restores the default answers before each test and installs hooks in place of the real modal
// dialogs, so no test blocks waiting for a person.
void MainWindowTest::init() {
    m_messages.clear();
    m_message_answer = MSG_RESULT_OK;
    m_dialog_calls = 0;
    m_dialog_mode = RECOVERY_MODE_STANDARD;
    m_dialog_apply = false;
    m_dialog_accept = true;
    // Records each box and answers with m_message_answer.
    set_show_message_hook([this](QWidget* owner, const QString& text, unsigned style) {
        m_messages.push_back({text, style, owner != nullptr});
        return m_message_answer;
    });
    // Plays a person at the mode dialog: either rejects without touching it, or checks the chosen
    // radio button and the apply-to-all box, presses OK through on_ok and returns the dialog's own
    // result.
    set_recovery_mode_dialog_hook([this](CVarnethDBXRecoveryModeDlg& dialog) {
        ++m_dialog_calls;
        if (!m_dialog_accept)
            return int(QDialog::Rejected);
        // Any mode other than raw or advanced falls back to the standard button.
        const char* radio = m_dialog_mode == RECOVERY_MODE_RAW        ? "rawRadio"
                            : m_dialog_mode == RECOVERY_MODE_ADVANCED ? "advancedRadio"
                                                                      : "standardRadio";
        dialog.findChild<QRadioButton*>(QString::fromLatin1(radio))->setChecked(true);
        dialog.findChild<QCheckBox*>(QStringLiteral("applyToAllCheck"))->setChecked(m_dialog_apply);
        dialog.on_ok();
        return dialog.result();
    });
    // No file or URL hook by default; the tests that need one install their own.
    set_open_files_hook(nullptr);
    set_open_url_hook(nullptr);
}

// Deleting the frame here gives every test a fresh window; the hooks are removed so that none of
// them outlives the test that set it.
void MainWindowTest::cleanup() {
    delete m_frame;
    m_frame = nullptr;
    set_show_message_hook(nullptr);
    set_recovery_mode_dialog_hook(nullptr);
    set_open_files_hook(nullptr);
    set_open_url_hook(nullptr);
}

// A frame without a splash, at a fixed size, shown and waited for until exposed, so that clicks
// and geometry checks hit widgets that are really on screen; if exposure times out the test only
// gets a warning.
CMainFrame* MainWindowTest::make_frame() {
    MainFrameOptions options;
    options.splash = false;
    m_frame = new CMainFrame(options);
    m_frame->resize(1400, 900);
    m_frame->show();
    if (!QTest::qWaitForWindowExposed(m_frame))
        qWarning("window not exposed");
    return m_frame;
}

// Adds the path as if it had been opened and returns the last top-level item, which relies on a
// new path being appended at the end of the tree.
QTreeWidgetItem* MainWindowTest::add_file(const QString& path) {
    test::tree_view(*m_frame)->add_opened_paths({path});
    CVarnethTreeCtrl* tree = test::tree_view(*m_frame)->tree();
    return tree->topLevelItem(tree->topLevelItemCount() - 1);
}

// Loading starts only from a click on the label, not on the icon, so the click goes to the point
// found by label_point.
void MainWindowTest::click_label(QTreeWidgetItem* item) {
    CVarnethTreeCtrl* tree = test::tree_view(*m_frame)->tree();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, label_point(tree, item));
}

// `count` is the running total of finished loads that the spy has seen in this test, so a test's
// second load waits for 2; after that no worker may still be running.
void MainWindowTest::wait_for_load(QSignalSpy& spy, int count) {
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= count, LOAD_TIMEOUT_MS);
    QCOMPARE(m_frame->is_running(), 0);
}

// With QUILL_GUI_GRAB_DIR set, the window is saved as a picture for a look at it.
void MainWindowTest::grab(const QString& name) {
    // Without the variable the function does nothing, so normal runs write no files.
    const QByteArray dir = qgetenv("QUILL_GUI_GRAB_DIR");
    if (dir.isEmpty())
        return;
    // Lets pending paints happen first, so the picture shows the window's current state.
    QCoreApplication::processEvents();
    m_frame->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + QStringLiteral(".png")));
}

// Checks the fixed parts of an empty window: title, status texts, status-pane width, the keyboard
// indicators, the commands with their texts and tips, the menu layout and the list's columns.
void MainWindowTest::window_parts() {
    make_frame();
    QCOMPARE(m_frame->windowTitle(), QStringLiteral("Quillomarent DBX Recovery v2.0"));
    QCOMPARE(test::top_view(*m_frame)->status_label()->text(),
             QStringLiteral("  Click 'Open' button to select the .DBX file(s)...."));
    QCOMPARE(m_frame->status_pane_text(), QStringLiteral("Quillomarent DBX Recovery"));
    QCOMPARE(m_frame->findChild<QLabel*>(QStringLiteral("statusPane0"))->width(), 500);
    for (const char* name : {"indicatorCaps", "indicatorNum", "indicatorScroll"})
        QVERIFY(m_frame->findChild<QLabel*>(QString::fromLatin1(name)));

    struct Command {
        int id;
        const char* menu;
        const char* prompt;
        const char* tooltip;
    };
    // The seven commands in toolbar order, each with its id and its menu text, status-bar prompt
    // and tooltip.
    const Command commands[] = {
        {32796, "Open DBX file(s)", "Open DBX file(s) to recover", "Open"},
        {32797, "Save DBX file(s)", "Save DBX  file(s)", "Save"},
        {32798, "Select All DBX file(s)", "Select all items of the DBX file", "Select all"},
        {32799, "Deselect All DBX file(s)", "DeSelect all items of the DBX file", "DeSelect all"},
        {32806, "Reset selection for recovery mode", "Reset selection for recovery", "Reset"},
        {32803, "Software Help", "Help for Quillomarent DBX Recovery", "Help"},
        {32804, "About Quillomarent DBX Recovery", "About for Quillomarent DBX Recovery", "About"},
    };
    QToolBar* toolbar = m_frame->findChild<QToolBar*>(QStringLiteral("standardToolBar"));
    QCOMPARE(toolbar->windowTitle(), QStringLiteral("Standard"));
    QList<QAction*> buttons;
    // Only command buttons carry their id as action data; separators and other toolbar entries
    // have no valid data and are skipped.
    for (QAction* action : toolbar->actions())
        if (action->data().isValid())
            buttons.append(action);
    QCOMPARE(buttons.size(), 7);
    for (int i = 0; i < 7; ++i) {
        const Command& c = commands[i];
        QAction* action = m_frame->command(c.id);
        QVERIFY(action);
        // The toolbar button must be the very QAction that command() returns for that id, so that
        // enabling or disabling a command updates every place it appears.
        QCOMPARE(buttons[i], action);
        QCOMPARE(action->data().toInt(), c.id);
        QCOMPARE(action->text(), QString::fromLatin1(c.menu));
        QCOMPARE(action->statusTip(), QString::fromLatin1(c.prompt));
        QCOMPARE(action->toolTip(), QString::fromLatin1(c.tooltip));
    }

    // Separators after Save (and the product's own Convert whole store… below it) and
    // Deselect All; Help has one before About.
    QMenu* file = m_frame->findChild<QMenu*>(QStringLiteral("fileMenu"));
    QStringList shape;
    // Each entry becomes its id as text, or "-" for a separator, so the whole menu layout compares
    // as a single list.
    for (QAction* action : file->actions())
        shape << (action->isSeparator() ? QStringLiteral("-") : action->data().toString());
    QCOMPARE(shape, QStringList(
                        {"32796", "32797", "32810", "-", "32798", "32799", "-", "32806", "57665"}));
    QMenu* help = m_frame->findChild<QMenu*>(QStringLiteral("helpMenu"));
    shape.clear();
    for (QAction* action : help->actions())
        shape << (action->isSeparator() ? QStringLiteral("-") : action->data().toString());
    QCOMPARE(shape, QStringList({"32803", "-", "32804", "32785"}));

    // The list's columns, with the image columns fixed.
    QHeaderView* header = test::top_view(*m_frame)->list()->horizontalHeader();
    // Expected widths and titles for the seven columns; the first three are the image columns, 24
    // pixels wide and untitled.
    const int widths[] = {24, 24, 24, 300, 300, 100, 250};
    const char* titles[] = {"", "", "", "From", "Subject", "Email Status", "Date/Time"};
    for (int column = 0; column < 7; ++column) {
        QCOMPARE(header->sectionSize(column), widths[column]);
        QCOMPARE(test::top_view(*m_frame)->model()->headerData(column, Qt::Horizontal).toString(),
                 QString::fromLatin1(titles[column]));
        // Exactly the first three columns may not be resized by the user.
        QCOMPARE(header->sectionResizeMode(column) == QHeaderView::Fixed, column < 3);
    }
    grab(QStringLiteral("empty"));
}

// The look setting: with no stored value the window takes 215 and writes it back; a stored 217 is
// read and kept as it is.
void MainWindowTest::stored_look_is_written_back() {
    {
        QSettings settings(QStringLiteral("Quillomarent"), QStringLiteral("DBX Recovery"));
        settings.remove(QStringLiteral("ApplicationLook"));
    }
    make_frame();
    QCOMPARE(m_frame->app_look(), 215);
    QCOMPARE(QSettings(QStringLiteral("Quillomarent"), QStringLiteral("DBX Recovery"))
                 .value(QStringLiteral("ApplicationLook"))
                 .toInt(),
             215);
    // Deleted by hand here, so the second frame starts from the stored value just written.
    delete m_frame;
    m_frame = nullptr;
    QSettings(QStringLiteral("Quillomarent"), QStringLiteral("DBX Recovery"))
        .setValue(QStringLiteral("ApplicationLook"), 217);
    make_frame();
    QCOMPARE(m_frame->app_look(), 217);
    QCOMPARE(QSettings(QStringLiteral("Quillomarent"), QStringLiteral("DBX Recovery"))
                 .value(QStringLiteral("ApplicationLook"))
                 .toInt(),
             217);
    // Leaves the stored look at the value a fresh start writes.
    m_frame->set_app_look(215);
}

// One run of the load test for each of the three recovery modes.
void MainWindowTest::load_in_each_mode_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("standard") << int(RECOVERY_MODE_STANDARD);
    QTest::newRow("advanced") << int(RECOVERY_MODE_ADVANCED);
    QTest::newRow("raw") << int(RECOVERY_MODE_RAW);
}

// Loads the small store in the mode of this data row and checks every row the window shows against
// a direct listing in the same mode, together with the frame's state and the progress messages.
void MainWindowTest::load_in_each_mode() {
    QFETCH(int, mode);
    make_frame();
    QTreeWidgetItem* item = add_file(m_small);
    m_dialog_mode = mode;
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    QSignalSpy messages(m_frame, &CMainFrame::message_handled);
    click_label(item);
    // A single click opens the mode dialog exactly once, before any rows are listed.
    QCOMPARE(m_dialog_calls, 1);
    wait_for_load(finished);

    const std::vector<message_row> expected = core_rows(m_small, mode);
    QVERIFY(!expected.empty());
    const MessageListModel* model = test::top_view(*m_frame)->model();
    QCOMPARE(model->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const message_row& row = model->row(i);
        QCOMPARE(row.from, expected[i].from);
        QCOMPARE(row.subject, expected[i].subject);
        QCOMPARE(row.status, expected[i].status);
        QCOMPARE(row.item_data, expected[i].item_data);
        QCOMPARE(row.attachment, expected[i].attachment);
        // After a load every row starts out checked, both in the row data and in the check-box
        // column's check state.
        QVERIFY(row.checked);
        QCOMPARE(model->data(model->index(int(i), COLUMN_CHECK), Qt::CheckStateRole).toInt(),
                 int(Qt::Checked));
    }
    // The first message of the store is stored mail, in every mode.
    QCOMPARE(model->cell_text(0, COLUMN_STATUS), QStringLiteral("Existing"));
    QCOMPARE(m_frame->recovery_mode(), mode);
    // The hook left apply-to-all off, so the next file would ask for a mode again.
    QCOMPARE(m_frame->apply_mode_to_all(), 0);
    QCOMPARE(m_frame->current_dbx_path(), m_small);
    QCOMPARE(
        test::top_view(*m_frame)->status_label()->text(),
        QStringLiteral(" Total %1 items found. Please select the email to see the preview (%2)...")
            .arg(expected.size())
            .arg(m_small));
    QVERIFY(m_frame->command(ID_SELECT_ALL)->isEnabled());
    QVERIFY(m_frame->command(ID_OPEN_DBX_FILES)->isEnabled());
    QVERIFY(test::top_view(*m_frame)->list()->isEnabled());
    QVERIFY(test::tree_view(*m_frame)->tree()->isEnabled());
    QVERIFY(!test::progress_dialog(*m_frame)->isVisible());
    // The progress protocol ran: a start before any step, an end last.
    QList<int> kinds;
    for (const QList<QVariant>& m : messages)
        if (m[0].toInt() >= WM_PROGRESS_START)
            kinds << m[0].toInt();
    QVERIFY(!kinds.isEmpty());
    QCOMPARE(kinds.front(), WM_PROGRESS_START);
    QCOMPARE(kinds.back(), WM_PROGRESS_END);
    QVERIFY(kinds.contains(WM_PROGRESS_STEP));
    // A normal load raises no message box.
    QVERIFY(m_messages.empty());
    grab(QStringLiteral("loaded-") + QString::fromLatin1(QTest::currentDataTag()));
}

// Rejecting the mode dialog for a second file clears the mode but starts nothing, and leaves the
// first file's path and rows in place.
void MainWindowTest::mode_dialog_cancel_keeps_rows() {
    make_frame();
    QTreeWidgetItem* first = add_file(m_small);
    QTreeWidgetItem* second = add_file(m_second);
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    click_label(first);
    wait_for_load(finished);
    const std::size_t rows = test::top_view(*m_frame)->model()->size();

    m_dialog_accept = false;
    click_label(second);
    QCOMPARE(m_dialog_calls, 2);
    // The rejected dialog leaves the frame with no recovery mode chosen.
    QCOMPARE(m_frame->recovery_mode(), int(RECOVERY_MODE_NONE));
    QCOMPARE(m_frame->apply_mode_to_all(), 0);
    QCOMPARE(m_frame->is_running(), 0);
    QCOMPARE(m_frame->current_dbx_path(), m_small);
    QCOMPARE(test::top_view(*m_frame)->model()->size(), rows);
}

// Apply-to-all makes later clicks load without asking; the reset command clears that flag and asks
// again for the selected file; with the flag off, every click asks.
void MainWindowTest::apply_to_all_and_reset() {
    make_frame();
    CVarnethTreeCtrl* tree = test::tree_view(*m_frame)->tree();
    QTreeWidgetItem* first = add_file(m_small);
    QTreeWidgetItem* second = add_file(m_second);
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);

    // Nothing selected: the command only says so.
    m_frame->command(ID_RESET_RECOVERY_MODE)->trigger();
    QCOMPARE(m_messages.size(), std::size_t{1});
    QCOMPARE(m_messages[0].text,
             QStringLiteral("Please select .dbx file(s) to select recovery mode."));
    QCOMPARE(m_messages[0].style, unsigned{MSG_OK_INFO});
    QCOMPARE(m_dialog_calls, 0);

    m_dialog_mode = RECOVERY_MODE_RAW;
    m_dialog_apply = true;
    click_label(first);
    // The raw mode chosen with apply-to-all on is kept for the files that follow.
    wait_for_load(finished, 1);
    QCOMPARE(m_frame->apply_mode_to_all(), 1);
    click_label(second);
    wait_for_load(finished, 2);
    // The second file loaded without a second dialog, so the count stays at 1.
    QCOMPARE(m_dialog_calls, 1);
    QCOMPARE(m_frame->recovery_mode(), int(RECOVERY_MODE_RAW));
    QCOMPARE(m_frame->current_dbx_path(), m_second);
    QCOMPARE(test::top_view(*m_frame)->model()->size(),
             core_rows(m_second, RECOVERY_MODE_RAW).size());
    QCOMPARE(test::top_view(*m_frame)->model()->cell_text(0, COLUMN_STATUS),
             QStringLiteral("Existing"));

    // Reset asks again with the flag already cleared; Cancel keeps the mode and loads nothing.
    tree->setCurrentItem(first);
    // Stays -1 unless the dialog opens; set from inside the dialog to see the flag as it was while
    // the question was on screen.
    int apply_seen = -1;
    set_recovery_mode_dialog_hook([&](CVarnethDBXRecoveryModeDlg&) {
        ++m_dialog_calls;
        apply_seen = m_frame->apply_mode_to_all();
        return int(QDialog::Rejected);
    });
    m_frame->command(ID_RESET_RECOVERY_MODE)->trigger();
    QCOMPARE(m_dialog_calls, 2);
    // The flag was already 0 while the dialog was open, so the reset clears it before asking.
    QCOMPARE(apply_seen, 0);
    QCOMPARE(m_frame->apply_mode_to_all(), 0);
    // Cancel keeps the raw mode chosen earlier, and nothing is loaded.
    QCOMPARE(m_frame->recovery_mode(), int(RECOVERY_MODE_RAW));
    QCOMPARE(m_frame->is_running(), 0);

    // OK loads the selected file in the new mode.
    set_recovery_mode_dialog_hook([&](CVarnethDBXRecoveryModeDlg& dialog) {
        ++m_dialog_calls;
        dialog.findChild<QRadioButton*>(QStringLiteral("advancedRadio"))->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
    // Reset loads the current tree item, the first file, in the mode picked in the dialog.
    m_frame->command(ID_RESET_RECOVERY_MODE)->trigger();
    wait_for_load(finished, 3);
    QCOMPARE(m_frame->recovery_mode(), int(RECOVERY_MODE_ADVANCED));
    QCOMPARE(m_frame->current_dbx_path(), m_small);
    QCOMPARE(test::top_view(*m_frame)->model()->size(),
             core_rows(m_small, RECOVERY_MODE_ADVANCED).size());
    // Without apply-to-all, the next click asks again.
    click_label(second);
    // Three dialogs so far plus this click's: it asks again because apply-to-all stayed off.
    QCOMPARE(m_dialog_calls, 4);
    wait_for_load(finished, 4);
}

// Answers to the "stop?" question: Yes stops the load, No lets it go on.
void MainWindowTest::cancel_during_load_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("yes") << int(MSG_RESULT_YES);
    QTest::newRow("no") << int(MSG_RESULT_NO);
}

// Presses Cancel on the progress dialog when the first rows arrive, then checks the busy state
// seen at that moment, the two message boxes, and the rows and status text once the load is over.
void MainWindowTest::cancel_during_load() {
    QFETCH(int, answer);
    make_frame();
    QTreeWidgetItem* item = add_file(m_large);
    const std::size_t total = core_rows(m_large, RECOVERY_MODE_STANDARD).size();
    // The load must be long enough for a cancel to land before its end.
    QVERIFY(total > 1000);
    // Rows go over in several hand-overs, however fast the listing runs.
    WindowListingSink::Tuning tuning;
    // 256 rows per hand-over, so 1500 rows need several and the first rowsInserted fires well
    // before the end.
    tuning.batch_rows = 256;
    m_frame->set_listing_tuning(tuning);
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    m_message_answer = answer;

    // The worker waits while the first rows are handed over, so Cancel lands mid-load.
    bool pressed = false;
    bool dialog_visible = false, commands_disabled = false, close_refused = false;
    // Runs on the first hand-over only, because `pressed` turns further calls away; at that moment
    // it notes whether the dialog shows, whether the four commands are off and whether closing is
    // refused, then presses Cancel.
    connect(test::top_view(*m_frame)->model(), &QAbstractItemModel::rowsInserted, m_frame, [&] {
        if (pressed)
            return;
        pressed = true;
        dialog_visible = test::progress_dialog(*m_frame)->isVisible();
        commands_disabled = !m_frame->command(ID_OPEN_DBX_FILES)->isEnabled() &&
                            !m_frame->command(ID_RESET_RECOVERY_MODE)->isEnabled() &&
                            !m_frame->command(ID_SELECT_ALL)->isEnabled() &&
                            !m_frame->command(ID_DESELECT_ALL)->isEnabled();
        // Trying to close while loading must fail and leave the window shown; this raises the
        // first of the two expected boxes.
        close_refused = !m_frame->close() && m_frame->isVisible();
        test::progress_dialog(*m_frame)
            ->findChild<QPushButton*>(QStringLiteral("cancelButton"))
            ->click();
        // After No the dialog must still be up, as the load goes on.
        if (answer == MSG_RESULT_NO)
            QVERIFY(test::progress_dialog(*m_frame)->isVisible());
    });
    click_label(item);
    wait_for_load(finished);
    QVERIFY(pressed);
    QVERIFY(dialog_visible);
    QVERIFY(commands_disabled);
    QVERIFY(close_refused);
    // One box for the refused close, then the stop question, which must have an owner.
    QCOMPARE(m_messages.size(), std::size_t{2});
    QCOMPARE(m_messages[0].text,
             QStringLiteral("Please stop the running process to exit the application."));
    QCOMPARE(m_messages[1].text, QStringLiteral("Are you sure to stop the current process?"));
    QCOMPARE(m_messages[1].style, unsigned{MSG_YESNO_QUESTION});
    QVERIFY(m_messages[1].owned);

    // With Yes some rows but not all were listed; with No the load went on to every row.
    const std::size_t rows = test::top_view(*m_frame)->model()->size();
    if (answer == MSG_RESULT_YES)
        QVERIFY(rows > 0 && rows < total);
    else
        QCOMPARE(rows, total);
    // A cancelled load says that it was stopped, with the rows it listed; one that went on
    // reports them as complete.
    if (answer == MSG_RESULT_YES)
        QCOMPARE(
            test::top_view(*m_frame)->status_label()->text(),
            QStringLiteral(" Loading stopped: %1 items found before it was cancelled. ").arg(rows));
    else
        QCOMPARE(test::top_view(*m_frame)->status_label()->text(),
                 QStringLiteral(
                     " Total %1 items found. Please select the email to see the preview (%2)...")
                     .arg(rows)
                     .arg(m_large));
    // Once the load has ended, by cancel or not, the dialog is hidden and the window takes input
    // again.
    QVERIFY(!test::progress_dialog(*m_frame)->isVisible());
    QVERIFY(m_frame->command(ID_OPEN_DBX_FILES)->isEnabled());
    QVERIFY(test::top_view(*m_frame)->list()->isEnabled());
}

// A second click during a load opens no dialog and starts no load, but still selects its item.
void MainWindowTest::two_quick_clicks_load_only_the_first() {
    make_frame();
    QTreeWidgetItem* first = add_file(m_second);
    QTreeWidgetItem* second = add_file(m_small);
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    click_label(first);
    click_label(second);
    QCOMPARE(m_dialog_calls, 1);
    wait_for_load(finished);
    // Leaves time for a second load to report, should one have started, before the count is
    // checked again.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(m_frame->current_dbx_path(), m_second);
    QCOMPARE(test::top_view(*m_frame)->model()->size(),
             core_rows(m_second, RECOVERY_MODE_STANDARD).size());
    // The second click still selected its item.
    QCOMPARE(test::tree_view(*m_frame)->selected_item(), second);
}

// A click on the icon, or on the empty part of a row past its text, selects without loading;
// hovering over an item shows its path in status pane 0.
void MainWindowTest::icon_click_does_not_load() {
    make_frame();
    QTreeWidgetItem* item = add_file(m_small);
    CVarnethTreeCtrl* tree = test::tree_view(*m_frame)->tree();
    const QRect rect = tree->visualItemRect(item);
    // Ten pixels in from the left edge of the row falls on the icon, as the check below confirms.
    const QPoint icon(rect.left() + 10, rect.center().y());
    QVERIFY(!tree->is_on_label(item, icon));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, icon);
    QCOMPARE(m_dialog_calls, 0);
    QCOMPARE(test::tree_view(*m_frame)->selected_item(), item);
    // Past the end of the text, on the empty part of the row, nothing is loaded either.
    QTreeWidgetItem* short_item = add_file(QStringLiteral("/m/a.dbx"));
    const QRect short_rect = tree->visualItemRect(short_item);
    const QPoint beyond(tree->viewport()->width() - 3, short_rect.center().y());
    QVERIFY(!tree->is_on_label(short_item, beyond));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, beyond);
    QCOMPARE(m_dialog_calls, 0);
    // Hovering over the item shows its path in status pane 0.
    QTest::mouseMove(tree->viewport(), label_point(tree, item));
    QTRY_COMPARE(m_frame->status_pane_text(), m_small);
}

// Open and drop both refuse a path already in the tree, with one information box per refused path;
// the match is case-sensitive, so a path that differs only in letter case is added.
void MainWindowTest::duplicates_refused_on_open_and_drop() {
    make_frame();
    const QString a = QStringLiteral("/mail/Inbox.dbx");
    const QString upper = QStringLiteral("/mail/INBOX.dbx");
    const QString b = QStringLiteral("/mail/Outbox.dbx");
    // The file dialog is replaced by a list with repeats: `a` and `b` come twice, and `upper`
    // differs from `a` only in case.
    set_open_files_hook([&](QWidget* owner) {
        if (owner != m_frame)
            qWarning("file dialog without the main window as owner");
        return QStringList{a, b, a, upper, b};
    });
    // A non-empty preview folder, with a subfolder inside, checks that Open removes the old
    // previews along with their folders.
    const QString previews = preview_temp_folder(*m_frame->temp_files());
    QDir().mkpath(previews + QStringLiteral("/sub"));
    m_frame->command(ID_OPEN_DBX_FILES)->trigger();
    QVERIFY(!QFileInfo::exists(previews)); // old previews removed on Open
    CVarnethTreeCtrl* tree = test::tree_view(*m_frame)->tree();
    // Five paths give three items: a, b and upper; the repeats of a and b are refused, in that
    // order.
    QCOMPARE(tree->topLevelItemCount(), 3);
    QCOMPARE(CQuillomarentLeftTreeView::item_path(tree->topLevelItem(2)), upper);
    QVERIFY(tree->topLevelItem(0)->font(0).bold());
    QCOMPARE(tree->font().pixelSize(), 15);
    QCOMPARE(m_messages.size(), std::size_t{2});
    QCOMPARE(m_messages[0].text, a + QStringLiteral(" is already present in the tree."));
    QCOMPARE(m_messages[1].text, b + QStringLiteral(" is already present in the tree."));
    QCOMPARE(m_messages[0].style, unsigned{MSG_OK_INFO});
    QVERIFY(m_messages[0].owned);

    // Drops: ".dbx" anywhere, letter case counting; blanks trimmed; duplicates refused.
    m_messages.clear();
    // Four drops: Inbox.DBX has the extension in capitals and is turned away, old.dbx.bak contains
    // ".dbx" and is added, notes.txt is turned away, and b is refused as a duplicate, so the tree
    // goes from three items to four.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/drop/Inbox.DBX")),
                  QUrl::fromLocalFile(QStringLiteral("/drop/old.dbx.bak")),
                  QUrl::fromLocalFile(QStringLiteral("/drop/notes.txt")), QUrl::fromLocalFile(b)});
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                    Qt::NoModifier);
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(test::tree_view(*m_frame), &enter);
    QVERIFY(enter.isAccepted());
    // The drag is taken as a move.
    QCOMPARE(enter.dropAction(), Qt::MoveAction);
    QCoreApplication::sendEvent(test::tree_view(*m_frame), &drop);
    QCOMPARE(tree->topLevelItemCount(), 4);
    // The drop itself is left with no drop action.
    QCOMPARE(drop.dropAction(), Qt::IgnoreAction);
    QCOMPARE(CQuillomarentLeftTreeView::item_path(tree->topLevelItem(3)),
             QStringLiteral("/drop/old.dbx.bak"));
    // Unlike the first item from Open, the dropped item is not bold.
    QVERIFY(!tree->topLevelItem(3)->font(0).bold());
    QCOMPARE(m_messages.size(), std::size_t{1});
    QCOMPARE(m_messages[0].text, b + QStringLiteral(" is already present in the tree."));
    // Surrounding blanks, a tab among them, are trimmed off before the path is added as the fifth
    // item.
    test::tree_view(*m_frame)->drop_files({QStringLiteral("  /drop/Trimmed.dbx \t")});
    QCOMPARE(CQuillomarentLeftTreeView::item_path(tree->topLevelItem(4)),
             QStringLiteral("/drop/Trimmed.dbx"));

    // A cancelled dialog adds nothing.
    set_open_files_hook([](QWidget*) { return QStringList(); });
    m_frame->command(ID_OPEN_DBX_FILES)->trigger();
    QCOMPARE(tree->topLevelItemCount(), 5);
}

// Both check-box commands stay disabled until a load fills the list; Select All then checks every
// row and Deselect All clears every one.
void MainWindowTest::select_all_and_deselect_all() {
    make_frame();
    QAction* select_all = m_frame->command(ID_SELECT_ALL);
    QAction* deselect_all = m_frame->command(ID_DESELECT_ALL);
    QVERIFY(!select_all->isEnabled());
    QVERIFY(!deselect_all->isEnabled());

    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    click_label(add_file(m_small));
    wait_for_load(finished);
    QVERIFY(select_all->isEnabled());
    QVERIFY(deselect_all->isEnabled());

    MessageListModel* model = test::top_view(*m_frame)->model();
    const auto checked_rows = [model] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < model->size(); ++i)
            n += model->is_checked(i) ? 1 : 0;
        return n;
    };
    // Unchecking row 1 first means that Select All has something to change.
    QVERIFY(model->setData(model->index(1, COLUMN_CHECK), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(checked_rows(), model->size() - 1);
    select_all->trigger();
    QCOMPARE(checked_rows(), model->size());
    deselect_all->trigger();
    QCOMPARE(checked_rows(), std::size_t{0});
}

// A left click on a cell sends one preview message for its row; a left click on the check box only
// toggles it, while a right click previews; each key press and release sends the selection mark;
// hovering shows the cell's text.
void MainWindowTest::row_presses_and_keys_send_preview_messages() {
    make_frame();
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    click_label(add_file(m_small));
    wait_for_load(finished);
    CQuillomarentTopListCtrl* list = test::top_view(*m_frame)->list();
    MessageListModel* model = test::top_view(*m_frame)->model();
    QAbstractItemModel* shown = list->model(); // in the listing's order until sorted
    QSignalSpy messages(m_frame, &CMainFrame::message_handled);

    const QRect subject = list->visualRect(shown->index(2, COLUMN_SUBJECT));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, subject.center());
    // The spy's arguments are the message number, then its payload.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages[0][0].toInt(), WM_PREVIEW_ITEM);
    QCOMPARE(messages[0][1].toLongLong(), 2);

    // A left click on the check box toggles it without previewing; a right click previews.
    const QRect check = list->visualRect(shown->index(3, COLUMN_CHECK));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, check.center());
    QCOMPARE(messages.count(), 1);
    // Row 3 was checked after the load, so the left click unchecked it.
    QVERIFY(!model->is_checked(3));
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, check.center());
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages[1][1].toLongLong(), 3);

    // Double clicks are swallowed.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, subject.center());
    for (const QList<QVariant>& m : messages)
        QVERIFY(m[0].toInt() == WM_PREVIEW_ITEM);

    // Each key press and release sends the selection mark.
    messages.clear();
    list->setCurrentIndex(shown->index(2, COLUMN_SUBJECT));
    QTest::keyClick(list, Qt::Key_Down);
    // One message for the key press and one for the release; the first carries row 3, where Down
    // moved to.
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages[0][0].toInt(), WM_PREVIEW_SELECTION);
    QCOMPARE(messages[0][1].toLongLong(), 3);
    QCOMPARE(messages[1][0].toInt(), WM_PREVIEW_SELECTION);

    // Hovering over a cell shows its text in status pane 0.
    QTest::mouseMove(list->viewport(), subject.center());
    QTRY_COMPARE(m_frame->status_pane_text(), model->cell_text(2, COLUMN_SUBJECT));
    // The tooltip of a cell is its text.
    QCOMPARE(model->data(model->index(2, COLUMN_FROM), Qt::ToolTipRole).toString(),
             model->cell_text(2, COLUMN_FROM));
}

// The message list over a small state instead of the window: presses and keys are ignored
// while the state's flag says a worker runs, and reach the state as preview messages when not.
void MainWindowTest::list_pane_over_a_small_state() {
    SmallWindowState state;
    QWidget host;
    host.resize(900, 400);
    auto* pane = new CQuillomarentTopView(state, &host);
    pane->resize(host.size());
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    pane->model()->append_rows(core_rows(m_small, RECOVERY_MODE_STANDARD));
    CQuillomarentTopListCtrl* list = pane->list();
    // Row 1 is pressed, so Down moves to row 2.
    const QRect subject = list->visualRect(list->model()->index(1, COLUMN_SUBJECT));

    state.set_running_for_test(true);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, subject.center());
    QTest::keyClick(list, Qt::Key_Down);
    // While the flag says a worker runs, neither the press nor the key reaches the state.
    QVERIFY(state.sent.empty());

    state.set_running_for_test(false);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, subject.center());
    QTest::keyClick(list, Qt::Key_Down);
    // The press previews row 1; the key's press and release each send mark 2.
    const std::vector<std::pair<int, std::uintptr_t>> expected = {
        {WM_PREVIEW_ITEM, 1}, {WM_PREVIEW_SELECTION, 2}, {WM_PREVIEW_SELECTION, 2}};
    QCOMPARE(state.sent, expected);
    QTest::mouseMove(list->viewport(), subject.center());
    QTRY_COMPARE(state.status, pane->model()->cell_text(1, COLUMN_SUBJECT));
}

void MainWindowTest::logo_and_webpage_open_nothing_without_an_address() {
    make_frame();
    QStringList opened;
    // Records any address it is asked to open and reports success, so an empty list shows that
    // nothing was asked for.
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return true;
    });
    QLabel* logo = m_frame->findChild<QLabel*>(QStringLiteral("logo"));
    QVERIFY(logo);
    // The product has no web page yet: the logo and the command open nothing, and the menu
    // item is disabled.
    QCOMPARE(QString::fromLatin1(PRODUCT_URL), QString());
    QTest::mouseClick(logo, Qt::LeftButton);
    m_frame->on_visit_webpage();
    QVERIFY(opened.isEmpty());
    QVERIFY(!m_frame->command(ID_VISIT_WEBPAGE)->isEnabled());
    // The logo sits at the right end of the toolbar row.
    const QPoint logo_right = logo->mapTo(m_frame, QPoint(logo->width(), 0));
    QVERIFY(m_frame->width() - logo_right.x() < 20);
}

// Drives the progress dialog by itself, over its own running flag: how steps fill the bar, a range
// wider than int, the keys that may not close it, and Cancel answered No and Yes.
void MainWindowTest::progress_dialog_rules() {
    std::atomic<bool> running{true};
    QWidget owner;
    CQuillomarentProgressDlg dialog(&owner, running);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Please wait while process finishes..."));
    dialog.show();
    dialog.progress_start(255);
    dialog.progress_step(QStringLiteral("first"), 10);
    // With a range of 255, a step at 10 shows as 10.
    QCOMPARE(dialog.bar_position(), std::uint64_t{10});
    QCOMPARE(dialog.progress_text(), QStringLiteral("first"));
    dialog.progress_step(QStringLiteral("first"), 254); // maximum - 1 fills the bar
    QCOMPARE(dialog.bar_position(), std::uint64_t{255});
    dialog.progress_end();
    // Ending the progress empties the bar.
    QCOMPARE(dialog.bar_position(), std::uint64_t{0});

    // A range beyond int still runs from empty to full.
    dialog.progress_start(0xFFFFFFF0u);
    dialog.progress_step(QStringLiteral("scan"), 0xFFFFFFF0u / 2);
    // The check accepts a half-way reading as much as 3 below the step, but never above it.
    QVERIFY(dialog.bar_position() <= 0xFFFFFFF0u / 2 &&
            dialog.bar_position() > 0xFFFFFFF0u / 2 - 4);
    // maximum - 1 again fills the bar, as with the small range.
    dialog.progress_step(QStringLiteral("scan"), 0xFFFFFFEFu);
    QVERIFY(dialog.findChild<QProgressBar*>()->value() ==
            dialog.findChild<QProgressBar*>()->maximum());

    // Enter and Escape do not close it; Cancel answered No changes nothing.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTest::keyClick(&dialog, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    m_message_answer = MSG_RESULT_NO;
    dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    QVERIFY(dialog.isVisible());
    // After No the flag shared with the worker is still set; after Yes it is cleared and the
    // dialog is hidden.
    QCOMPARE(running.load(), 1);
    m_message_answer = MSG_RESULT_YES;
    dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(running.load(), 0);
    // One question box per press of Cancel, each given an owner.
    QCOMPARE(m_messages.size(), std::size_t{2});
    QVERIFY(m_messages[0].owned);
}

// Checks the mode dialog's defaults and keys by itself, then ask_recovery_mode through a hook that
// clicks the real buttons.
void MainWindowTest::mode_dialog_results_and_keys() {
    CVarnethDBXRecoveryModeDlg dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Select DBX Recovery Mode"));
    QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("standardRadio"))->isChecked());
    QVERIFY(!dialog.findChild<QCheckBox*>(QStringLiteral("applyToAllCheck"))->isChecked());
    QCOMPARE(dialog.mode(), 0);
    dialog.show();
    // The focus is on the checked mode, and shows there; the arrow keys choose another.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog.findChild<QRadioButton*>(
                                                  QStringLiteral("standardRadio"))));
    // Down moves from Standard to Advanced; Up goes back, so the Return below accepts Standard.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("advancedRadio"))->isChecked());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    // Escape is Cancel.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Enter is OK, whatever has the focus: Standard without apply-to-all.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Return accepts even when sent to the focused radio button rather than to the dialog.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.mode(), int(RECOVERY_MODE_STANDARD));
    QCOMPARE(dialog.apply_to_all(), 0);
    dialog.findChild<QCheckBox*>(QStringLiteral("applyToAllCheck"))->setChecked(true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The keypad Enter accepts too, now with the apply-to-all box checked.
    QTest::keyClick(&dialog, Qt::Key_Enter);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.apply_to_all(), 1);

    set_recovery_mode_dialog_hook([](CVarnethDBXRecoveryModeDlg& d) {
        // Clicking, unlike setChecked, goes through the buttons' own signals, as a user's clicks
        // would.
        d.findChild<QRadioButton*>(QStringLiteral("rawRadio"))->click();
        d.findChild<QCheckBox*>(QStringLiteral("applyToAllCheck"))->click();
        d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        return d.result();
    });
    // Accepted with raw and apply-to-all, both read back from the dialog the hook worked on.
    RecoveryModeChoice choice = ask_recovery_mode(nullptr);
    QVERIFY(choice.accepted);
    QCOMPARE(choice.mode, int(RECOVERY_MODE_RAW));
    QCOMPARE(choice.apply_to_all, 1);
    set_recovery_mode_dialog_hook([](CVarnethDBXRecoveryModeDlg& d) {
        d.findChild<QRadioButton*>(QStringLiteral("advancedRadio"))->click();
        d.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        return d.result();
    });
    // Cancel gives no accepted choice and mode 0, even though Advanced had been clicked.
    choice = ask_recovery_mode(nullptr);
    QVERIFY(!choice.accepted);
    QCOMPARE(choice.mode, 0);
}

namespace {

// Records what reaches the window, in order.
class RecordingWindow final : public ListingWindow {
  public:
    // The count the sink reads is the number of rows received so far.
    std::size_t listed_row_count() const override { return rows.size(); }
    void remove_listed_rows() override {
        rows.clear();
        log.push_back("remove");
    }
    // Logs each hand-over with its size, so the test can see how rows were split between
    // hand-overs and where the label fell among them.
    void append_listed_rows(std::vector<message_row>&& batch) override {
        log.push_back("rows " + std::to_string(batch.size()));
        for (message_row& row : batch)
            rows.push_back(std::move(row));
    }
    void set_list_status_label(const QString& text) override {
        log.push_back("label " + text.toStdString());
    }
    void set_views_enabled(bool) override {}
    void set_busy(bool) override {}
    void reset_preview() override {}
    void progress_start(std::uint32_t maximum) override {
        log.push_back("start " + std::to_string(maximum));
    }
    // Steps are counted and remembered rather than logged, so a million of them do not fill the
    // log.
    void progress_step(const char* text, std::uint64_t position) override {
        ++steps;
        last_text = text;
        last_position = position;
    }
    void progress_end() override { log.push_back("end"); }

    std::vector<message_row> rows;
    std::vector<std::string> log;
    int steps = 0;
    std::string last_text;
    std::uint64_t last_position = 0;
};

} // namespace

// Checks the sink on its own: rows in creation order, split at the batch size and before a label,
// and progress steps thinned out unless the text changes with no waiting time.
void MainWindowTest::sink_batches_rows_in_order_and_coalesces_steps() {
    QObject receiver;
    RecordingWindow window;
    WindowListingSink::Tuning tuning;
    tuning.batch_rows = 512;
    // With one hour between timed hand-overs, only a full batch, a label or a flush hands rows to
    // the window.
    tuning.batch_interval = std::chrono::hours(1); // hand-overs by count only
    WindowListingSink sink(receiver, window, tuning);

    // 1100 rows: two full batches go at 512 and 1024, leaving 76 waiting.
    for (int i = 0; i < 1100; ++i) {
        message_row row;
        row.item_data = i;
        sink.append_row(std::move(row));
    }
    // The label forces the 76 waiting rows out before the label itself.
    sink.set_status_label("half");
    for (int i = 1100; i < 1200; ++i) {
        message_row row;
        row.item_data = i;
        sink.append_row(std::move(row));
    }
    QCOMPARE(sink.row_count(), std::size_t{1200});
    // Hands over the 100 rows made after the label; the window is read directly afterwards,
    // without the event loop running.
    sink.flush();
    QCOMPARE(window.rows.size(), std::size_t{1200});
    // item_data was set to each row's index, so the window holds every row once and in order.
    for (std::size_t i = 0; i < window.rows.size(); ++i)
        QCOMPARE(window.rows[i].item_data, std::int64_t(i));
    // Rows made before the label reach the window before it.
    const std::vector<std::string> expected = {"rows 512", "rows 512", "rows 76", "label half",
                                               "rows 100"};
    QCOMPARE(window.log, expected);

    // A scan's million steps with one text reach the window only when the bar would move.
    window.log.clear();
    sink.start(1000000);
    for (std::uint64_t p = 0; p < 1000000; ++p)
        sink.step("Please wait while program is scanning for lost emails......", p);
    sink.end();
    // At most one step per thousandth of the range, plus the last, reaches the window.
    QVERIFY(window.steps >= 1 && window.steps <= 1001);
    // The final step is not dropped, so the bar ends at the last position.
    QCOMPARE(window.last_position, std::uint64_t{999999});
    QCOMPARE(window.last_text,
             std::string("Please wait while program is scanning for lost emails......"));
    QCOMPARE(window.log.back(), std::string("end"));

    // Without a waiting time, a changed text is forwarded at once, even at the same position;
    // a null text shows "(null)".
    window.steps = 0;
    tuning.batch_interval = std::chrono::milliseconds(0);
    WindowListingSink eager(receiver, window, tuning);
    eager.start(10);
    eager.step("one", 1);
    eager.step("one", 1);
    eager.step("two", 1);
    eager.step(nullptr, 1);
    eager.end();
    // The repeated "one" at the same position is dropped; "two" and the null text each count,
    // giving 3.
    QCOMPARE(window.steps, 3);
    QCOMPARE(window.last_text, std::string("(null)"));
}

// Only one lock can be held per folder at a time; the lock file is writable by every user, and the
// lock ends with the object that holds it.
void MainWindowTest::second_instance_refused() {
    const std::filesystem::path dir = test::fresh_dir("instance_lock");
    const QString folder = QFile::decodeName(QByteArray::fromStdString(dir.string()));
    {
        // The first holder finds no other instance.
        InstanceLock first(folder);
        QVERIFY(!first.already_running());
        // The lock file's name must contain this fixed marker.
        QVERIFY(QFileInfo(first.path())
                    .fileName()
                    .contains(
                        QStringLiteral("{055CA3573-B449-4e0b-83F5-7FD612E378E9DBXVARNETHDBXREP}")));
        // Every user must be able to open the file.
        QCOMPARE(QFileInfo(first.path()).permissions() & QFileDevice::WriteOther,
                 QFileDevice::WriteOther);
        // A second lock on the same folder, while the first is held, reports that an instance
        // already runs.
        InstanceLock second(folder);
        QVERIFY(second.already_running());
    }
    // The lock ends with its holder.
    InstanceLock later(folder);
    QVERIFY(!later.already_running());
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
