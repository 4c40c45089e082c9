// The window as people expect a desktop mail tool to work: Cancel's question holds the worker,
// the keyboard loads stores, the list sorts and filters (checks of hidden rows kept) and counts
// its checks, checks stay with their store, choices are remembered between runs, help opens on
// any desktop, progress tells what is left, the window fits small screens, and a second start
// brings the window to the front.

#include "app/bottom_view.h"
#include "app/help_window.h"
#include "app/instance_channel.h"
#include "app/message_list_model.h"
#include "app/message_list_proxy.h"
#include "app/save_workflow.h"
#include "app/top_view.h"
#include "app/user_settings.h"
#include "export/ui/save_options_dialog.h"
#include "gui_store_fixtures.h"
#include "recovery/ui/progress_dialog.h"
#include "support/test_support.h"
#include "widgets/show_message.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

using namespace quill;
using namespace quill::test;

namespace {

namespace fs = std::filesystem;

constexpr int LOAD_TIMEOUT_MS = GUI_WORK_TIMEOUT_MS;

struct ShownMessage {
    QString text;
    unsigned style;
};

// FILETIME of a time given in seconds since 1970.
std::uint64_t filetime(std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds + 11644473600ll) * 10000000ull;
}

struct Dated {
    const char* subject;
    const char* sender;
    std::int64_t unix_seconds;
};

// A store whose rows differ in subject, sender and date; dates whose texts sort otherwise than
// the dates themselves.
QString write_dated_store(const fs::path& path, const std::vector<Dated>& messages) {
    DbxWriter writer;
    for (const Dated& m : messages) {
        DbxStoreMessage stored;
        stored.text = std::string("From: ") + m.sender + "\r\nSubject: " + m.subject +
                      "\r\n\r\nBody of " + m.subject + "\r\n";
        stored.subject = m.subject;
        stored.sender_name = m.sender;
        stored.sender_address = "x@example.org";
        stored.date_time = filetime(m.unix_seconds);
        writer.add_message(std::move(stored));
    }
    if (!writer.write(path, true).ok())
        qFatal("store not written");
    return qpath(path);
}

// The texts of one column in the order the list shows its rows.
QStringList shown_column(CMainFrame& frame, int column) {
    QAbstractItemModel* shown = top_view(frame)->list()->model();
    QStringList texts;
    for (int row = 0; row < shown->rowCount(); ++row)
        texts << shown->data(shown->index(row, column)).toString();
    return texts;
}

QLabel* checked_count_label(CMainFrame& frame) {
    return frame.findChild<QLabel*>(QStringLiteral("checkedCount"));
}

} // namespace

class WindowUseTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cancel_question_holds_the_worker_data();
    void cancel_question_holds_the_worker();
    void keyboard_loads_stores_and_moves_the_status_line();
    void sort_by_any_column();
    void filter_keeps_checks_of_hidden_rows();
    void checked_count_texts();
    void checks_stay_with_their_store();
    void window_and_open_folder_remembered();
    void help_without_a_desktop_viewer();
    void progress_tells_what_is_left();
    void date_sort_keys();
    void window_fits_small_screens_data();
    void window_fits_small_screens();
    void second_start_brings_the_window_forward();
    void attachments_open_and_save_one_by_one();

  private:
    CMainFrame* make_frame(QSize size = QSize(1200, 860));
    bool load(const QString& path, int mode);

    fs::path m_dir;
    QString m_small; // 12 numbered messages
    QString m_dated;
    CMainFrame* m_frame = nullptr;
    std::vector<ShownMessage> m_messages;
    std::function<int(const QString&)> m_answer;
};

void WindowUseTest::initTestCase() {
    m_dir = fresh_dir("window_use");
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i)
        texts.push_back(numbered_message(i));
    m_small = write_store(m_dir / "Inbox.dbx", texts);
    m_dated = write_dated_store(m_dir / "Dated.dbx",
                                {
                                    {"beta", "Carol", 1078135200},  // Mon Mar  1 2004
                                    {"Alpha", "alice", 946598400},  // Fri Dec 31 1999
                                    {"gamma", "Bob", 1073001600},   // Fri Jan  2 2004
                                    {"Delta", "dave", 1078221600},  // Tue Mar  2 2004
                                    {"epsilon", "Erin", 978307200}, // Mon Jan  1 2001
                                });
}

