// The window's shell: discovered stores in the folder list, help, about and the close
// sequence.

#include "app/about_dialog.h"
#include "app/message_list_model.h"
#include "app/preview.h"
#include "app/top_view.h"
#include "discovery/registry_fixtures.h"
#include "gui_store_fixtures.h"
#include "support/test_support.h"
#include "widgets/hyperlink_label.h"
#include "widgets/show_message.h"

#include <QFont>
#include <QTreeWidgetItem>

using namespace quill;
using namespace quill::test;

namespace {

namespace fs = std::filesystem;

// A Wine prefix whose default identity {A} is listed after {B}; {A}'s folder holds a real
// store, an upper-case .DBX, and a subfolder named like a store.
struct Prefix {
    // Root of the fake prefix; the two mail folders below it are replaced by their canonical forms
    // once they exist.
    fs::path prefix;
    fs::path a_folder;
    fs::path b_folder;
};

// Only {A}'s folder gets a real store, with two messages, so loading it can be checked by count.
// {A}'s store root goes through an environment variable under users/ann, while {B}'s is a plain
// drive path.
Prefix make_prefix(const std::string& name) {
    Prefix p;
    p.prefix = fresh_dir(name) / "prefix";
    p.a_folder = p.prefix / "drive_c" / "users" / "ann" / "Mail A";
    p.b_folder = p.prefix / "drive_c" / "Mail B";
    fs::create_directories(p.a_folder);
    write_store(p.a_folder / "Inbox.dbx", {numbered_message(1), numbered_message(2)});
    touch(p.a_folder / "OUTBOX.DBX");
    // A folder whose name ends in .dbx: the listing must leave it out even though the name
    // matches.
    fs::create_directories(p.a_folder / "Old.dbx");
    touch(p.b_folder / "Sent.dbx");
    write_text(p.prefix / "user.reg",
               "WINE REGISTRY Version 2\n"
               "[Identities] 1\n\"Default User ID\"=\"{A}\"\n"
               "[Identities\\\\{B}] 1\n\"Username\"=\"Bob\"\n"
               "[Identities\\\\{B}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1\n"
               "\"Store Root\"=\"C:\\\\Mail B\"\n"
               "[Identities\\\\{A}] 1\n\"Username\"=\"Ann\"\n"
               "[Identities\\\\{A}\\\\Software\\\\Microsoft\\\\Outlook Express\\\\5.0] 1\n"
               "\"Store Root\"=str(2):\"%USERPROFILE%\\\\Mail A\"\n");
    // Canonicalised only after the files are written, because fs::canonical throws for paths that
    // do not exist, and the tree's paths are compared against these.
    p.a_folder = fs::canonical(p.a_folder);
    p.b_folder = fs::canonical(p.b_folder);
    return p;
}

// Turns the splash off so the frame can be used at once. Tests that do not look at discovery pass
// std::nullopt. A window that is never exposed only logs a warning, so the checks that follow
// report the real failure.
CMainFrame* make_frame(const std::optional<DiscoveryOptions>& discovery) {
    MainFrameOptions options;
    options.splash = false;
    options.discovery = discovery;
    auto* frame = new CMainFrame(options);
    frame->resize(1200, 800);
    frame->show();
    if (!QTest::qWaitForWindowExposed(frame))
        qWarning("window not exposed");
    return frame;
}

// Reads column 0 of direct children only; deeper levels are reached by the caller through child().
QStringList texts_below(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i)
        texts.append(item->child(i)->text(0));
    return texts;
}

// Same walk as texts_below, but asks the left tree view for the path each child stands for.
QStringList paths_below(QTreeWidgetItem* item) {
    QStringList paths;
    for (int i = 0; i < item->childCount(); ++i)
        paths.append(CQuillomarentLeftTreeView::item_path(item->child(i)));
    return paths;
}

} // namespace

// Each slot builds and deletes its own frame. cleanup runs after every slot and undoes the hooks
// and the help folder that a slot installs.
class ShellTest : public QObject {
    Q_OBJECT
  private slots:
    void discovered_stores_in_the_folder_list();
    void no_identities_leave_the_tree_empty();
    void help_opens_the_guide_beside_the_executable();
    void about_box_texts();
    void close_sequence_data();
    void close_sequence();
    void cleanup();
};

// Clears every hook, so a lambda that captured a finished slot's locals is never called by a later
// slot.
void ShellTest::cleanup() {
    set_show_message_hook(nullptr);
    set_open_url_hook(nullptr);
    set_about_dialog_hook(nullptr);
    set_help_folder(QString());
}

