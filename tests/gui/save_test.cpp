// The save command: its checks and messages in order, the saving options and the destination
// choosers, the MSG, RTF and PST outputs through the object library, EML files identical to what
// the writer makes in each mode, and Cancel during a save.

#include "app/message_list_model.h"
#include "app/save_workflow.h"
#include "app/top_view.h"
#include "app/user_settings.h"
#include "export/dbx_export.h"
#include "export/eml_writer.h"
#include "export/fake_store_file.h"
#include "export/mbox_writer.h"
#include "export/row_source.h"
#include "export/store_namespace.h"
#include "export/ui/save_options_dialog.h"
#include "gui_store_fixtures.h"
#include "recovery/ui/progress_dialog.h"
#include "support/test_support.h"
#include "widgets/show_message.h"

#include <QGroupBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <map>

using namespace quill;
using namespace quill::test;

namespace {

// Longest wait for a save's finished signal and for the running flag to clear after a load; it
// reuses the shared GUI work bound, so both kinds of wait have the same limit.
constexpr int SAVE_TIMEOUT_MS = GUI_WORK_TIMEOUT_MS;

// One call seen by the show-message hook: the text and the style flags it was shown with. Tests
// check both, in order, to tell an information box from a warning, an error or a yes/no question.
struct ShownMessage {
    QString text;
    unsigned style;
};

// Name → bytes of every file in the folder (folders in it left out).
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
    // Keys are bare file names, so maps built from two different folders compare equal when the
    // names and bytes match.
    std::map<std::string, std::string> files;
    // A folder that was never made gives an empty map rather than an error, so a test can still
    // compare it.
    if (!std::filesystem::exists(folder))
        return files;
    // Only the top level is read; subfolders and their contents are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::vector<std::uint8_t> bytes = read_file(entry.path());
        // The bytes are copied into a std::string so that map equality compares whole file
        // contents.
        files[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

} // namespace

// Test slots run in declaration order. Each one starts from init(), which resets the hooks and the
// recorded state, and ends in cleanup(), which deletes the window the test made.
class SaveTest : public QObject {
    Q_OBJECT

  private slots:
    // Builds the shared store once; every test that loads m_store reads this same file.
    void initTestCase();
    // Puts hooks in place so that no modal box or dialog ever blocks, and every box is recorded
    // instead.
    void init();
    // Deletes the test's window and removes every hook this class set.
    void cleanup();

    void checks_in_order();
    void options_dialog_texts_and_cancel();
    void folder_chooser_cancelled_keeps_the_dialog();
    void dbx_folder_dialog_without_folders();
    void dbx_folder_dialog_lists_the_store();
    void save_as_dbx_end_to_end();
    void library_formats_through_the_object_library_data();
    void library_formats_through_the_object_library();
    void library_export_messages();
    void eml_as_the_writer_makes_it_data();
    void eml_as_the_writer_makes_it();
    void mbox_as_the_writer_makes_it();
    void cancel_during_a_save();
    void save_waits_for_the_end_of_a_load();
    void window_goes_while_the_worker_ends();
    void output_folder_and_completion_text();
    void end_message_tells_rows_not_saved();
    void failed_save_is_reported_as_an_error();
    void last_format_and_folder_are_offered_again();

  private:
    // Stores the new window in m_frame so that cleanup() deletes it even when a QVERIFY returns
    // early.
    CMainFrame* make_frame();
    // Sets the options hook to choose `format` and `destination` (through the folder chooser).
    void choose(int format, const QString& destination);
    // True only when finished was emitted within the bound and the window no longer reports a
    // running worker.
    bool wait_for_end(QSignalSpy& spy);