void WindowUseTest::init() {
    user_settings().clear();
    m_messages.clear();
    m_answer = nullptr;
    set_show_message_hook([this](QWidget*, const QString& text, unsigned style) {
        m_messages.push_back({text, style});
        return m_answer ? m_answer(text) : int(MSG_RESULT_OK);
    });
    set_open_url_hook(nullptr);
}

void WindowUseTest::cleanup() {
    delete m_frame;
    m_frame = nullptr;
    set_show_message_hook(nullptr);
    set_recovery_mode_dialog_hook(nullptr);
    set_save_options_dialog_hook(nullptr);
    set_destination_chooser_hook(nullptr);
    set_open_url_hook(nullptr);
    set_open_files_hook(nullptr);
    set_help_folder(QString());
}

CMainFrame* WindowUseTest::make_frame(QSize size) {
    m_frame = make_test_frame(size);
    return m_frame;
}

bool WindowUseTest::load(const QString& path, int mode) {
    return load_store(*m_frame, path, mode);
}

void WindowUseTest::cancel_question_holds_the_worker_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("yes stops") << int(MSG_RESULT_YES);
    QTest::newRow("no resumes") << int(MSG_RESULT_NO);
}

// While "Are you sure to stop the current process?" is open the load neither runs on nor ends;
// Yes stops it where it stood, No lets it finish.
void WindowUseTest::cancel_question_holds_the_worker() {
    QFETCH(int, answer);
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i)
        texts.push_back(numbered_message(i));
    const QString store = write_store(m_dir / "Held.dbx", texts);
    make_frame();
    WindowListingSink::Tuning tuning;
    tuning.batch_rows = 64;
    tuning.batch_interval = std::chrono::milliseconds(0);
    m_frame->set_listing_tuning(tuning);

    bool held = false, busy = false, unchanged = false;
    std::size_t rows_at_question = 0;
    m_answer = [&](const QString& text) {
        if (text != QStringLiteral("Are you sure to stop the current process?"))
            return int(MSG_RESULT_OK);
        // The worker comes to a stop at its next row and stays there.
        held = QTest::qWaitFor([&] { return m_frame->worker_gate().holding(); }, LOAD_TIMEOUT_MS);
        rows_at_question = top_view(*m_frame)->model()->size();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        busy = m_frame->worker_busy() && m_frame->is_running();
        unchanged = top_view(*m_frame)->model()->size() == rows_at_question &&
                    m_frame->worker_gate().holding();
        return answer;
    };
    // Cancel is pressed after a first hand-over has returned, so the worker runs freely then.
    bool pressed = false;
    connect(top_view(*m_frame)->model(), &QAbstractItemModel::rowsInserted, this, [&] {
        if (pressed)
            return;
        pressed = true;
        QTimer::singleShot(0, m_frame, [&] {
            progress_dialog(*m_frame)
                ->findChild<QPushButton*>(QStringLiteral("cancelButton"))
                ->click();
        });
    });
    QVERIFY(load(store, RECOVERY_MODE_STANDARD));
    QVERIFY(pressed);
    QVERIFY(held);
    QVERIFY(busy);
    QVERIFY(unchanged);
    QCOMPARE(m_messages.front().style, unsigned{MSG_YESNO_QUESTION});
    const std::size_t rows = top_view(*m_frame)->model()->size();
    if (answer == MSG_RESULT_YES) {
        // The rows held for the next hand-over and the row in hand are all that follow.
        QVERIFY2(rows < texts.size(), qPrintable(QString::number(rows)));
        QVERIFY(rows <= rows_at_question + 65);
    } else {
        QCOMPARE(rows, texts.size());
    }
    QVERIFY(!m_frame->worker_gate().is_closed());
}

