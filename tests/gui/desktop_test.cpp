// The window as a desktop program: keys, the folder list's names, files handed over by a second
// start, damage warnings after a load and on later reads of the damaged store.

#include "app/instance_channel.h"
#include "app/message_list_model.h"
#include "app/top_view.h"
#include "app/window_messages.h"
#include "gui_store_fixtures.h"
#include "support/dbx_damage.h"
#include "support/test_support.h"
#include "widgets/show_message.h"

#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidgetItem>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace quill;
using namespace quill::test;

namespace {

namespace fs = std::filesystem;

QLabel* damage_indicator(CMainFrame& frame) {
    return frame.findChild<QLabel*>(QStringLiteral("damageIndicator"));
}

// What `work` writes to the standard error stream (file descriptor 2), which goes to `file`
// meanwhile.
template <class Work> std::string standard_error_of(const fs::path& file, Work work) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0 || ::dup2(fd, 2) < 0)
        return "(standard error not redirected)";
    ::close(fd);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const std::vector<std::uint8_t> bytes = read_file(file);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void shortcuts_in_the_menus();
    void space_toggles_checks_and_tab_moves_between_panes();
    void folder_list_shows_file_names();
    void handed_files_reach_the_running_window();
    void damage_warnings_in_the_status_line();
    void not_a_store_says_so();
    void damaged_store_warns_after_its_load();

  private:
    CMainFrame* m_frame = nullptr;
    QStringList m_messages;
};

void DesktopTest::init() {
    m_messages.clear();
    set_show_message_hook([this](QWidget*, const QString& text, unsigned) {
        m_messages << text;
        return int(MSG_RESULT_OK);
    });
    m_frame = make_test_frame(QSize(1200, 800));
}

void DesktopTest::cleanup() {
    delete m_frame;
    m_frame = nullptr;
    set_show_message_hook(nullptr);
    set_open_files_hook(nullptr);
}

void DesktopTest::shortcuts_in_the_menus() {
    const struct {
        int id;
        QKeySequence keys;
    } expected[] = {
        {ID_OPEN_DBX_FILES, QKeySequence(QStringLiteral("Ctrl+O"))},
        {ID_SAVE_DBX_FILES, QKeySequence(QStringLiteral("Ctrl+S"))},
        {ID_SELECT_ALL, QKeySequence(QStringLiteral("Ctrl+A"))},
        {ID_DESELECT_ALL, QKeySequence(QStringLiteral("Ctrl+Shift+A"))},
        {ID_SOFTWARE_HELP, QKeySequence(QStringLiteral("F1"))},
        {ID_APP_EXIT, QKeySequence(QStringLiteral("Ctrl+Q"))},
    };
    for (const auto& command : expected) {
        QAction* action = m_frame->command(command.id);
        QVERIFY(action);
        QCOMPARE(action->shortcut(), command.keys);
        QVERIFY(action->associatedObjects().size() > 0); // in a menu, which shows the keys
    }
    // A key reaches its command from anywhere in the window.
    int asked = 0;
    set_open_files_hook([&](QWidget*) {
        ++asked;
        return QStringList();
    });
    tree_view(*m_frame)->tree()->setFocus();
    QTest::keyClick(tree_view(*m_frame)->tree(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(asked, 1);
}

void DesktopTest::space_toggles_checks_and_tab_moves_between_panes() {
    const fs::path dir = fresh_dir("desktop-space");
    const QString store = write_store(
        dir / "Inbox.dbx", {numbered_message(1), numbered_message(2), numbered_message(3)});
    QVERIFY(load_store(*m_frame, store, RECOVERY_MODE_STANDARD));
    MessageListModel* model = top_view(*m_frame)->model();
    QCOMPARE(model->size(), std::size_t{3});
    CQuillomarentTopListCtrl* list = top_view(*m_frame)->list();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, COLUMN_FROM));
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(model->is_checked(0));
    QVERIFY(!model->is_checked(1));
    QVERIFY(model->is_checked(2));
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(model->is_checked(1));

    // Tab goes from the folder list to the message list, and on out of it.
    CVarnethTreeCtrl* tree = tree_view(*m_frame)->tree();
    m_frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_frame));
    tree->setFocus();
    QTRY_VERIFY(tree->hasFocus());
    QTest::keyClick(tree, Qt::Key_Tab);
    QTRY_VERIFY(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Tab);
    QTRY_VERIFY(!list->hasFocus());
    QVERIFY(!tree->hasFocus());
    QCOMPARE(list->currentIndex().row(), 1);
}