    // Fresh folder for this run; it holds Inbox.dbx and, once cancel_during_a_save has run,
    // Big.dbx.
    std::filesystem::path m_dir;
    // Texts written into the shared store, in row order; save_waits_for_the_end_of_a_load compares
    // the Advanced-mode row count with its size.
    std::vector<std::string> m_texts;
    // Path of the shared store, in the form load_store and the folder tree take.
    QString m_store;
    CMainFrame* m_frame = nullptr;
    // Every box shown through the hook during the current test, in the order shown.
    std::vector<ShownMessage> m_messages;
    // How many times the saving options dialog was reached; tests that expect the command to stop
    // earlier check that it is zero.
    int m_options_calls = 0;
    // What the hook answers to every box; cancel tests set it to yes so that the stop question is
    // confirmed.
    int m_message_answer = MSG_RESULT_OK;
};

void SaveTest::initTestCase() {
    m_dir = fresh_dir("save");
    // Two special messages first, one HTML with inline image parts and one plain without a To
    // header, so the writers meet both shapes in the first rows.
    m_texts = {html_message_with_parts(INLINE_IMAGE_HTML), plain_message_without_to()};
    // Indexes 2 to 7 add six numbered messages, which makes eight texts in all.
    for (int i = 2; i < 8; ++i)
        m_texts.push_back(numbered_message(i));
    // Deleted messages appear in Advanced mode only.
    m_store = write_store(m_dir / "Inbox.dbx", m_texts, {false, false, false, true, false, true});
}

// Runs before every slot, so the state one test leaves behind cannot reach the next.
void SaveTest::init() {
    // Every test starts as a first run: nothing remembered of an earlier save.
    user_settings().clear();
    m_messages.clear();
    m_options_calls = 0;
    // Most boxes in these tests have only an OK button; yes is set only where a question must be
    // confirmed.
    m_message_answer = MSG_RESULT_OK;
    // Records the box and returns the preset answer without showing anything, so the event loop is
    // never held by a modal box.
    set_show_message_hook([this](QWidget*, const QString& text, unsigned style) {
        m_messages.push_back({text, style});
        return m_message_answer;
    });
    // Default: count the call and cancel. A test that reaches the options dialog without calling
    // choose() therefore saves nothing.
    set_save_options_dialog_hook([this](CQuillomarentSaveEmailsFilesDlg&) {
        ++m_options_calls;
        return int(QDialog::Rejected);
    });
    // The default chooser gives an empty path; the folder chooser test shows that the options
    // dialog refuses an empty path.
    set_destination_chooser_hook([](QWidget*) { return QString(); });
    // Cleared so that a DBX folder hook set by an earlier test cannot run in this one.
    set_dbx_folder_dialog_hook(nullptr);
}

void SaveTest::cleanup() {
    // The window is deleted while the hooks are still set, so any box shown as it closes still
    // goes to the recording hook.
    delete m_frame;
    m_frame = nullptr;
    set_show_message_hook(nullptr);
    set_save_options_dialog_hook(nullptr);
    set_destination_chooser_hook(nullptr);
    set_dbx_folder_dialog_hook(nullptr);
}

CMainFrame* SaveTest::make_frame() {
    // The window is large enough for the tree, list and dialogs to lay out the way a user would
    // see them.
    m_frame = test::make_test_frame(QSize(1200, 900));
    return m_frame;
}

// Sets both hooks so that triggering the save command picks `format` and `destination` without any
// input, and tests can trigger it more than once with the same choice.
void SaveTest::choose(int format, const QString& destination) {
    // The destination is captured by value because the hook runs after choose() has returned.
    set_destination_chooser_hook([destination](QWidget*) { return destination; });
    set_save_options_dialog_hook([this, format](CQuillomarentSaveEmailsFilesDlg& dialog) {
        ++m_options_calls;
        // Checking the radio directly stands in for the user's click before OK is pressed.
        dialog.radio(format)->setChecked(true);
        // on_ok runs the dialog's own checks, and they reach the destination chooser; the hook
        // then returns whatever result those checks left, so a refused path cancels the save.
        dialog.on_ok();
        return dialog.result();
    });
}

bool SaveTest::wait_for_end(QSignalSpy& spy) {
    // The running flag is checked only after the wait succeeds, because && stops at the first
    // false value.
    return QTest::qWaitFor([&] { return spy.count() > 0; }, SAVE_TIMEOUT_MS) &&
           !m_frame->is_running();
}

// Each trigger fails exactly one precondition, in the order the command checks them, and none of
// them reaches the saving options.
void SaveTest::checks_in_order() {
    make_frame();
    // Triggering this action runs the same handler a user's menu click would.
    QAction* save = m_frame->command(ID_SAVE_DBX_FILES);

    // No file selected in the folder list.
    save->trigger();
    // A file selected, but nothing listed.
    tree_view(*m_frame)->add_opened_paths({m_store});
    // Selects the store just added, so the second trigger passes the first check and stops at the
    // empty list.
    tree_view(*m_frame)->tree()->setCurrentItem(tree_view(*m_frame)->tree()->topLevelItem(0));
    save->trigger();
    // Rows listed, none checked.
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    // Rows now exist but none is checked, so only the third check can stop the command.
    top_view(*m_frame)->set_all_checked(false);
    save->trigger();

    // Exactly one box per trigger, in trigger order, proves that each check stops the command
    // before it goes on.
    QCOMPARE(m_messages.size(), std::size_t(3));
    QCOMPARE(m_messages[0].text, QStringLiteral("Please select .dbx file(s) to save."));
    QCOMPARE(m_messages[1].text, QStringLiteral("No email item is present in the list to "
                                                "save,Please select dbx file from the tree."));
    QCOMPARE(m_messages[2].text, QStringLiteral("Please select email items to save."));
    for (const ShownMessage& message : m_messages)
        QCOMPARE(message.style, unsigned(MSG_OK_INFO));
    QCOMPARE(m_options_calls, 0);
    QCOMPARE(m_frame->is_running(), 0);
}

// Inspects the saving options dialog from inside its hook, then cancels it, and checks that
// cancelling starts nothing.
void SaveTest::options_dialog_texts_and_cancel() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path destination = fresh_dir("save_cancelled");
    set_destination_chooser_hook([&](QWidget*) { return qpath(destination); });
    set_save_options_dialog_hook([this](CQuillomarentSaveEmailsFilesDlg& dialog) {
        ++m_options_calls;
        // The checks run in an immediately called void lambda because QCOMPARE and QVERIFY return
        // from the enclosing function on failure, and the hook itself must return an int.
        [&] {
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Saving Options for Emails"));
            QCOMPARE(dialog.findChild<QGroupBox*>()->title(),
                     QStringLiteral("Select Saving Type:"));
            // Format number, control id and exact label for each radio; the ids are compared with
            // each radio's controlId property.
            const struct {
                int format;
                int id;
                const char* text;
            } buttons[] = {
                {1, 1016, "Save as EML (Select this option to save emails as EML file(s)"},
                {2, 1018, "Save as DBX (Select this option to save emails as DBX file(s)"},
                {3, 1042, "Save as MSG (Select this option to save emails as MSG file(s)"},
                {4, 1043, "Save as RTF (Select this option to save emails as RTF file(s)"},
                {5, 1038, "Save as PST (Select this option save emails as PST file(s)"},
                {6, 1044, "Save as MBOX (one mailbox file for Thunderbird and other mail clients)"},
            };
            for (const auto& button : buttons) {
                QRadioButton* radio = dialog.radio(button.format);
                QVERIFY(radio);
                QCOMPARE(radio->text(), QString::fromLatin1(button.text));
                QCOMPARE(radio->property("controlId").toInt(), button.id);
                // init() cleared the settings, so a first run has only the EML radio checked.
                QCOMPARE(radio->isChecked(), button.format == OUTPUT_FORMAT_EML);
            }
            // One click checks one button and clears the others.
            QTest::mouseClick(dialog.radio(OUTPUT_FORMAT_PST), Qt::LeftButton);
            QCOMPARE(dialog.checked_format(), int(OUTPUT_FORMAT_PST));
            QVERIFY(!dialog.radio(OUTPUT_FORMAT_EML)->isChecked());
            QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("helpButton")));
        }();
        // Rejecting is the user's Cancel in the options dialog.
        return int(QDialog::Rejected);
    });
    // Records every message the window handles, so the test can confirm that no progress ever
    // started.
    QSignalSpy progress(m_frame, &CMainFrame::message_handled);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(m_options_calls, 1);
    QVERIFY(m_messages.empty());
    // on_ok is never called, so the chooser is never asked and nothing may appear in the
    // destination.
    QVERIFY(std::filesystem::is_empty(destination));
    QVERIFY(!progress_dialog(*m_frame)->isVisible());
    // A WM_PROGRESS_START among the handled messages would mean a save had begun despite the
    // cancel.
    for (const QList<QVariant>& handled : progress)
        QVERIFY(handled.at(0).toInt() != WM_PROGRESS_START);
    QCOMPARE(m_frame->is_running(), 0);
    // The list stays enabled, so cancelling leaves no busy state behind.
    QVERIFY(top_view(*m_frame)->list()->isEnabled());
}