void WindowUseTest::keyboard_loads_stores_and_moves_the_status_line() {
    make_frame();
    tree_view(*m_frame)->add_opened_paths({m_small, m_dated});
    CVarnethTreeCtrl* tree = tree_view(*m_frame)->tree();
    answer_mode_with(RECOVERY_MODE_STANDARD);
    QSignalSpy finished(m_frame, &CMainFrame::load_finished);
    tree->setFocus();
    tree->setCurrentItem(tree->topLevelItem(0));
    QCOMPARE(m_frame->status_pane_text(), m_small);
    QTest::keyClick(tree, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, LOAD_TIMEOUT_MS);
    QCOMPARE(m_frame->current_dbx_path(), m_small);
    QCOMPARE(top_view(*m_frame)->model()->size(), std::size_t{12});

    // Down moves to the next store (the status line follows); Space loads it.
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(m_frame->status_pane_text(), m_dated);
    QTest::keyClick(tree, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 2, LOAD_TIMEOUT_MS);
    QCOMPARE(m_frame->current_dbx_path(), m_dated);
    QCOMPARE(top_view(*m_frame)->model()->size(), std::size_t{5});
    QVERIFY(tree->currentItem()->isSelected());

    // In the list the status line shows the subject of the row the keys move to.
    CQuillomarentTopListCtrl* list = top_view(*m_frame)->list();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, COLUMN_FROM));
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(m_frame->status_pane_text(), QStringLiteral("Alpha"));
    QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(m_frame->status_pane_text(), QStringLiteral("epsilon"));
}

void WindowUseTest::sort_by_any_column() {
    make_frame();
    QVERIFY(load(m_dated, RECOVERY_MODE_STANDARD));
    CQuillomarentTopListCtrl* list = top_view(*m_frame)->list();
    QHeaderView* header = list->horizontalHeader();
    const QStringList listed = shown_column(*m_frame, COLUMN_SUBJECT);
    QCOMPARE(listed, QStringList({"beta", "Alpha", "gamma", "Delta", "epsilon"}));

    struct Case {
        int column;
        QStringList ascending; // subjects in the order the column sorts them
    };
    const Case cases[] = {
        // Letter case does not count.
        {COLUMN_SUBJECT, {"Alpha", "beta", "Delta", "epsilon", "gamma"}},
        {COLUMN_FROM, {"Alpha", "gamma", "beta", "Delta", "epsilon"}},
        // Dates as dates: 1999, 2001, Jan 2004, Mar 1 2004, Mar 2 2004.
        {COLUMN_DATE, {"Alpha", "epsilon", "gamma", "beta", "Delta"}},
    };
    for (const Case& c : cases) {
        // A click on the header sorts; a second click turns the order round.
        const int x = header->sectionViewportPosition(c.column) + header->sectionSize(c.column) / 2;
        if (header->sortIndicatorSection() == c.column &&
            header->sortIndicatorOrder() == Qt::AscendingOrder)
            top_view(*m_frame)->sort_by(-1, Qt::AscendingOrder);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
        if (header->sortIndicatorOrder() != Qt::AscendingOrder)
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(x, header->height() / 2));
        QCOMPARE(header->sortIndicatorSection(), c.column);
        QCOMPARE(shown_column(*m_frame, COLUMN_SUBJECT), c.ascending);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
        QStringList descending = c.ascending;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(shown_column(*m_frame, COLUMN_SUBJECT), descending);
    }

    // The rows keep the listing's order underneath: previews and saves name them by it.
    for (std::size_t row = 0; row < 5; ++row)
        QCOMPARE(top_view(*m_frame)->model()->item_data(row), std::int64_t(row));
    QSignalSpy handled(m_frame, &CMainFrame::message_handled);
    const QRect first = list->visualRect(list->model()->index(0, COLUMN_SUBJECT));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(handled.count(), 1);
    const int source = top_view(*m_frame)->proxy()->source_row(0);
    QCOMPARE(handled[0][1].toLongLong(), qint64(source));
    QCOMPARE(top_view(*m_frame)->model()->cell_text(source, COLUMN_SUBJECT),
             shown_column(*m_frame, COLUMN_SUBJECT).front());

    // Back to the listing's order.
    top_view(*m_frame)->sort_by(-1, Qt::AscendingOrder);
    QCOMPARE(shown_column(*m_frame, COLUMN_SUBJECT), listed);
}