void ShellTest::discovered_stores_in_the_folder_list() {
    const Prefix p = make_prefix("shell-discovery");
    DiscoveryOptions options;
    options.roots = {p.prefix};
    // Supplies the user for expanding %USERPROFILE% in {A}'s store root, which is why {A}'s folder
    // lies under users/ann.
    options.user_name = "ann";
    CMainFrame* frame = make_frame(options);
    CVarnethTreeCtrl* tree = tree_view(*frame)->tree();

    // One top item, whose one child holds both identities.
    QCOMPARE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* outlook = tree->topLevelItem(0);
    QCOMPARE(outlook->text(0), QStringLiteral("Outlook Express"));
    QCOMPARE(texts_below(outlook), QStringList{QStringLiteral("Identities")});
    QTreeWidgetItem* identities = outlook->child(0);
    // {A} comes first, even though its registry section follows {B}'s.
    QCOMPARE(texts_below(identities), (QStringList{QStringLiteral("{A}"), QStringLiteral("{B}")}));
    // Store files show their names and stand for their full paths.
    QCOMPARE(texts_below(identities->child(0)),
             (QStringList{QStringLiteral("Inbox.dbx"), QStringLiteral("OUTBOX.DBX")}));
    // Only store files are listed: the upper-case OUTBOX.DBX counts and the Old.dbx folder does
    // not.
    QCOMPARE(paths_below(identities->child(0)),
             (QStringList{qpath(p.a_folder / "Inbox.dbx"), qpath(p.a_folder / "OUTBOX.DBX")}));
    // A store item's tooltip is its folder; the identity item's tooltip, checked below, is the
    // registry file it came from.
    QCOMPARE(identities->child(0)->child(0)->toolTip(0), qpath(p.a_folder));
    QCOMPARE(paths_below(identities->child(1)), QStringList{qpath(p.b_folder / "Sent.dbx")});
    QCOMPARE(identities->child(0)->toolTip(0), qpath(p.prefix / "user.reg"));
    // The default identity's Store Root is the local store that Save as DBX writes into.
    QVERIFY(frame->first_store_root().has_value());
    QCOMPARE(qpath(*frame->first_store_root()), qpath(p.a_folder));
    // Walks every row in display order; itemBelow returns null after the last row, which ends the
    // loop. The message names the row that is not expanded.
    for (QTreeWidgetItem* item = outlook; item; item = tree->itemBelow(item)) {
        QVERIFY(item->font(0).bold());
        if (item->childCount() > 0)
            QVERIFY2(item->isExpanded(), qPrintable(item->text(0)));
    }

    // A discovered store loads like an opened one.
    QTreeWidgetItem* inbox = identities->child(0)->child(0);
    // The load asks for a recovery mode, and this answers with the standard one. The hook is
    // cleared straight after the load so that no later dialog gets the canned answer.
    answer_mode_with(RECOVERY_MODE_STANDARD);
    // The spy is attached before the load starts, so a quick finish signal is not missed.
    QSignalSpy finished(frame, &CMainFrame::load_finished);
    frame->load_dbx_item(inbox);
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0, GUI_WORK_TIMEOUT_MS);
    set_recovery_mode_dialog_hook(nullptr);
    QCOMPARE(frame->current_dbx_path(), qpath(p.a_folder / "Inbox.dbx"));
    // The two messages written into Inbox.dbx by make_prefix.
    QCOMPARE(top_view(*frame)->model()->size(), std::size_t{2});

    // Opening it again adds a top-level item: only the top level counts as present.
    tree_view(*frame)->add_opened_paths({qpath(p.a_folder / "Inbox.dbx")});
    QCOMPARE(tree->topLevelItemCount(), 2);
    // make_frame gives the frame no parent, so each test deletes it itself.
    delete frame;
}

void ShellTest::no_identities_leave_the_tree_empty() {
    const fs::path prefix = fresh_dir("shell-no-identities");
    // An [Identities] key with no identity sections, plus a second root that does not exist;
    // together they must give an empty tree, not a failure.
    write_text(prefix / "user.reg", "WINE REGISTRY Version 2\n[Identities] 1\n\"x\"=\"y\"\n");
    DiscoveryOptions options;
    options.roots = {prefix, prefix / "missing"};
    CMainFrame* frame = make_frame(options);
    QCOMPARE(tree_view(*frame)->tree()->topLevelItemCount(), 0);
    delete frame;
}