// Three unusable answers from the folder chooser (empty, missing and blank) must each leave the
// options dialog open with a prompt, without creating anything.
void SaveTest::folder_chooser_cancelled_keeps_the_dialog() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path missing = m_dir / "no-such-folder";
    QStringList answers = {QString(), qpath(missing), QStringLiteral("   ")};
    int owned_by_dialog = 0;
    // Counts the calls whose owner is the options dialog, which shows that the chooser is opened
    // on top of that dialog.
    set_destination_chooser_hook([&](QWidget* owner) {
        owned_by_dialog += qobject_cast<CQuillomarentSaveEmailsFilesDlg*>(owner) != nullptr;
        // Each call uses up the next answer; the list being empty at the end proves that exactly
        // three calls were made.
        return answers.takeFirst();
    });
    set_save_options_dialog_hook([this](CQuillomarentSaveEmailsFilesDlg& dialog) {
        ++m_options_calls;
        dialog.radio(OUTPUT_FORMAT_RTF)->setChecked(true);
        // One OK press per prepared answer.
        for (int i = 0; i < 3; ++i) {
            dialog.on_ok();
            // Still open, with the same format checked.
            if (dialog.result() == QDialog::Accepted ||
                dialog.checked_format() != OUTPUT_FORMAT_RTF)
                return int(QDialog::Accepted);
        }
        // After three refusals the user cancels; an earlier Accepted would have let a save start
        // and broken the checks below.
        return int(QDialog::Rejected);
    });
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(m_options_calls, 1);
    QVERIFY(answers.isEmpty());
    QCOMPARE(owned_by_dialog, 3);
    QCOMPARE(m_messages.size(), std::size_t(3));
    for (const ShownMessage& message : m_messages) {
        QCOMPARE(message.text, QStringLiteral("Please select path to save the selected emails."));
        QCOMPARE(message.style, unsigned(MSG_OK_INFO));
    }
    // A missing folder that is refused is not created as a side effect.
    QVERIFY(!std::filesystem::exists(missing));
    QCOMPARE(m_frame->is_running(), 0);
}

// A store whose folder file cannot be read: the DBX folder dialog opens empty with an error, OK
// with nothing chosen is refused, and the file is left untouched.
void SaveTest::dbx_folder_dialog_without_folders() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    // A store whose folder list does not read back: no folders, and the dialog says why.
    const std::filesystem::path store = fresh_dir("save_dbx_damaged_store");
    // 100 bytes that do not read back as a folder list; the last check compares the file with
    // these same bytes.
    write_file(store / "Folders.dbx", std::vector<std::uint8_t>(100, 0x5A));
    // Points the DBX destination at this test folder instead of the user's store.
    m_frame->set_first_store_root(store);
    int folder_dialogs = 0;
    QString store_error;
    // Saves the dialog's error text so it can be checked after the command returns.
    set_dbx_folder_dialog_hook([&](CVarnethDlgSaveEmailsAsDBX& dialog) {
        ++folder_dialogs;
        store_error = dialog.store_error();
        // An unexpected title or a non-empty tree returns Accepted instead of taking the cancel
        // path below.
        if (dialog.windowTitle() != QStringLiteral("Select Folder to save emails") ||
            dialog.tree()->topLevelItemCount() != 0)
            return int(QDialog::Accepted);
        dialog.on_ok(); // nothing selected: the dialog says so and stays open
        if (dialog.result() == QDialog::Accepted)
            return int(QDialog::Accepted);
        // The user then cancels the folder dialog.
        return int(QDialog::Rejected);
    });
    bool accepted_anyway = false;
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg& dialog) {
        ++m_options_calls;
        dialog.radio(OUTPUT_FORMAT_DBX)->setChecked(true);
        dialog.on_ok();
        // The folder dialog was cancelled: back in the options dialog, no folder chosen.
        accepted_anyway = dialog.result() == QDialog::Accepted || dialog.target_folder_id() != 0 ||
                          dialog.checked_format() != OUTPUT_FORMAT_DBX;
        // Rejecting ends the command, so the DBX path saves nothing here.
        return int(QDialog::Rejected);
    });
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(folder_dialogs, 1);
    QVERIFY(!accepted_anyway);
    // The error names the file that failed to read; it is printed on failure to make the cause
    // visible.
    QVERIFY2(store_error.contains(QStringLiteral("Folders.dbx")), qPrintable(store_error));
    // The single box comes from the refused OK in the folder dialog.
    QCOMPARE(m_messages.size(), std::size_t(1));
    QCOMPARE(m_messages[0].text, QStringLiteral("Please select folder to save the emails."));
    QCOMPARE(m_frame->is_running(), 0);
    // Opening the store for the dialog leaves the damaged file byte for byte as it was.
    QCOMPARE(read_file(store / "Folders.dbx"), std::vector<std::uint8_t>(100, 0x5A));
}