void WindowUseTest::filter_keeps_checks_of_hidden_rows() {
    make_frame();
    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    MessageListModel& model = *top_view(*m_frame)->model();
    model.setData(model.index(5, COLUMN_CHECK), Qt::Unchecked, Qt::CheckStateRole);
    QCOMPARE(checked_count_label(*m_frame)->text(), QStringLiteral("11 of 12 checked"));

    // Typing narrows the list by subject ("Subject 1", "Subject 10", "Subject 11").
    QLineEdit* filter = top_view(*m_frame)->filter_box();
    QTest::keyClicks(filter, QStringLiteral("sUbJeCt 1"));
    QTRY_COMPARE(top_view(*m_frame)->list()->model()->rowCount(), 3);
    QCOMPARE(shown_column(*m_frame, COLUMN_SUBJECT),
             QStringList({"Subject 1", "Subject 10", "Subject 11"}));
    QCOMPARE(checked_count_label(*m_frame)->text(), QStringLiteral("11 of 12 checked; 3 shown"));

    // A shown row unchecked with the keyboard; then a sender filter that matches nothing.
    CQuillomarentTopListCtrl* list = top_view(*m_frame)->list();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, COLUMN_FROM));
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(!model.is_checked(10));
    top_view(*m_frame)->set_filter_text(QStringLiteral("nobody"));
    QCOMPARE(list->model()->rowCount(), 0);
    top_view(*m_frame)->set_filter_text(QStringLiteral("SENDER"));
    QCOMPARE(list->model()->rowCount(), 12);

    // Cleared: every row is back, with the checks as the user left them.
    top_view(*m_frame)->set_filter_text(QString());
    QCOMPARE(list->model()->rowCount(), 12);
    for (std::size_t row = 0; row < 12; ++row)
        QCOMPARE(model.is_checked(row), row != 5 && row != 10);

    // A save under a filter writes the checked rows, hidden ones included.
    top_view(*m_frame)->set_filter_text(QStringLiteral("Subject 1"));
    const fs::path destination = fresh_dir("window_use_filtered_save");
    set_destination_chooser_hook([&](QWidget*) { return qpath(destination); });
    set_save_options_dialog_hook([](CQuillomarentSaveEmailsFilesDlg& dialog) {
        dialog.radio(OUTPUT_FORMAT_EML)->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
    QSignalSpy ended(&SaveWorkflow::of(*m_frame), &SaveWorkflow::finished);
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(ended.count() == 1, LOAD_TIMEOUT_MS);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(destination / "Recoverd_As_EML")) {
        (void)entry;
        ++files;
    }
    QCOMPARE(files, std::size_t{10});
}

void WindowUseTest::checked_count_texts() {
    struct Case {
        std::size_t checked, rows, shown;
        const char* text;
    };
    const Case cases[] = {
        {1204, 36112, 36112, "1,204 of 36,112 checked"},
        {0, 3, 3, "0 of 3 checked"},
        {12, 12, 3, "12 of 12 checked; 3 shown"},
        {1000000, 1200000, 0, "1,000,000 of 1,200,000 checked; 0 shown"},
    };
    for (const Case& c : cases)
        QCOMPARE(checked_count_text(c.checked, c.rows, c.shown), QString::fromLatin1(c.text));

    // Select All, Deselect All and single checks move the count; no rows, no count.
    make_frame();
    QCOMPARE(checked_count_label(*m_frame)->text(), QString());
    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    QCOMPARE(checked_count_label(*m_frame)->text(), QStringLiteral("12 of 12 checked"));
    m_frame->command(ID_DESELECT_ALL)->trigger();
    QCOMPARE(checked_count_label(*m_frame)->text(), QStringLiteral("0 of 12 checked"));
    MessageListModel& model = *top_view(*m_frame)->model();
    model.setData(model.index(3, COLUMN_CHECK), Qt::Checked, Qt::CheckStateRole);
    QCOMPARE(checked_count_label(*m_frame)->text(), QStringLiteral("1 of 12 checked"));
}

