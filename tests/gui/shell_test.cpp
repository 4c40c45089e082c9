// The window's shell: discovered stores in the folder list.

#include "app/message_list_model.h"
#include "app/top_view.h"
#include "discovery/registry_fixtures.h"
#include "gui_store_fixtures.h"
#include "support/test_support.h"

#include <QFont>
#include <QTreeWidgetItem>

using namespace quill;
using namespace quill::test;

namespace {

namespace fs = std::filesystem;

// A Wine prefix whose default identity {A} is listed after {B}; {A}'s folder holds a real
// store, an upper-case .DBX, and a subfolder named like a store.
struct Prefix {
    fs::path prefix;
    fs::path a_folder;
    fs::path b_folder;
};

Prefix make_prefix(const std::string& name) {
    Prefix p;
    p.prefix = fresh_dir(name) / "prefix";
    p.a_folder = p.prefix / "drive_c" / "users" / "ann" / "Mail A";
    p.b_folder = p.prefix / "drive_c" / "Mail B";
    fs::create_directories(p.a_folder);
    write_store(p.a_folder / "Inbox.dbx", {numbered_message(1), numbered_message(2)});
    touch(p.a_folder / "OUTBOX.DBX");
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
    p.a_folder = fs::canonical(p.a_folder);
    p.b_folder = fs::canonical(p.b_folder);
    return p;
}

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

QStringList texts_below(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i)
        texts.append(item->child(i)->text(0));
    return texts;
}

} // namespace

class ShellTest : public QObject {
    Q_OBJECT
  private slots:
    void discovered_stores_in_the_folder_list();
    void no_identities_leave_the_tree_empty();
};

void ShellTest::discovered_stores_in_the_folder_list() {
    const Prefix p = make_prefix("shell-discovery");
    DiscoveryOptions options;
    options.roots = {p.prefix};
    options.user_name = "ann";
    CMainFrame* frame = make_frame(options);
    CVarnethTreeCtrl* tree = frame->tree_view->tree();

    QCOMPARE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* outlook = tree->topLevelItem(0);
    QCOMPARE(outlook->text(0), QStringLiteral("Outlook Express"));
    QCOMPARE(texts_below(outlook), QStringList{QStringLiteral("Identities")});
    QTreeWidgetItem* identities = outlook->child(0);
    QCOMPARE(texts_below(identities), (QStringList{QStringLiteral("{A}"), QStringLiteral("{B}")}));
    QCOMPARE(texts_below(identities->child(0)),
             (QStringList{qpath(p.a_folder / "Inbox.dbx"), qpath(p.a_folder / "OUTBOX.DBX")}));
    QCOMPARE(texts_below(identities->child(1)), QStringList{qpath(p.b_folder / "Sent.dbx")});
    QCOMPARE(identities->child(0)->toolTip(0), qpath(p.prefix / "user.reg"));
    for (QTreeWidgetItem* item = outlook; item; item = tree->itemBelow(item)) {
        QVERIFY(item->font(0).bold());
        if (item->childCount() > 0)
            QVERIFY2(item->isExpanded(), qPrintable(item->text(0)));
    }

    // A discovered store loads like an opened one.
    QTreeWidgetItem* inbox = identities->child(0)->child(0);
    answer_mode_with(RECOVERY_MODE_STANDARD);
    QSignalSpy finished(frame, &CMainFrame::load_finished);
    frame->send_message(WM_LOAD_DBX_ITEM, reinterpret_cast<std::uintptr_t>(inbox));
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0, 60000);
    set_recovery_mode_dialog_hook(nullptr);
    QCOMPARE(frame->current_dbx_path, qpath(p.a_folder / "Inbox.dbx"));
    QCOMPARE(frame->top_view->model()->size(), std::size_t{2});

    // Opening it again adds a top-level item: only the top level counts as present.
    frame->tree_view->add_opened_paths({qpath(p.a_folder / "Inbox.dbx")});
    QCOMPARE(tree->topLevelItemCount(), 2);
    delete frame;
}

void ShellTest::no_identities_leave_the_tree_empty() {
    const fs::path prefix = fresh_dir("shell-no-identities");
    write_text(prefix / "user.reg", "WINE REGISTRY Version 2\n[Identities] 1\n\"x\"=\"y\"\n");
    DiscoveryOptions options;
    options.roots = {prefix, prefix / "missing"};
    CMainFrame* frame = make_frame(options);
    QCOMPARE(frame->tree_view->tree()->topLevelItemCount(), 0);
    delete frame;
}

int main(int argc, char** argv) {
    return run_gui_test<ShellTest>(argc, argv);
}

#include "shell_test.moc"