// Builds a store with nested folders, then checks the DBX folder dialog's tree order and
// indentation, how branches open and close as the choice moves, and which folder id it returns.
void SaveTest::dbx_folder_dialog_lists_the_store() {
    // A store with folders nested several levels deep.
    const std::filesystem::path store = fresh_dir("save_dbx_nested") / "Store";
    std::map<std::string, std::uint32_t> ids;
    {
        // The braces end ns before the window opens the same store folder.
        StoreNamespace ns(store);
        QVERIFY(ns.initialize());
        // initialize() creates the standard folders, so these lookups are dereferenced without a
        // check.
        const std::uint32_t inbox = *ns.find_path("Local Folders/Inbox");
        const std::uint32_t drafts = *ns.find_path("Local Folders/Drafts");
        // Ids are kept by name so the dialog hook can find the matching tree items.
        ids["Projects"] = *ns.create_folder(inbox, "Projects");
        ids["2009"] = *ns.create_folder(ids["Projects"], "2009");
        ids["March"] = *ns.create_folder(ids["2009"], "March");
        ids["Letters"] = *ns.create_folder(drafts, "Letters");
        ids["Inbox"] = inbox;
        ids["Drafts"] = drafts;
    }
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    m_frame->set_first_store_root(store);
    QStringList shown;
    bool branches_right = false;
    std::uint32_t chosen = 0;
    set_dbx_folder_dialog_hook([&](CVarnethDlgSaveEmailsAsDBX& dialog) {
        // Depth-first walk that writes two spaces per level before each name, so one list holds
        // both order and nesting: March, at depth 4, becomes eight spaces followed by "March".
        std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
            for (int i = 0; i < item->childCount(); ++i) {
                shown << QString(2 * depth, QLatin1Char(' ')) + item->child(i)->text(0);
                walk(item->child(i), depth + 1);
            }
        };
        // Starting at the invisible root puts the top-level items at depth 0.
        walk(dialog.tree()->invisibleRootItem(), 0);
        // Choosing a deep folder opens its branch; choosing one in another branch closes it.
        QTreeWidgetItem* march = dialog.item_of(ids["March"]);
        QTreeWidgetItem* letters = dialog.item_of(ids["Letters"]);
        // If either folder is missing, the hook cancels; chosen stays 0 and the final comparison
        // fails.
        if (!march || !letters)
            return int(QDialog::Rejected);
        // Choosing March must expand every ancestor on its path: Projects, and above it Inbox.
        dialog.tree()->setCurrentItem(march);
        const bool deep_open = dialog.item_of(ids["Projects"])->isExpanded() &&
                               dialog.item_of(ids["Inbox"])->isExpanded();
        // Choosing Drafts, which is in the other branch, must expand Drafts and collapse Inbox.
        dialog.tree()->setCurrentItem(letters->parent());
        branches_right = deep_open && dialog.item_of(ids["Drafts"])->isExpanded() &&
                         !dialog.item_of(ids["Inbox"])->isExpanded();
        dialog.tree()->setCurrentItem(letters);
        dialog.on_ok();
        // folder_id is read after on_ok, so it is the id the dialog accepted.
        chosen = dialog.folder_id();
        return dialog.result();
    });
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg& dialog) {
        dialog.radio(OUTPUT_FORMAT_DBX)->setChecked(true);
        dialog.on_ok();
        return int(QDialog::Rejected); // the folder is chosen; nothing is saved here
    });
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    // The standard folders in a fixed order, each with the folders created under it.
    const QStringList expected = {
        QStringLiteral("Local Folders"), QStringLiteral("  Inbox"),
        QStringLiteral("    Projects"),  QStringLiteral("      2009"),
        QStringLiteral("        March"), QStringLiteral("  Outbox"),
        QStringLiteral("  Sent Items"),  QStringLiteral("  Deleted Items"),
        QStringLiteral("  Drafts"),      QStringLiteral("    Letters")};
    QCOMPARE(shown, expected);
    QVERIFY(branches_right);
    QCOMPARE(chosen, ids["Letters"]);
    QVERIFY(m_messages.empty());
}

// Saves the checked rows into a new store as DBX and reads the saved file back to compare its
// texts with the loaded rows.
void SaveTest::save_as_dbx_end_to_end() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    MessageListModel& model = *top_view(*m_frame)->model();
    // Unchecking row 1 shows that only checked rows are written.
    model.setData(model.index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
    // A new user: no store yet in the local store folder.
    const std::filesystem::path store = fresh_dir("save_dbx_end_to_end") / "Store";
    m_frame->set_first_store_root(store);
    set_dbx_folder_dialog_hook([&](CVarnethDlgSaveEmailsAsDBX& dialog) {
        // The dialog's own namespace has created the standard folders for this new store; without
        // Inbox the hook cancels.
        const auto inbox = dialog.store_namespace()->find_path("Local Folders/Inbox");
        if (!inbox)
            return int(QDialog::Rejected);
        dialog.tree()->setCurrentItem(dialog.item_of(*inbox));
        dialog.on_ok();
        return dialog.result();
    });
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg& dialog) {
        dialog.radio(OUTPUT_FORMAT_DBX)->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
    // finished carries a bool that is true when the save succeeded.
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    QSignalSpy handled(m_frame, &CMainFrame::message_handled);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    QCOMPARE(ended.front().at(0).toBool(), true);
    QCOMPARE(m_messages.size(), std::size_t(1));
    // The completion names the store's folder that holds the messages, and the store folder.
    QCOMPARE(m_messages[0].text,
             dbx_completion_message(qpath(store), QStringLiteral("Local Folders/Inbox/") +
                                                      qpath(native_path(m_store))));
    QCOMPARE(m_messages[0].style, unsigned{MSG_OK_INFO});
    // The first handled message starts the progress and the last one ends it.
    QCOMPARE(handled.front().at(0).toInt(), WM_PROGRESS_START);
    QCOMPARE(handled.back().at(0).toInt(), WM_PROGRESS_END);
    QVERIFY(top_view(*m_frame)->list()->isEnabled());

    // The subfolder, named by the file's path, holds every checked row's text in row order.
    StoreNamespace ns(store);
    QVERIFY(ns.initialize());
    // The subfolder is the store path placed under Inbox: a store at /t/Inbox.dbx gives "Local
    // Folders/Inbox//t/Inbox.dbx", with the double slash seen in
    // output_folder_and_completion_text.
    const auto folder = ns.find_path("Local Folders/Inbox/" + native_path(m_store).string());
    QVERIFY(folder);
    DbxFilePtr saved(
        dbx_open(store / ns.find(*folder)->file_name, 0, nullptr, dbx_console{nullptr, nullptr}));
    QVERIFY(saved);
    std::vector<std::string> expected;
    // Expected texts are read from the loaded store by each checked row's item_data, in row order.
    for (std::size_t row = 0; row < model.size(); ++row)
        if (model.is_checked(row))
            expected.push_back(*dbx_message_text(
                static_cast<std::uint32_t>(model.row(row).item_data), m_frame->current_store()));
    // Equal counts and equal texts at every index show that the rows were saved complete and in
    // the same order.
    QCOMPARE(saved->info_count, std::uint32_t(expected.size()));
    for (std::uint32_t i = 0; i < saved->info_count; ++i)
        QVERIFY(*dbx_message_text(i, saved.get()) == expected[i]);
}

// Each row gives the subfolder the save must create and one file name that must appear in it; the
// names are compared exactly as written.
void SaveTest::library_formats_through_the_object_library_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("first_file");
    QTest::newRow("msg") << int(OUTPUT_FORMAT_MSG) << QStringLiteral("Recoverd_As_MSG")
                         << QStringLiteral("Recoverd_MSG_ 00001.msg");
    QTest::newRow("rtf") << int(OUTPUT_FORMAT_RTF) << QStringLiteral("Recoverd_As_RTF")
                         << QStringLiteral("Recoverd_RTF_00001.rtf");
    QTest::newRow("pst") << int(OUTPUT_FORMAT_PST) << QStringLiteral("Recoverd_As_PST")
                         << QStringLiteral("INBOX.PST");
}