void WindowUseTest::checks_stay_with_their_store() {
    make_frame();
    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    MessageListModel& model = *top_view(*m_frame)->model();
    for (int row : {1, 2})
        model.setData(model.index(row, COLUMN_CHECK), Qt::Unchecked, Qt::CheckStateRole);
    QVERIFY(load(m_dated, RECOVERY_MODE_STANDARD));
    QCOMPARE(model.checked_count(), model.size());
    model.setData(model.index(0, COLUMN_CHECK), Qt::Unchecked, Qt::CheckStateRole);

    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    for (std::size_t row = 0; row < model.size(); ++row)
        QCOMPARE(model.is_checked(row), row != 1 && row != 2);
    QVERIFY(load(m_dated, RECOVERY_MODE_STANDARD));
    for (std::size_t row = 0; row < model.size(); ++row)
        QCOMPARE(model.is_checked(row), row != 0);
    // Another mode lists other rows: they start checked.
    QVERIFY(load(m_small, RECOVERY_MODE_RAW));
    QCOMPARE(model.checked_count(), model.size());
}

void WindowUseTest::window_and_open_folder_remembered() {
    make_frame(QSize(1000, 700));
    auto* main_splitter = m_frame->findChild<QSplitter*>(QStringLiteral("mainSplitter"));
    auto* right_splitter = m_frame->findChild<QSplitter*>(QStringLiteral("rightSplitter"));
    main_splitter->setSizes({260, 700});
    right_splitter->setSizes({300, 300});
    const QList<int> main_sizes = main_splitter->sizes();
    const QList<int> right_sizes = right_splitter->sizes();
    const QSize size = m_frame->size();
    // A confirmed exit stores them.
    m_answer = [](const QString&) { return int(MSG_RESULT_YES); };
    QVERIFY(m_frame->close());

    // The Open dialog's folder is kept too.
    set_open_files_hook([this](QWidget*) { return QStringList{m_small}; });
    delete m_frame;
    m_frame = nullptr;
    MainFrameOptions options;
    options.splash = false;
    m_frame = new CMainFrame(options);
    QVERIFY(m_frame->restore_window_settings());
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame));
    QCOMPARE(m_frame->size(), size);
    QCOMPARE(m_frame->findChild<QSplitter*>(QStringLiteral("mainSplitter"))->sizes(), main_sizes);
    QCOMPARE(m_frame->findChild<QSplitter*>(QStringLiteral("rightSplitter"))->sizes(), right_sizes);
    m_frame->command(ID_OPEN_DBX_FILES)->trigger();
    QCOMPARE(read_setting(SETTING_LAST_OPEN_FOLDER).toString(), qpath(m_dir));

    // Nothing stored: a first run, which starts maximised.
    user_settings().clear();
    CMainFrame fresh(options);
    QVERIFY(!fresh.restore_window_settings());
}

void WindowUseTest::help_without_a_desktop_viewer() {
    const fs::path dir = fresh_dir("window_use_help");
    const std::string guide = "<html><body><h1>Guide</h1><p>Start</p>"
                              "<h2 id=\"saving\">Saving messages</h2><p>Formats</p></body></html>";
    write_file(dir / HELP_FILE_NAME, std::vector<std::uint8_t>(guide.begin(), guide.end()));
    set_help_folder(qpath(dir));
    make_frame();

    // A desktop with a viewer: it gets the guide and nothing else opens.
    QStringList opened;
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return true;
    });
    m_frame->command(ID_SOFTWARE_HELP)->trigger();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(QUrl(opened[0]).toLocalFile(), qpath(dir / HELP_FILE_NAME));
    QVERIFY(!m_frame->help_window());

    // No viewer: the guide shows in the application's own help window.
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return false;
    });
    m_frame->command(ID_SOFTWARE_HELP)->trigger();
    HelpWindow* help = m_frame->help_window();
    QVERIFY(help);
    QVERIFY(help->isVisible());
    QCOMPARE(help->source().toLocalFile(), qpath(dir / HELP_FILE_NAME));
    QVERIFY(help->browser()->toPlainText().contains(QStringLiteral("Saving messages")));
    QVERIFY(m_messages.empty());

    // The saving options' Help opens the section on the saving formats, in a window usable
    // while the options are open.
    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    QUrl shown;
    bool over_the_dialog = false;
    set_save_options_dialog_hook([&](CQuillomarentSaveEmailsFilesDlg& dialog) {
        dialog.findChild<QPushButton*>(QStringLiteral("helpButton"))->click();
        if (HelpWindow* w = m_frame->help_window()) {
            shown = w->source();
            over_the_dialog = w->parentWidget() == &dialog && w->isVisible();
        }
        return int(QDialog::Rejected);
    });
    m_frame->command(ID_SAVE_DBX_FILES)->trigger();
    QCOMPARE(shown.fragment(), QStringLiteral("saving"));
    QCOMPARE(shown.toLocalFile(), qpath(dir / HELP_FILE_NAME));
    QVERIFY(over_the_dialog);
    // The help window went with the dialog it belonged to.
    QVERIFY(!m_frame->help_window());
    QVERIFY(opened.back().endsWith(QStringLiteral("#saving")));

    // No guide at all: the message of a missing help file, as before.
    set_help_folder(qpath(fresh_dir("window_use_no_help")));
    m_frame->command(ID_SOFTWARE_HELP)->trigger();
    QCOMPARE(m_messages.size(), std::size_t{1});
    QVERIFY(m_messages[0].text.startsWith(QStringLiteral("Quillomarent DBX Recovery help file "
                                                         "not found")));
}