void DesktopTest::folder_list_shows_file_names() {
    CQuillomarentLeftTreeView* view = tree_view(*m_frame);
    const QString path = QStringLiteral("/home/ann/Old mail/Inbox.dbx");
    const QString other = QStringLiteral("/home/ann/Newer/Inbox.dbx");
    view->add_opened_paths({path, other, path});
    CVarnethTreeCtrl* tree = view->tree();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QTreeWidgetItem* item = tree->topLevelItem(0);
    QCOMPARE(item->text(0), QStringLiteral("Inbox.dbx"));
    QCOMPARE(item->toolTip(0), QStringLiteral("/home/ann/Old mail"));
    QCOMPARE(CQuillomarentLeftTreeView::item_path(item), path);
    // Duplicates are told by the full path, not by the name.
    QCOMPARE(m_messages, QStringList{path + QStringLiteral(" is already present in the tree.")});
    QVERIFY(!view->is_in_tree(path));
    QVERIFY(view->is_in_tree(QStringLiteral("Inbox.dbx")));

    // The status line names the whole path of the file under the mouse.
    const QPoint centre = tree->visualItemRect(item).center();
    QTest::mouseMove(tree->viewport(), centre);
    QTRY_COMPARE(m_frame->status_pane_text(), path);
}

void DesktopTest::handed_files_reach_the_running_window() {
    const fs::path dir = fresh_dir("desktop-channel");
    const QString socket = InstanceChannel::socket_path(qpath(dir));
    InstanceChannel channel(socket);
    QVERIFY(channel.listening());
    connect(&channel, &InstanceChannel::paths_received, tree_view(*m_frame),
            &CQuillomarentLeftTreeView::add_handed_paths);

    const QStringList paths{QStringLiteral("/mail/a b.dbx"),
                            QString::fromUtf8("/mail/Gr\xC3\xBC\xC3\x9F"
                                              "e.dbx")};
    bool sent = false;
    std::thread second([&] { sent = InstanceChannel::send(socket, paths); });
    QTRY_COMPARE(tree_view(*m_frame)->tree()->topLevelItemCount(), 2);
    second.join();
    QVERIFY(sent);
    QCOMPARE(CQuillomarentLeftTreeView::item_path(tree_view(*m_frame)->tree()->topLevelItem(1)),
             paths[1]);

    // Nobody listening: the second start is told so and says "Another instance...".
    QVERIFY(!InstanceChannel::send(InstanceChannel::socket_path(qpath(fresh_dir("desktop-none"))),
                                   paths, 500));
    // A file that is no socket of ours is never written to.
    write_file(dir / "plain", {});
    QVERIFY(!InstanceChannel::send(qpath(dir / "plain"), paths, 500));
}

void DesktopTest::damage_warnings_in_the_status_line() {
    const fs::path dir = fresh_dir("desktop-damage");
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i)
        texts.push_back(numbered_message(i));
    const QString sound = write_store(dir / "Sound.dbx", texts);
    // A copy cut short: its index and message blocks point past its end.
    std::vector<std::uint8_t> bytes = read_file(native_path(sound));
    bytes.resize(bytes.size() * 2 / 3);
    write_file(dir / "Cut.dbx", bytes);
    const QString cut = qpath(dir / "Cut.dbx");

    QVERIFY(load_store(*m_frame, cut, RECOVERY_MODE_STANDARD));
    QLabel* indicator = damage_indicator(*m_frame);
    QVERIFY(indicator);
    auto* reload = m_frame->findChild<QPushButton*>(QStringLiteral("reloadAdvancedButton"));
    QVERIFY(reload);
    QVERIFY(!m_frame->load_warnings().isEmpty());
    QVERIFY(indicator->isVisible());
    // What happened and what to do in the window's own terms: the reader's advice for the
    // command line stays out of it.
    QCOMPARE(indicator->text(), QStringLiteral("This store is damaged: try Advanced mode"));
    QVERIFY(m_frame->load_warnings().contains(QStringLiteral("--recover")));
    QVERIFY(indicator->toolTip().contains(QStringLiteral("is corrupted")));
    QVERIFY(!indicator->toolTip().contains(QStringLiteral("--recover")));
    QVERIFY(reload->isVisible());

    // The button loads the same store again in Advanced mode, without asking.
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    const std::size_t standard_rows = top_view(*m_frame)->model()->size();
    reload->click();
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0, GUI_WORK_TIMEOUT_MS);
    QCOMPARE(m_frame->recovery_mode(), int(RECOVERY_MODE_ADVANCED));
    QCOMPARE(m_frame->current_dbx_path(), cut);
    QVERIFY(top_view(*m_frame)->model()->size() >= standard_rows);
    QVERIFY(!reload->isVisible());

    QVERIFY(load_store(*m_frame, sound, RECOVERY_MODE_STANDARD));
    QVERIFY(m_frame->load_warnings().isEmpty());
    QVERIFY(!indicator->isVisible());
    QVERIFY(!reload->isVisible());
}