// A save through the built-in writers for MSG, RTF and PST, then a second save with fake writers
// whose store creation fails.
void SaveTest::library_formats_through_the_object_library() {
    QFETCH(int, format);
    QFETCH(QString, folder);
    QFETCH(QString, first_file);
    make_frame();
    // The writers of the build: no other program is needed.
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path destination = fresh_dir("save_library");
    choose(format, qpath(destination));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    QSignalSpy handled(m_frame, &CMainFrame::message_handled);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    QCOMPARE(ended.front().at(0).toBool(), true);
    // The output path ends in a separator, the form the completion text takes.
    const QString output = qpath(destination) + QLatin1Char('/') + folder + QLatin1Char('/');
    QCOMPARE(m_messages.size(), std::size_t(1));
    QCOMPARE(m_messages[0].text, save_completion_message(output));
    QVERIFY(folder_files(native_path(output)).count(first_file.toStdString()) == 1);
    QCOMPARE(handled.back().at(0).toInt(), WM_PROGRESS_END);
    QVERIFY(!progress_dialog(*m_frame)->isVisible());
    QVERIFY(top_view(*m_frame)->list()->isEnabled());

    // An output that cannot be made says why instead of staying silent.
    ended.clear();
    m_messages.clear();
    test::FakeWriters fakes;
    fakes.fail_store_creation = 1;
    // Replaces the workflow's writers for the saves that follow, with store creation set to fail.
    SaveWorkflow::of(*m_frame).set_library_writers(fakes.writers());
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    // finished reports false, and the user sees an error box rather than nothing.
    QCOMPARE(ended.front().at(0).toBool(), false);
    QCOMPARE(m_messages.size(), std::size_t(1));
    QVERIFY2(m_messages[0].text.startsWith(QStringLiteral("The emails could not be saved: cannot "
                                                          "create")),
             qPrintable(m_messages[0].text));
    QCOMPARE(m_messages[0].style, unsigned{MSG_OK_ERROR});
    QVERIFY(!m_messages[0].text.contains(QStringLiteral("MS Outlook")));
}

// Checks the end-of-save report for the library formats directly, without a window.
void SaveTest::library_export_messages() {
    const QString folder = QStringLiteral("/d/Recoverd_As_PST/");
    const QString completion = save_completion_message(folder);
    const QString location = save_location_text(folder);
    ExportResult all;
    // When every requested row is written, the report is the completion text alone, with the
    // information style.
    all.requested = all.written = 2;
    SaveReport report = save_end_report(completion, location, all);
    QCOMPARE(report.text, completion);
    QCOMPARE(report.style, unsigned{MSG_OK_INFO});
    ExportResult some = all;
    some.written = 1;
    // Row 1 failed with a reason that contains angle brackets; the report escapes them as &lt; and
    // &gt;.
    some.add_problem(1, RowOutcome::Failed, "a <reason>");
    report = save_end_report(completion, location, some);
    // Summary sentence, then the location, then a tally of written and failed rows.
    QCOMPARE(report.text,
             QStringLiteral("1 of 2 emails could not be saved: a &lt;reason&gt;.<br>Saved emails "
                            "are in:<br><a href='/d/Recoverd_As_PST/'>/d/Recoverd_As_PST/</a><br>"
                            "wrote 1 of 2 messages; 1 failed: a &lt;reason&gt;"));
    QCOMPARE(report.style, unsigned{MSG_OK_WARNING});
    ExportResult none;
    // A save that did not complete reports only its error, with a closing period added, and takes
    // the error style.
    none.completed = false;
    none.requested = 2;
    none.error = "cannot create the store: No space left on device";
    report = save_end_report(completion, location, none);
    QCOMPARE(report.text, QStringLiteral("The emails could not be saved: cannot create the store: "
                                         "No space left on device."));
    QCOMPARE(report.style, unsigned{MSG_OK_ERROR});
}

// EML output is checked in each of the three recovery modes.
void SaveTest::eml_as_the_writer_makes_it_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("standard") << int(RECOVERY_MODE_STANDARD);
    QTest::newRow("advanced") << int(RECOVERY_MODE_ADVANCED);
    QTest::newRow("raw") << int(RECOVERY_MODE_RAW);
}

// In each mode, the GUI save of the checked rows must produce the same files, byte for byte, as
// calling the EML writer directly, and a second save must add new files.
void SaveTest::eml_as_the_writer_makes_it() {
    QFETCH(int, mode);
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, mode));
    MessageListModel& model = *top_view(*m_frame)->model();
    // At least three rows keeps row 1 and the last row distinct, with one checked row left between
    // them.
    QVERIFY(model.size() >= 3);
    // Rows 1 and the last unchecked.
    for (const std::size_t row : {std::size_t(1), model.size() - 1})
        model.setData(model.index(int(row), 0), Qt::Unchecked, Qt::CheckStateRole);
    QVERIFY(!model.is_checked(1));

    // The destination is given without a closing separator.
    const std::filesystem::path destination = fresh_dir("save_eml");
    // qpath of a fresh folder has no trailing separator, and the save adds "/Recoverd_As_EML/".
    choose(OUTPUT_FORMAT_EML, qpath(destination));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    QSignalSpy handled(m_frame, &CMainFrame::message_handled);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    QCOMPARE(ended.front().at(0).toBool(), true);

    const QString output = qpath(destination) + QStringLiteral("/Recoverd_As_EML/");
    QCOMPARE(m_messages.size(), std::size_t(1));
    QCOMPARE(m_messages[0].text,
             QStringLiteral("Email(s) saving process has been completed.Saved Email(s) location "
                            "is:<br><a href='") +
                 output + QStringLiteral("'>") + output + QStringLiteral("</a>"));
    QCOMPARE(m_messages[0].style, unsigned(MSG_OK_INFO));
    QCOMPARE(handled.front().at(0).toInt(), WM_PROGRESS_START);
    QCOMPARE(handled.back().at(0).toInt(), WM_PROGRESS_END);
    QVERIFY(!progress_dialog(*m_frame)->isVisible());
    QVERIFY(top_view(*m_frame)->list()->isEnabled());
    // The save command is enabled again once the save has ended.
    QVERIFY(m_frame->command(ID_SAVE_DBX_FILES)->isEnabled());

    // The same rows through the writer directly.
    std::vector<message_row> rows;
    for (std::size_t row = 0; row < model.size(); ++row)
        rows.push_back(model.row(row));
    const VectorRowSource source(rows);
    const std::filesystem::path expected_folder = fresh_dir("save_eml_expected");
    std::atomic<bool> running{true};
    // The flag stays true, so the direct writer never sees a stop.
    ExportState state{running, m_frame->current_store(), mode, nullptr};
    QCOMPARE(export_eml(state, source, expected_folder, native_path(m_store), rows.size()).written,
             model.size() - 2);
    const auto saved = folder_files(native_path(output));
    const auto expected = folder_files(expected_folder);
    QCOMPARE(saved.size(), model.size() - 2);
    // Identical names and bytes show the GUI save adds or changes nothing beyond the writer.
    QVERIFY(saved == expected);
    // Numbers follow row positions rather than a count of written files: row 0 gives 00001, and
    // unchecked row 1 leaves no 00002.
    QVERIFY(saved.count("Recoverd_EML_00001.eml") == 1 &&
            saved.count("Recoverd_EML_00002.eml") == 0);

    // A second save into the same place adds files under new numbers.
    ended.clear();
    m_messages.clear();
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    const auto twice = folder_files(native_path(output));
    // Twice as many files, with every file from the first save unchanged, so nothing was
    // overwritten.
    QCOMPARE(twice.size(), 2 * saved.size());
    for (const auto& [name, bytes] : saved)
        QVERIFY(twice.at(name) == bytes);
}