void WindowUseTest::progress_tells_what_is_left() {
    struct Case {
        ProgressUnits units;
        std::uint64_t position, maximum;
        qint64 elapsed_ms;
        const char* text;
    };
    const Case cases[] = {
        {ProgressUnits::Emails, 0, 36112, 0,
         "0 of 36,112 done, 36,112 left; estimating the time left"},
        {ProgressUnits::Emails, 1204, 36112, 1500,
         "1,204 of 36,112 done, 34,908 left; estimating the time left"},
        // 10 seconds for 1,204 rows: 34,908 more take 290 seconds.
        {ProgressUnits::Emails, 1204, 36112, 10000,
         "1,204 of 36,112 done, 34,908 left; about 5 minutes left"},
        {ProgressUnits::Emails, 50, 100, 45000, "50 of 100 done, 50 left; about 45 seconds left"},
        {ProgressUnits::Emails, 99, 100, 99000, "99 of 100 done, 1 left; about 1 second left"},
        {ProgressUnits::Emails, 1, 100, 3600000, "1 of 100 done, 99 left; about 99 h 0 min left"},
        {ProgressUnits::Emails, 100, 100, 5000, "100 of 100 done, 0 left"},
        {ProgressUnits::Emails, 150, 100, 5000, "100 of 100 done, 0 left"},
        {ProgressUnits::Bytes, 12582912, 41943040, 3000,
         "30% of 41.9 MB scanned; about 7 seconds left"},
        {ProgressUnits::Bytes, 0, 2000000000, 0, "0% of 2.0 GB scanned; estimating the time left"},
        {ProgressUnits::Emails, 5, 0, 1000, ""},
    };
    for (const Case& c : cases)
        QCOMPARE(progress_count_text(c.units, c.position, c.maximum, c.elapsed_ms),
                 QString::fromLatin1(c.text));

    // The dialog shows it under the bar during a load and clears it at the end.
    make_frame();
    QStringList seen;
    connect(m_frame, &CMainFrame::message_handled, this, [&](int message, qint64) {
        if (message == WM_PROGRESS_STEP)
            seen << progress_dialog(*m_frame)->count_text();
    });
    QVERIFY(load(m_small, RECOVERY_MODE_STANDARD));
    QVERIFY(!seen.isEmpty());
    QVERIFY2(seen.back().startsWith(QStringLiteral("12 of 12 done, 0 left")),
             qPrintable(seen.back()));
    QCOMPARE(progress_dialog(*m_frame)->count_text(), QString());
}