// A file that is no message store says so, instead of an empty list and nothing else.
void DesktopTest::not_a_store_says_so() {
    const fs::path dir = fresh_dir("desktop-not-a-store");
    const std::string text = "Dear diary, this is no mail store at all.\n";
    write_file(dir / "notes.dbx", std::vector<std::uint8_t>(text.begin(), text.end()));
    const QString notes = qpath(dir / "notes.dbx");
    for (const int mode : {RECOVERY_MODE_STANDARD, RECOVERY_MODE_ADVANCED}) {
        QVERIFY(load_store(*m_frame, notes, mode));
        QCOMPARE(top_view(*m_frame)->model()->size(), std::size_t{0});
        QCOMPARE(m_frame->load_notice(),
                 QStringLiteral("This file is not an Outlook Express message store"));
        QVERIFY(damage_indicator(*m_frame)->isVisible());
    }
    // A sound store afterwards clears the notice.
    const QString sound = write_store(dir / "Sound.dbx", {numbered_message(1)});
    QVERIFY(load_store(*m_frame, sound, RECOVERY_MODE_STANDARD));
    QVERIFY(m_frame->load_notice().isEmpty());
    QVERIFY(!damage_indicator(*m_frame)->isVisible());
}

void DesktopTest::damaged_store_warns_after_its_load() {
    // The open store writes its warnings whenever a read meets the damage again, as a preview
    // or a save of the rows does long after the load: they go to the standard error stream, and
    // never to a stream the load has given up (once written into freed memory).
    const fs::path dir = fresh_dir("desktop-damage-later");
    // A store whose third message ends in a block of no text: the listing lists it, and every
    // read of its text meets the damage.
    DbxWriter writer;
    for (int i = 0; i < 6; ++i) {
        DbxStoreMessage message;
        message.text = numbered_message(i);
        message.subject = "Subject " + std::to_string(i);
        writer.add_message(std::move(message));
    }
    DbxDamage damage;
    damage.broken_chain_message = 2;
    QVERIFY(write_damaged(writer, dir / "Broken.dbx", damage).ok());
    const QString broken = qpath(dir / "Broken.dbx");
    QVERIFY(load_store(*m_frame, broken, RECOVERY_MODE_STANDARD));
    const QString at_load = m_frame->load_warnings();
    QVERIFY(at_load.contains(QStringLiteral("is corrupted")));
    const std::size_t rows = top_view(*m_frame)->model()->size();
    QVERIFY(rows > 0);

    // Warnings enough to fill a stream's first buffer (8 KiB) twice over.
    const std::string said = standard_error_of(dir / "stderr.txt", [&] {
        for (int round = 0; round < 100; ++round)
            for (std::size_t row = 0; row < rows; ++row)
                m_frame->send_message(WM_PREVIEW_ITEM, row);
    });
    QVERIFY2(said.find("warning: DBX file " + native_path(broken).string() + " is corrupted") !=
                 std::string::npos,
             said.c_str());
    // The warnings of the load stay as the load left them.
    QCOMPARE(m_frame->load_warnings(), at_load);
}

int main(int argc, char** argv) {
    return run_gui_test<DesktopTest>(argc, argv);
}

#include "desktop_test.moc"