// MBOX in raw mode: one file, identical to what the writer makes from the same rows.
void SaveTest::mbox_as_the_writer_makes_it() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_RAW));
    MessageListModel& model = *top_view(*m_frame)->model();
    QVERIFY(model.size() >= 3);
    model.setData(model.index(1, 0), Qt::Unchecked, Qt::CheckStateRole);

    const std::filesystem::path destination = fresh_dir("save_mbox");
    choose(OUTPUT_FORMAT_MBOX, qpath(destination));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    QCOMPARE(ended.front().at(0).toBool(), true);
    const QString output = qpath(destination) + QStringLiteral("/Recoverd_As_MBOX/");
    QCOMPARE(m_messages.size(), std::size_t(1));
    // Only the link to the output folder is checked in the text.
    QVERIFY(
        m_messages[0].text.contains(QStringLiteral("<a href='") + output + QStringLiteral("'>")));

    // One file, as the writer makes it from the same rows.
    std::vector<message_row> rows;
    for (std::size_t row = 0; row < model.size(); ++row)
        rows.push_back(model.row(row));
    const VectorRowSource source(rows);
    const std::filesystem::path expected_folder = fresh_dir("save_mbox_expected");
    std::atomic<bool> running{true};
    ExportState state{running, m_frame->current_store(), RECOVERY_MODE_RAW, nullptr};
    const ExportResult expected =
        export_mbox(state, source, expected_folder, native_path(m_store), rows.size());
    // Eight or more rows with row 1 unchecked: everything but that one row is written.
    QCOMPARE(expected.written, model.size() - 1);
    const auto saved = folder_files(native_path(output));
    QCOMPARE(saved.size(), std::size_t(1));
    // Each folder holds one file; only the contents are compared, not the names.
    QVERIFY(saved.begin()->second == folder_files(expected_folder).begin()->second);
}

// A save of 1500 rows is cancelled at its first progress step; it must stop soon after and report
// how far it got.
void SaveTest::cancel_during_a_save() {
    std::vector<std::string> texts;
    // 1500 rows make sure the save is still running when its first step arrives.
    for (int i = 0; i < 1500; ++i)
        texts.push_back(numbered_message(i));
    const QString store = write_store(m_dir / "Big.dbx", texts);
    make_frame();
    QVERIFY(load_store(*m_frame, store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path destination = fresh_dir("save_cancel");
    choose(OUTPUT_FORMAT_EML, qpath(destination));
    // Cancel from the progress dialog at its first step, confirming the question.
    m_message_answer = MSG_RESULT_YES;
    bool cancelled = false;
    // Clicks Cancel at the first step only; the flag stops later steps from clicking again while
    // the question is open.
    connect(m_frame, &CMainFrame::message_handled, this, [&](int message, qint64) {
        if (message == WM_PROGRESS_STEP && !cancelled) {
            cancelled = true;
            QTest::mouseClick(
                progress_dialog(*m_frame)->findChild<QPushButton*>(QStringLiteral("cancelButton")),
                Qt::LeftButton);
        }
    });
    // Every step reaches the dialog at once, so the first one comes while rows remain.
    SaveWorkflow::of(*m_frame).set_progress_interval(std::chrono::milliseconds(0));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    // The preset yes answers the stop question, so the save then ends early.
    QVERIFY(wait_for_end(ended));
    QVERIFY(cancelled);
    // A stop by the user still ends with finished(true); it is not reported as a failure.
    QCOMPARE(ended.front().at(0).toBool(), true);
    // The row in progress was finished; no more followed.
    const auto files = folder_files(destination / "Recoverd_As_EML");
    QVERIFY(!files.empty());
    // Fewer than 10 files shows the stop came within a few rows; the count is printed on failure.
    QVERIFY2(files.size() < 10, qPrintable(QString::number(files.size())));
    // The question, then a warning that counts the emails saved before the stop.
    QCOMPARE(m_messages.size(), std::size_t(2));
    QCOMPARE(m_messages[0].text, QStringLiteral("Are you sure to stop the current process?"));
    QCOMPARE(m_messages[0].style, unsigned{MSG_YESNO_QUESTION});
    // The count in the warning is the number of files on disk, and the total is written with a
    // thousands separator.
    QVERIFY2(m_messages[1].text.startsWith(QStringLiteral("The save was stopped after %1 of 1,500 "
                                                          "emails.")
                                               .arg(files.size())),
             qPrintable(m_messages[1].text));
    QCOMPARE(m_messages[1].style, unsigned{MSG_OK_WARNING});
    QVERIFY(!m_messages[1].text.contains(QStringLiteral("completed")));
    QVERIFY(top_view(*m_frame)->list()->isEnabled());
}

// A listing clears the running flag a little before its thread has handed over its last rows and
// enabled the views again. The save command is still disabled then, but the save itself must
// not rely on that: started in that moment, it waits for the load to end before it reads rows.
void SaveTest::save_waits_for_the_end_of_a_load() {
    // Loads by selecting the store in the tree and resetting the recovery mode, because the test
    // needs the moment right after a load ends.
    make_frame();
    tree_view(*m_frame)->add_opened_paths({m_store});
    QTreeWidgetItem* item = tree_view(*m_frame)->tree()->topLevelItem(0);
    tree_view(*m_frame)->tree()->setCurrentItem(item);
    // Sets the recovery mode dialog hook to answer Advanced; the test clears that hook at its end.
    answer_mode_with(RECOVERY_MODE_ADVANCED);
    // The starting values are the opposite of what is expected, so a hook that never runs fails
    // the test.
    bool busy_when_asked = true;
    bool enabled_when_asked = false;
    std::size_t rows_when_asked = 0;
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg&) {
        busy_when_asked = m_frame->worker_busy();
        enabled_when_asked = top_view(*m_frame)->list()->isEnabled();
        rows_when_asked = top_view(*m_frame)->model()->size();
        return int(QDialog::Rejected);
    });
    // Resetting the recovery mode starts a new listing of the selected store.
    m_frame->command(ID_RESET_RECOVERY_MODE)->trigger();
    // Waits for the running flag only; by the comment above, the views may not be enabled yet.
    QVERIFY(QTest::qWaitFor([&] { return !m_frame->is_running(); }, SAVE_TIMEOUT_MS));
    // At once, before the interface thread serves anything more: rows exist, none checked yet
    // (the save then stops at its own message), so check them directly in the model.
    top_view(*m_frame)->model()->set_all_checked(true);
    // The handler is called directly because the action is still disabled at this moment.
    SaveWorkflow::of(*m_frame).on_save_command();
    QVERIFY(!busy_when_asked);
    QVERIFY(enabled_when_asked);
    // In Advanced mode the deleted messages are listed too, so every text is a row.
    QCOMPARE(rows_when_asked, m_texts.size());
    set_recovery_mode_dialog_hook(nullptr);
}