void WindowUseTest::date_sort_keys() {
    // Each earlier in the table sorts before the next.
    const char* const ordered[] = {
        "(null)",
        "Thu Jan  1 00:00:00 1970",
        "Fri Dec 31 23:59:59 1999",
        "Sat Jan  1 00:00:00 2000",
        "Sat Jan  1 00:00:01 2000",
        "Sun Jan  2 00:00:00 2000",
        "Tue Feb  1 00:00:00 2000",
        "Wed Mar  1 00:00:00 2000",
        "Mon Mar  1 10:00:00 2004",
        "Tue Mar  2 09:00:00 2004",
        "Tue Dec 31 23:59:59 2999",
    };
    for (std::size_t i = 1; i < std::size(ordered); ++i)
        QVERIFY2(ctime_sort_key(ordered[i - 1]) < ctime_sort_key(ordered[i]), ordered[i]);
    for (const char* other : {"", "(null)", "Mon Foo  1 10:00:00 2004", "Mon Mar  1 10-00-00 2004",
                              "Mon Mar  1 10:00:00 20x4", "Mon Mar 1 10:00:00 2004"})
        QCOMPARE(ctime_sort_key(other), std::int64_t{-1});

    // Folded matching of the filter.
    QVERIFY(contains_folded("Re: Quarterly REPORT", "report"));
    QVERIFY(contains_folded("anything", ""));
    QVERIFY(!contains_folded("Quarter", "quarterly"));
    QVERIFY(contains_folded("Gr\xc3\xbc\xc3\x9f"
                            "e aus Bonn",
                            "gr\xc3\xbc\xc3\x9f"
                            "e"));
    // Letters beyond ASCII in either case, and a needle typed in capitals.
    QVERIFY(contains_folded("J\xc3\xbcrgen M\xc3\xbcller", "M\xc3\x9cLLER"));
    QVERIFY(contains_folded(
        "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2",
        "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd"));
    QVERIFY(contains_folded("Re: Quarterly report", "REPORT"));
    QVERIFY(!contains_folded("M\xc3\xbcller", "Mueller"));
}

void WindowUseTest::window_fits_small_screens_data() {
    // A 1280 x 800 screen at the common scale factors, in the window's own pixels.
    QTest::addColumn<QSize>("screen");
    QTest::newRow("1.0") << QSize(1280, 800);
    QTest::newRow("1.5") << QSize(853, 533);
    QTest::newRow("2.0") << QSize(640, 400);
}

void WindowUseTest::window_fits_small_screens() {
    QFETCH(QSize, screen);
    make_frame(screen);
    QVERIFY(load(m_dated, RECOVERY_MODE_STANDARD));
    QCoreApplication::processEvents();
    // The window takes the screen's size, nothing more: no part of it is off screen.
    QVERIFY2(m_frame->minimumSizeHint().width() <= screen.width() &&
                 m_frame->minimumSizeHint().height() <= screen.height(),
             qPrintable(QStringLiteral("%1x%2")
                            .arg(m_frame->minimumSizeHint().width())
                            .arg(m_frame->minimumSizeHint().height())));
    QCOMPARE(m_frame->size(), screen);
    // Every column of the list is within its width after the columns were fitted.
    CQuillomarentTopListCtrl* list = top_view(*m_frame)->list();
    QHeaderView* header = list->horizontalHeader();
    int columns = 0;
    for (int column = 0; column < COLUMN_COUNT; ++column)
        columns += header->sectionSize(column);
    QVERIFY2(columns <= std::max(list->viewport()->width(), 620),
             qPrintable(QStringLiteral("%1 > %2").arg(columns).arg(list->viewport()->width())));
    // The folder list, the message list and the preview keep usable sizes.
    QVERIFY(tree_view(*m_frame)->width() >= 120);
    QVERIFY(top_view(*m_frame)->height() >= 100);
    QVERIFY2(bottom_view(*m_frame)->height() >= top_view(*m_frame)->height() * 3 / 4,
             qPrintable(QStringLiteral("%1 / %2")
                            .arg(bottom_view(*m_frame)->height())
                            .arg(top_view(*m_frame)->height())));
}

void WindowUseTest::second_start_brings_the_window_forward() {
    make_frame();
    const QString socket = InstanceChannel::socket_path(qpath(fresh_dir("window_use_channel")));
    InstanceChannel channel(socket);
    QVERIFY(channel.listening());
    connect(&channel, &InstanceChannel::paths_received, tree_view(*m_frame),
            &CQuillomarentLeftTreeView::add_handed_paths);
    QSignalSpy received(&channel, &InstanceChannel::paths_received);
    m_frame->showMinimized();
    QTRY_VERIFY(m_frame->isMinimized());
    const int items = tree_view(*m_frame)->tree()->topLevelItemCount();
    // A start without files: nothing added, the window comes to the front.
    bool sent = false;
    std::thread second([&] { sent = InstanceChannel::send(socket, {}); });
    QTRY_COMPARE(received.count(), 1);
    second.join();
    QVERIFY(sent);
    QCOMPARE(received[0][0].toStringList(), QStringList());
    QTRY_VERIFY(!m_frame->isMinimized());
    QCOMPARE(tree_view(*m_frame)->tree()->topLevelItemCount(), items);
}