void ShellTest::help_opens_the_guide_beside_the_executable() {
    CMainFrame* frame = make_frame(std::nullopt);
    QStringList shown;
    QStringList opened;
    // Records every text but answers OK only for an info box owned by the frame. Anything else
    // gets -1, so a wrong owner or style shows up as a mismatch.
    set_show_message_hook([&](QWidget* owner, const QString& text, unsigned style) {
        shown << text;
        return owner == frame && style == MSG_OK_INFO ? MSG_RESULT_OK : -1;
    });
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return true;
    });
    const fs::path folder = fresh_dir("shell-help");
    set_help_folder(qpath(folder));

    // The help folder is empty at this point, so the trigger shows exactly one message and opens
    // nothing.
    frame->command(ID_SOFTWARE_HELP)->trigger();
    QCOMPARE(shown, QStringList{QStringLiteral("Quillomarent DBX Recovery help file not found, "
                                               "please re-install the software. ")});
    QVERIFY(opened.isEmpty());

    touch(folder / "Quillomarent DBX Recovery.html");
    // Now that the guide exists, the trigger opens it as a local file URL and shows no second
    // message.
    frame->command(ID_SOFTWARE_HELP)->trigger();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(QUrl(opened[0]).toLocalFile(), qpath(folder / "Quillomarent DBX Recovery.html"));
    delete frame;

    // The build puts the guide beside the application, as the installation does.
    set_help_folder(QString());
    // Looked up relative to the test binary's own folder: two levels up, then src.
    const QString built = QCoreApplication::applicationDirPath() +
                          QStringLiteral("/../../src/Quillomarent DBX Recovery.html");
    QVERIFY2(QFileInfo(built).isFile(), qPrintable(built));
}

void ShellTest::about_box_texts() {
    CMainFrame* frame = make_frame(std::nullopt);
    bool seen = false;
    // The hook receives the dialog instead of it being run. The checks happen inside the hook, and
    // the dialog must then hide on Escape.
    set_about_dialog_hook([&](CAboutDlg& dialog) {
        seen = true;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Quillomarent DBX Recovery"));
        QCOMPARE(dialog.parentWidget(), frame);
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("aboutTitle"))->text(),
                 QStringLiteral("Quillomarent DBX Recovery v2.0"));
        QVERIFY(!dialog.findChild<QLabel*>(QStringLiteral("aboutNotice"))->text().isEmpty());
        // No addresses yet: no links.
        QVERIFY(dialog.findChildren<HyperlinkLabel*>().isEmpty());
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    });
    frame->command(ID_APP_ABOUT)->trigger();
    // Proves the hook ran, so the checks inside it were not silently skipped.
    QVERIFY(seen);
    delete frame;
}

// Columns: whether the frame starts minimised, the running count, the hook's answer, the texts
// expected to be shown, and whether close succeeds. The running row answers Yes and still stays
// open, because only the stop notice is shown.
void ShellTest::close_sequence_data() {
    QTest::addColumn<bool>("minimised");
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("closed");
    const QString stop = QStringLiteral("Please stop the running process to exit the application.");
    const QString really = QStringLiteral("Do you really want to exit?");
    QTest::newRow("yes") << false << 0 << int(MSG_RESULT_YES) << QStringList{really} << true;
    QTest::newRow("no") << false << 0 << int(MSG_RESULT_NO) << QStringList{really} << false;
    QTest::newRow("minimised, yes")
        << true << 0 << int(MSG_RESULT_YES) << QStringList{really} << true;
    QTest::newRow("running") << false << 1 << int(MSG_RESULT_YES) << QStringList{stop} << false;
}

void ShellTest::close_sequence() {
    QFETCH(bool, minimised);
    QFETCH(int, running);
    QFETCH(int, answer);
    QFETCH(QStringList, asked);
    QFETCH(bool, closed);
    CMainFrame* frame = make_frame(std::nullopt);
    const QString temp_folder = preview_temp_folder(*frame->temp_files());
    const QString placeholder = placeholder_page_path(*frame->temp_files());
    QVERIFY(QDir().mkpath(temp_folder + QStringLiteral("/sub")));
    // The file sits in a subfolder, so the temp folder can only disappear on close if it is
    // removed with its contents.
    touch(native_path(temp_folder + QStringLiteral("/sub/Tmp0001.mht")));
    QVERIFY(QFileInfo::exists(placeholder));
    if (minimised) {
        frame->showMinimized();
        // Minimising goes through the window system, so the state is polled until it takes effect.
        QTRY_VERIFY(frame->isMinimized());
    }
    frame->set_running_for_test(running);

    QStringList shown;
    bool maximised_when_asked = false;
    QStringList opened;
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return true;
    });
    // Records whether the frame was no longer minimised when asked, which shows it restores itself
    // before putting up the question.
    set_show_message_hook([&](QWidget* owner, const QString& text, unsigned) {
        shown << text;
        maximised_when_asked = !frame->isMinimized();
        return owner == frame ? answer : -1;
    });
    // QWidget::close returns whether the window accepted closing.
    QCOMPARE(frame->close(), closed);
    QCOMPARE(shown, asked);
    if (minimised)
        QVERIFY(maximised_when_asked);
    // The temp folder and the placeholder page are removed only when closing goes through.
    QCOMPARE(QFileInfo::exists(temp_folder), !closed);
    QCOMPARE(QFileInfo::exists(placeholder), !closed);
    QVERIFY(opened.isEmpty()); // the product has no web page to open
    // Resets the running count set above, so the frame is not still marked running when it is
    // deleted.
    frame->set_running_for_test(false);
    delete frame;
}

int main(int argc, char** argv) {
    return run_gui_test<ShellTest>(argc, argv);
}

#include "shell_test.moc"