// Cancels at the first step and deletes the window from the event loop while the worker ends, then
// checks that the end of the save shows nothing more.
void SaveTest::window_goes_while_the_worker_ends() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_ADVANCED));
    const std::filesystem::path destination = fresh_dir("save_window_goes");
    choose(OUTPUT_FORMAT_EML, qpath(destination));
    // At the first step the save is stopped with Cancel and, as soon as the interface thread is
    // free again, the window goes (closing is allowed once the running flag is clear), while the
    // worker ends.
    m_message_answer = MSG_RESULT_YES;
    bool gone = false;
    std::size_t messages_when_gone = 0;
    // Acts only on a step that arrives while the save is running.
    connect(m_frame, &CMainFrame::message_handled, this, [&](int message, qint64) {
        if (message != WM_PROGRESS_STEP || !m_frame->is_running())
            return;
        progress_dialog(*m_frame)->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        // A zero-length timer with this object as context runs the delete once the interface
        // thread is free, after the click has been handled.
        QTimer::singleShot(0, this, [&] {
            messages_when_gone = m_messages.size();
            delete m_frame;
            // Nulled so that cleanup()'s delete does nothing.
            m_frame = nullptr;
            gone = true;
        });
    });
    SaveWorkflow::of(*m_frame).set_progress_interval(std::chrono::milliseconds(0));
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QTRY_VERIFY(gone);
    // A short wait gives the worker's end time to post anything it still would.
    QTest::qWait(50);
    // Nothing of the save's end reached a window that was going.
    QCOMPARE(m_messages.size(), messages_when_gone);
}

// Pure checks of the output folder naming and of the DBX completion text.
void SaveTest::output_folder_and_completion_text() {
    // A trailing separator on the base is not doubled: "/mail" and "/mail/" give the same folder.
    QCOMPARE(output_folder_for(QStringLiteral("/mail"), OUTPUT_FORMAT_EML),
             QStringLiteral("/mail/Recoverd_As_EML/"));
    QCOMPARE(output_folder_for(QStringLiteral("/mail/"), OUTPUT_FORMAT_EML),
             QStringLiteral("/mail/Recoverd_As_EML/"));
    QCOMPARE(output_folder_for(QStringLiteral("/mail"), OUTPUT_FORMAT_MSG),
             QStringLiteral("/mail/Recoverd_As_MSG/"));
    QCOMPARE(output_folder_for(QStringLiteral("/"), OUTPUT_FORMAT_PST),
             QStringLiteral("/Recoverd_As_PST/"));
    // DBX writes into a store, not a folder, so it has no output folder name.
    QVERIFY(output_folder_for(QStringLiteral("/mail"), OUTPUT_FORMAT_DBX).isEmpty());

    // Save as DBX names the folder of the store that holds the messages, and the store folder
    // as a link.
    QCOMPARE(dbx_completion_message(QStringLiteral("/home/a/Store"),
                                    QStringLiteral("Local Folders/Inbox//mail/In & Out.dbx")),
             QStringLiteral("Saving process has been completed.<br>The emails are in the folder "
                            "\u201CLocal Folders/Inbox//mail/In &amp; Out.dbx\u201D of the store "
                            "folder:<br><a href='/home/a/Store'>/home/a/Store</a>"));
}

