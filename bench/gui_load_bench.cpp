// gui_load_bench: loads a large store through the main window (worker, window sink, row model)
// and compares it with the listing alone, as the command line runs it, in the same run. It also
// measures the longest time the interface thread was kept from its event loop, with a 10 ms
// timer whose lateness is recorded.
//
//   gui_load_bench STORE [COUNT] [MODE...]     MODE: standard, advanced, raw (default: all)
//
// STORE is written with COUNT messages (default 200000) when it does not exist yet.

#include "app/left_tree_view.h"
#include "app/main_frame.h"
#include "app/message_list_model.h"
#include "app/top_view.h"
#include "engine/dbx_writer.h"
#include "recovery/listing.h"
#include "recovery/ui/recovery_mode_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidgetItem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Writes `count` alike messages with 600-byte bodies, so a missing STORE can be made on demand.
bool write_store(const std::filesystem::path& path, long count) {
    quill::DbxWriter writer("Archive");
    const std::string body(600, 'x');
    for (long i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        quill::DbxStoreMessage m;
        m.text = "From: Bulk Sender <bulk@example.net>\r\nTo: sam.porter@example.org\r\n"
                 "Subject: Message " +
                 n + "\r\nDate: Mon, 1 Mar 2004 10:00:00 +0000\r\nMIME-Version: 1.0\r\n\r\n" +
                 body + "\r\n";
        m.subject = "Message " + n;
        m.sender_name = "Bulk Sender";
        m.sender_address = "bulk@example.net";
        // Unix seconds plus the 1601-to-1970 offset, times 10^7, give 100-nanosecond ticks since
        // 1601. Message i is dated i seconds after message 0.
        m.date_time =
            (1078135200ull + 11644473600ull + static_cast<std::uint64_t>(i)) * 10000000ull;
        // Every tenth message (i = 9, 19, …) is marked deleted.
        m.deleted = i % 10 == 9;
        writer.add_message(std::move(m));
    }
    const quill::Status result = writer.write(path);
    if (!result.ok())
        std::fprintf(stderr, "gui_load_bench: %s\n", result.error().detail.c_str());
    return result.ok();
}

struct CliRun {
    double seconds = 0;
    std::size_t rows = 0;
};

// Runs the listing synchronously on this thread into a collecting sink, as the command line does.
// The `running` flag stays true, so the listing is never cancelled. The row count is the number of
// rows the sink gathered.
CliRun run_cli_listing(const std::filesystem::path& path, int mode) {
    std::atomic<bool> running{true};
    quill::CollectingList sink;
    quill::DbxFilePtr store;
    quill::ListingContext context{running, sink, nullptr, store,
                                  quill::dbx_console{nullptr, nullptr}};
    const auto begin = Clock::now();
    quill::run_listing(context, mode, path);
    CliRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    run.rows = sink.rows.size();
    return run;
}

struct GuiRun {
    double seconds = 0;
    std::size_t rows = 0;
    double longest_stall_ms = 0; // longest gap between two 10 ms ticks, less the 10 ms
    int ticks = 0;
    double scroll_ms = 0; // scrolling to the last row and painting it
    // Working the list: a click on the Date and the Subject headers, a filter typed and cleared,
    // Deselect All (the checked count follows), each with the list repainted.
    double sort_date_ms = 0;
    double sort_subject_ms = 0;
    double filter_ms = 0;
    double unfilter_ms = 0;
    double deselect_ms = 0;
};

// The window's panes, found by their object names.
quill::CQuillomarentTopView& top_view(const quill::CMainFrame& frame) {
    // Both helpers look up the window's panes by object name and dereference the result directly.
    return *frame.findChild<quill::CQuillomarentTopView*>(QStringLiteral("topView"));
}
quill::CQuillomarentLeftTreeView& tree_view(const quill::CMainFrame& frame) {
    return *frame.findChild<quill::CQuillomarentLeftTreeView*>(QStringLiteral("treeView"));
}