void WindowUseTest::attachments_open_and_save_one_by_one() {
    const std::string program_message =
        "From: mallory@example.org\r\n"
        "Subject: Invoice\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"setup.exe\"\r\n"
        "\r\nMZ not really a program\r\n--b--\r\n";
    const QString store = write_store(
        m_dir / "Parts.dbx", {html_message_with_parts(INLINE_IMAGE_HTML), program_message});
    make_frame();
    QVERIFY(load(store, RECOVERY_MODE_STANDARD));
    m_frame->send_message(WM_PREVIEW_ITEM, 0);
    QListWidget* list = bottom_view(*m_frame)->attachment_list();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("notes.txt"));

    QStringList opened;
    set_open_url_hook([&](const QString& url) {
        opened << url;
        return true;
    });
    // Open: the first attachment of the message (the list shows it last), by a double click.
    QVERIFY(bottom_view(*m_frame)->message_bytes());
    QVERIFY(m_frame->open_attachment(0));
    QCOMPARE(opened.size(), 1);
    const QString opened_file = QUrl(opened[0]).toLocalFile();
    QVERIFY(opened_file.endsWith(QStringLiteral("/report.pdf")));
    // Enter on an entry of the list opens it too.
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(opened.size(), 2);
    QVERIFY(QUrl(opened[1]).toLocalFile().endsWith(QStringLiteral("/notes.txt")));
    QCOMPARE(read_file(native_path(opened_file)),
             std::vector<std::uint8_t>(
                 {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', '%', '%', 'E', 'O', 'F', '\n'}));

    // Save, one by one, into the folder chosen; a second save of the same attachment goes
    // beside the first.
    const fs::path folder = fresh_dir("window_use_attachments");
    set_destination_chooser_hook([&](QWidget*) { return qpath(folder); });
    QVERIFY(m_frame->save_attachment(1));
    QVERIFY(m_frame->save_attachment(1));
    QVERIFY(m_frame->save_attachment(0));
    const std::vector<std::uint8_t> notes = read_file(folder / "notes.txt");
    QCOMPARE(std::string(notes.begin(), notes.end()).substr(0, 10), std::string("Some notes"));
    QCOMPARE(read_file(folder / "notes (2).txt"), notes);
    QVERIFY(fs::exists(folder / "report.pdf"));
    QCOMPARE(read_setting(SETTING_LAST_SAVE_FOLDER).toString(), qpath(folder));
    set_destination_chooser_hook([](QWidget*) { return QString(); });
    QVERIFY(!m_frame->save_attachment(0));

    // A program asks first: No leaves it unopened, Yes opens it.
    m_frame->send_message(WM_PREVIEW_ITEM, 1);
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QStringLiteral("setup.exe"));
    opened.clear();
    m_answer = [](const QString&) { return int(MSG_RESULT_NO); };
    QVERIFY(!m_frame->open_attachment(0));
    QVERIFY(opened.isEmpty());
    QCOMPARE(m_messages.size(), std::size_t{1});
    QVERIFY(m_messages[0].text.contains(QStringLiteral("is a program")));
    QCOMPARE(m_messages[0].style, unsigned{MSG_YESNO_QUESTION});
    m_answer = [](const QString&) { return int(MSG_RESULT_YES); };
    QVERIFY(m_frame->open_attachment(0));
    QCOMPARE(opened.size(), 1);

    struct NameCase {
        const char* name;
        bool program;
    };
    const NameCase names[] = {{"setup.exe", true}, {"SETUP.EXE", true},       {"run.sh", true},
                              {"tool.jar", true},  {"report.pdf", false},     {"notes.txt", false},
                              {"exe", false},      {"archive.exe.txt", false}};
    for (const NameCase& c : names)
        QVERIFY2(is_program_file_name(QString::fromLatin1(c.name)) == c.program, c.name);
}

int main(int argc, char** argv) {
    return run_gui_test<WindowUseTest>(argc, argv);
}

#include "window_use_test.moc"