// A save that left rows out used to be reported as complete, and a writer that gave up showed
// nothing at all.
void SaveTest::end_message_tells_rows_not_saved() {
    const QString folder = QStringLiteral("/mail/Recoverd_As_EML/");
    const QString completion = save_completion_message(folder);
    const QString location = save_location_text(folder);
    // The location line is shared by every report that has some rows written.
    QCOMPARE(location, QStringLiteral("Saved emails are in:<br><a href='/mail/Recoverd_As_EML/'>"
                                      "/mail/Recoverd_As_EML/</a>"));
    struct Case {
        const char* name;
        ExportResult result;
        QString text;
        unsigned style;
    };
    // Builds a result with only the counts set; every other field keeps its default.
    const auto make = [](std::size_t requested, std::size_t written) {
        ExportResult r;
        r.requested = requested;
        r.written = written;
        return r;
    };
    std::vector<Case> cases;
    // Everything written: the plain completion text with the information style.
    cases.push_back({"every row written", make(2, 2), completion, MSG_OK_INFO});
    {
        // Written, but not whole: the completion text says how many.
        ExportResult r = make(5, 5);
        // Incomplete rows add a tally line after the completion text but keep the information
        // style.
        r.incomplete = 2;
        cases.push_back(
            {"every row written, two incomplete", r,
             completion + QStringLiteral("<br>wrote 5 of 5 messages; 2 of them incomplete"),
             MSG_OK_INFO});
    }
    {
        // A stop gives a warning: "stopped after 2 of 4", then the location, then a tally that
        // ends with "stopped before the end".
        ExportResult r = make(4, 2);
        r.stopped = true;
        r.incomplete = 1;
        cases.push_back({"stopped, one incomplete", r,
                         QStringLiteral("The save was stopped after 2 of 4 emails.<br>") +
                             location +
                             QStringLiteral("<br>wrote 2 of 4 messages; 1 of them incomplete; "
                                            "stopped before the end"),
                         MSG_OK_WARNING});
    }
    {
        // A folder that cannot be written: every row failed.
        ExportResult r = make(33, 0);
        for (std::size_t row = 0; row < 33; ++row)
            r.add_problem(row, RowOutcome::Failed, "No such file or directory");
        cases.push_back({"nothing written", r,
                         QStringLiteral("33 of 33 emails could not be saved: No such file or "
                                        "directory.<br>wrote 0 of 33 messages; 33 failed: No such "
                                        "file or directory"),
                         MSG_OK_ERROR});
    }
    {
        // No incomplete or problem rows means no tally line; large counts get separators, so 51818
        // shows as "51,818".
        ExportResult r = make(135000, 51818);
        r.stopped = true;
        cases.push_back(
            {"stopped by the user", r,
             QStringLiteral("The save was stopped after 51,818 of 135,000 emails.<br>") + location,
             MSG_OK_WARNING});
    }
    {
        // Stopped with none written: only the first sentence, with no location.
        ExportResult r = make(3, 0);
        r.stopped = true;
        cases.push_back({"stopped before the first row", r,
                         QStringLiteral("The save was stopped after 0 of 3 emails."),
                         MSG_OK_WARNING});
    }
    {
        // Failed and skipped rows are counted together in the first sentence (2 of 3), which gives
        // the failure's reason; one row written makes it a warning.
        ExportResult r = make(3, 1);
        r.add_problem(1, RowOutcome::Skipped, "the store holds no text for it");
        r.add_problem(2, RowOutcome::Failed, "No space left on device");
        cases.push_back({"some failed, some skipped", r,
                         QStringLiteral("2 of 3 emails could not be saved: No space left on "
                                        "device.<br>") +
                             location +
                             QStringLiteral("<br>wrote 1 of 3 messages; 1 failed: No space left "
                                            "on device; 1 skipped: the store holds no text for it"),
                         MSG_OK_WARNING});
    }
    {
        // A writer that gave up reports "failed after" with its escaped error and the location,
        // because some rows were written.
        ExportResult r = make(5, 2);
        r.completed = false;
        r.error = "cannot create a file in <folder>";
        cases.push_back({"gave up half way", r,
                         QStringLiteral("The save failed after 2 of 5 emails: cannot create a file "
                                        "in &lt;folder&gt;.<br>") +
                             location,
                         MSG_OK_ERROR});
    }
    {
        // An empty reason leaves out the colon, and counts of one take the singular: "email",
        // "message".
        ExportResult r = make(1, 0);
        r.add_problem(0, RowOutcome::Skipped, "");
        cases.push_back({"one row without a reason", r,
                         QStringLiteral("1 of 1 email could not be saved.<br>wrote 0 of 1 "
                                        "message; 1 skipped"),
                         MSG_OK_ERROR});
    }
    for (const Case& c : cases) {
        const SaveReport report = save_end_report(completion, location, c.result);
        QVERIFY2(report.text == c.text,
                 qPrintable(QString::fromLatin1(c.name) + QStringLiteral(": ") + report.text));
        QVERIFY2(report.style == c.style, c.name);
        // The completion text only where every row was written.
        QCOMPARE(report.text.contains(QStringLiteral("has been completed")),
                 c.result.all_written());
    }
}

// Saving into a folder that cannot be written ends with the error icon and a first sentence
// that says so, never with the completion text.
void SaveTest::failed_save_is_reported_as_an_error() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path destination = fresh_dir("save_unwritable");
    // The output folder exists but is a file: no message can be written below it.
    write_file(destination / "Recoverd_As_EML", {});
    choose(OUTPUT_FORMAT_EML, qpath(destination));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));
    QCOMPARE(m_messages.size(), std::size_t(1));
    const QString rows = QString::number(top_view(*m_frame)->model()->size());
    // Either each row's failure is counted or the writer gave up as a whole; both forms are
    // accepted.
    QVERIFY2(m_messages[0].text.startsWith(rows + QStringLiteral(" of ") + rows +
                                           QStringLiteral(" emails could not be saved")) ||
                 m_messages[0].text.startsWith(QStringLiteral("The emails could not be saved")),
             qPrintable(m_messages[0].text));
    QCOMPARE(m_messages[0].style, unsigned{MSG_OK_ERROR});
    QVERIFY(!m_messages[0].text.contains(QStringLiteral("completed")));
}

// What the user chose last time is what the saving options offer next time: the format checked
// and the folder the chooser starts in.
void SaveTest::last_format_and_folder_are_offered_again() {
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    const std::filesystem::path destination = fresh_dir("save_remembered");
    // A first save with MBOX writes the choice into the user settings.
    choose(OUTPUT_FORMAT_MBOX, qpath(destination));
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QVERIFY(wait_for_end(ended));

    // NONE at the start means a hook that never runs fails the test.
    int offered = OUTPUT_FORMAT_NONE;
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg& dialog) {
        offered = dialog.checked_format();
        return int(QDialog::Rejected);
    });
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(offered, int(OUTPUT_FORMAT_MBOX));
    // The remembered folder is the destination exactly as the chooser returned it.
    QCOMPARE(user_settings().value(QString::fromLatin1(SETTING_LAST_SAVE_FOLDER)).toString(),
             qpath(destination));
    // A window of the next run offers the same.
    delete m_frame;
    // The settings outlive the window, so a new window reads what the old one stored.
    make_frame();
    QVERIFY(load_store(*m_frame, m_store, RECOVERY_MODE_STANDARD));
    offered = OUTPUT_FORMAT_NONE;
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(offered, int(OUTPUT_FORMAT_MBOX));
}

int main(int argc, char** argv) {
    // Starts the application the GUI tests need and runs the slots of SaveTest.
    return run_gui_test<SaveTest>(argc, argv);
}

#include "save_test.moc"