// Milliseconds `work` and a repaint of the list take.
template <class Work> double timed_ms(quill::CMainFrame& frame, Work work) {
    QElapsedTimer timer;
    timer.start();
    work();
    // repaint() paints at once rather than queueing an update, so the rendering cost falls inside
    // the measured time.
    top_view(frame).list()->viewport()->repaint();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Loads `item` through the window in `mode` and measures it. The hook answers the mode question by
// checking the matching radio button and pressing OK, so no user is needed. A nested event loop
// runs until load_finished, while a 10 ms timer records stalls. Afterwards the function times a
// scroll, two sorts, a filter, clearing the filter and Deselect All.
GuiRun run_window_listing(quill::CMainFrame& frame, QTreeWidgetItem* item, int mode) {
    quill::set_recovery_mode_dialog_hook([mode](quill::CVarnethDBXRecoveryModeDlg& dialog) {
        const char* name = mode == quill::RECOVERY_MODE_RAW        ? "rawRadio"
                           : mode == quill::RECOVERY_MODE_ADVANCED ? "advancedRadio"
                                                                   : "standardRadio";
        dialog.findChild<QWidget*>(QString::fromLatin1(name))->setProperty("checked", true);
        dialog.on_ok();
        return dialog.result();
    });

    GuiRun run;
    QEventLoop loop;
    QObject::connect(&frame, &quill::CMainFrame::load_finished, &loop, &QEventLoop::quit);
    QTimer watchdog;
    watchdog.setTimerType(Qt::PreciseTimer);
    watchdog.setInterval(10);
    QElapsedTimer since_tick;
    // Each tick measures the time since the previous tick. Anything beyond 10 ms is time the loop
    // was blocked: a tick 47 ms after the last one records a 37 ms stall.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(since_tick.nsecsElapsed()) / 1e6;
        run.longest_stall_ms = std::max(run.longest_stall_ms, gap - 10.0);
        ++run.ticks;
        since_tick.restart();
    });

    const auto begin = Clock::now();
    // The click's own work (mode question, thread start) counts towards the load.
    frame.load_dbx_item(item);
    // The tick clock starts only after load_dbx_item returns. The click's synchronous work
    // therefore counts in `seconds` but not as a stall.
    since_tick.start();
    watchdog.start();
    // Blocks here, still handling events, until load_finished quits the loop.
    loop.exec();
    watchdog.stop();
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    run.rows = top_view(frame).model()->size();

    QElapsedTimer scroll;
    scroll.start();
    top_view(frame).list()->scrollToBottom();
    top_view(frame).list()->viewport()->repaint();
    run.scroll_ms = static_cast<double>(scroll.nsecsElapsed()) / 1e6;
    quill::CQuillomarentTopView& view = top_view(frame);
    run.sort_date_ms =
        timed_ms(frame, [&] { view.sort_by(quill::COLUMN_DATE, Qt::DescendingOrder); });
    run.sort_subject_ms =
        timed_ms(frame, [&] { view.sort_by(quill::COLUMN_SUBJECT, Qt::AscendingOrder); });
    run.filter_ms = timed_ms(frame, [&] { view.set_filter_text(QStringLiteral("message 1999")); });
    run.unfilter_ms = timed_ms(frame, [&] { view.set_filter_text(QString()); });
    run.deselect_ms = timed_ms(frame, [&] { frame.on_deselect_all(); });
    // Undoes this run's sort and deselection so that the next mode's run does not inherit them.
    // The hook is then cleared, so later mode questions are asked normally.
    view.sort_by(-1, Qt::AscendingOrder);
    frame.on_select_all();
    quill::set_recovery_mode_dialog_hook(nullptr);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform lets the bench run headless, but a platform already set in the
    // environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: gui_load_bench STORE [COUNT] [standard|advanced|raw ...]\n", stderr);
        return 2;
    }
    const std::filesystem::path path = argv[1];
    long count = 200000;
    int first_mode_arg = 2;
    // The second argument is taken as COUNT only if it parses as a positive number. Otherwise it
    // is read as the first mode: `gui_load_bench s.dbx raw` keeps 200000 and runs raw only. Mode
    // names that are not recognised are skipped.
    if (argc > 2 && std::strtol(argv[2], nullptr, 10) > 0) {
        count = std::strtol(argv[2], nullptr, 10);
        first_mode_arg = 3;
    }
    std::vector<int> modes;
    for (int i = first_mode_arg; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "standard")
            modes.push_back(quill::RECOVERY_MODE_STANDARD);
        else if (name == "advanced")
            modes.push_back(quill::RECOVERY_MODE_ADVANCED);
        else if (name == "raw")
            modes.push_back(quill::RECOVERY_MODE_RAW);
    }
    if (modes.empty())
        modes = {quill::RECOVERY_MODE_STANDARD, quill::RECOVERY_MODE_ADVANCED,
                 quill::RECOVERY_MODE_RAW};

    // The store is written only when the file is missing. An existing file is used as it is,
    // whatever its message count.
    if (!std::filesystem::exists(path)) {
        std::printf("writing %ld messages to %s\n", count, path.c_str());
        if (!write_store(path, count))
            return 1;
    }
    std::printf("store %s, %.1f MB\n", path.c_str(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    quill::MainFrameOptions options;
    options.splash = false;
    quill::CMainFrame frame(options);
    frame.resize(1400, 900);
    frame.show();
    const QString shown = QFile::decodeName(QByteArray::fromStdString(path.string()));
    frame.add_opened_paths({shown});
    // The store just added is taken as the first top-level item of the tree.
    QTreeWidgetItem* item = tree_view(frame).tree()->topLevelItem(0);

    static const char* const NAMES[] = {"none", "standard", "advanced", "raw"};
    int failures = 0;
    for (int mode : modes) {
        // An untimed first listing warms the page cache, so the timed listing and the window both
        // read from the cache.
        run_cli_listing(path, mode); // page cache warm for both
        const CliRun cli = run_cli_listing(path, mode);
        const GuiRun gui = run_window_listing(frame, item, mode);
        const double ratio = gui.seconds / cli.seconds;
        std::printf("%-8s rows %zu (cli %zu)  cli %.3f s  window %.3f s  ratio %.2f  "
                    "longest interface stall %.1f ms over %d ticks  scroll to end %.1f ms\n"
                    "         sort by date %.1f ms  by subject %.1f ms  filter %.1f ms  "
                    "filter cleared %.1f ms  deselect all %.1f ms\n",
                    NAMES[mode], gui.rows, cli.rows, cli.seconds, gui.seconds, ratio,
                    gui.longest_stall_ms, gui.ticks, gui.scroll_ms, gui.sort_date_ms,
                    gui.sort_subject_ms, gui.filter_ms, gui.unfilter_ms, gui.deselect_ms);
        // A mode fails if the row counts differ, if the window takes more than twice as long as
        // the listing, or if any stall exceeds 100 ms. The exit status is 1 if any mode failed.
        if (gui.rows != cli.rows || ratio > 2.0 || gui.longest_stall_ms > 100.0)
            ++failures;
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
