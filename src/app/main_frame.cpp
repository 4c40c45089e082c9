/*
 * The main window: it assembles the tree, message list and preview panes, the menus, toolbar and
 * status bar, and drives the load of a DBX file on a worker thread. A load starts from
 * load_dbx_item, Reset or Reload in Advanced mode and goes through start_loading. start_loading
 * sets the running flag and hands m_worker a job that calls run_listing. The worker reaches the
 * window through send_message, which blocks until this thread has run handle_message.
 * on_worker_finished brings back saved checks and lets report_load_outcome turn the kept damage
 * records into the status bar notice. Attachments, help and the product page go through open_url,
 * whose hook, like the help folder override, lets tests replace the desktop.
 */
#include "app/main_frame.h"

#include "app/about_dialog.h"
#include "app/app_look.h"
#include "app/bottom_view.h"
#include "app/help_window.h"
#include "app/left_tree_view.h"
#include "app/message_list_model.h"
#include "app/message_list_proxy.h"
#include "app/native_path.h"
#include "app/preview.h"
#include "app/save_workflow.h"
#include "app/top_view.h"
#include "app/user_settings.h"
#include "app/window_messages.h"
#include "export/library/message_import.h"
#include "export/mapi/mapi_tags.h"
#include "export/safe_name.h"
#include "export/ui/save_options_dialog.h"
#include "recovery/listing.h"
#include "recovery/ui/progress_dialog.h"
#include "recovery/ui/recovery_mode_dialog.h"
#include "recovery/ui/window_listing_sink.h"
#include "widgets/artwork.h"
#include "widgets/show_message.h"
#include "widgets/splash_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QTreeWidgetItem>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace quill {

namespace {

// The folder list's starting width, and the widest fit_panes_to_window makes it.
constexpr int TREE_PANE_WIDTH = 200;
// The message list's starting height, and the tallest fit_panes_to_window makes it.
constexpr int TOP_VIEW_HEIGHT = 250;
// The status pane's width on windows at least 1280 pixels wide.
constexpr int STATUS_PANE_WIDTH = 500;
constexpr int TOOLBAR_ICON_SIZE = 40;
constexpr int COMPACT_TOOLBAR_ICON_SIZE = 24;
// Below this window height the toolbar and the logo switch to their compact sizes.
constexpr int COMPACT_WINDOW_HEIGHT = 600;
// The progress dialog's top-left corner, measured from the window's top-left corner.
constexpr QPoint PROGRESS_DIALOG_OFFSET(250, 320);
constexpr QSize PROGRESS_DIALOG_SIZE(400, 240);

// Empty unless set_open_url_hook was called; while it is empty, open_url asks the desktop.
OpenUrlHook& open_url_hook() {
    static OpenUrlHook hook;
    return hook;
}

// Empty means the help file is looked for in the application's folder.
QString& help_folder_override() {
    static QString folder;
    return folder;
}

// The logo at the right end of the toolbar row: a hand cursor over it, the application title
// in the status pane, and a click opens the product page.
class LogoLabel final : public QLabel {
  public:
    // The hand cursor appears only when PRODUCT_URL is not empty. Mouse tracking delivers moves
    // without a button, so hovering shows the title.
    LogoLabel(CMainFrame& frame, QWidget* parent) : QLabel(parent), m_frame(frame) {
        setObjectName(QStringLiteral("logo"));
        setAlignment(Qt::AlignCenter);
        set_compact(false);
        if (*PRODUCT_URL)
            setCursor(Qt::PointingHandCursor);
        setMouseTracking(true);
        setAccessibleName(QString::fromLatin1(APPLICATION_TITLE));
    }

    // Full size (245 x 50), or three fifths of it on a low window.
    void set_compact(bool compact) {
        // 147 x 30 is three fifths of 245 x 50. Only the compact size rescales the pixmap; the
        // full size shows the logo unchanged.
        const QSize size = compact ? QSize(147, 30) : QSize(245, 50);
        const QPixmap logo = artwork::logo();
        setPixmap(compact ? logo.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                          : logo);
        setFixedSize(size);
    }

  protected:
    void mouseMoveEvent(QMouseEvent* event) override {
        m_frame.status_pane_text(QString::fromLatin1(APPLICATION_TITLE));
        QLabel::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A press that is dragged off the logo before release does not open the page.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_frame.on_visit_webpage();
        QLabel::mouseReleaseEvent(event);
    }

  private:
    CMainFrame& m_frame;
};

// Keyboard lock indicators of the status bar. Qt tells key presses but not lock states, so
// each indicator follows the presses of its key seen by the application.
class LockIndicators final : public QObject {
  public:
    // All three indicators start disabled, which stands for off. The filter is installed on the
    // application, so it sees the key presses meant for every widget.
    LockIndicators(QLabel* caps, QLabel* num, QLabel* scroll, QObject* parent)
        : QObject(parent), m_caps(caps), m_num(num), m_scroll(scroll) {
        for (QLabel* label : {m_caps, m_num, m_scroll})
            label->setEnabled(false);
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Auto-repeat is skipped, so holding a lock key toggles its indicator once.
            if (!key->isAutoRepeat()) {
                if (key->key() == Qt::Key_CapsLock)
                    m_caps->setEnabled(!m_caps->isEnabled());
                else if (key->key() == Qt::Key_NumLock)
                    m_num->setEnabled(!m_num->isEnabled());
                else if (key->key() == Qt::Key_ScrollLock)
                    m_scroll->setEnabled(!m_scroll->isEnabled());
            }
        }
        // The filter only watches and never consumes an event.
        return QObject::eventFilter(watched, event);
    }

  private:
    QLabel* m_caps;
    QLabel* m_num;
    QLabel* m_scroll;
};

} // namespace

// Returns the hook's answer, or whether the desktop accepted the URL.
bool open_url(const QString& url) {
    if (open_url_hook())
        return open_url_hook()(url);
    return QDesktopServices::openUrl(QUrl(url));
}

// Where the stores' damage records go. A store keeps the sink it was opened with and reports to
// it whenever a read meets damage, also when a preview or a save reads the message long after
// its load has ended; so the sink lives as long as the window, never just for one load. Every
// damage goes on to the standard error stream as the command line words it; while a load runs,
// the records are also kept for the window, which shows them.
class StoreWarnings final : public DamageSink {
  public:
    // Called from the worker thread during a load and from this thread when a preview or a save
    // reads the store, hence the mutex. The lock covers only the kept list, not the write to
    // stderr. An empty text writes nothing but is still kept.
    void report(const std::string& path, const dbx_damage& damage) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_keeping)
                m_kept.push_back(damage);
        }
        const std::string text = dbx_damage_text(path, damage);
        if (!text.empty())
            std::fwrite(text.data(), 1, text.size(), stderr);
    }

    // Starts keeping the records, from none.
    void start_keeping() {
        // Clears records left over from an earlier load.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.clear();
        m_keeping = true;
    }
    // The records kept since start_keeping; none are kept after.
    std::vector<dbx_damage> stop_keeping() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_keeping = false;
        // Hands the records back and leaves the list empty for the next load.
        return std::exchange(m_kept, {});
    }

  private:
    std::mutex m_mutex;
    bool m_keeping = false;
    std::vector<dbx_damage> m_kept;
};

void set_open_url_hook(OpenUrlHook hook) {
    open_url_hook() = std::move(hook);
}

// Stays in force until set_help_folder is called with an empty string.
QString help_folder() {
    return help_folder_override().isEmpty() ? QCoreApplication::applicationDirPath()
                                            : help_folder_override();
}

void set_help_folder(const QString& folder) {
    help_folder_override() = folder;
}

// Panes are built before the commands and the status bar because the commands and counts read the
// views. m_store_warnings exists before any store opens, since every store keeps it as its sink.
// The discovered identities are copied, so they outlive the discovery value, and the first local
// store root is kept from the same result.
CMainFrame::CMainFrame(const MainFrameOptions& options, QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainFrame"));
    // Without a private folder the previews and the exports through temporary files cannot
    // work; they say so when asked, and the rest of the window works as usual.
    if (auto temp = PrivateTempFolder::create())
        m_temp_files = std::move(*temp);
    // Created before any load or preview, because stores report to this sink for as long as they
    // live.
    m_store_warnings = std::make_unique<StoreWarnings>();
    m_header_font = QFont(QStringLiteral("Arial"));
    m_header_font.setPixelSize(15);
    m_header_font.setBold(true);
    m_header_font.setStyleHint(QFont::SansSerif);
    m_app_look = read_app_look();

    setWindowTitle(QString::fromLatin1(APPLICATION_TITLE) + QStringLiteral(" v2.0"));
    setWindowIcon(artwork::app_icon());

    build_panes();
    if (options.splash) {
        auto* splash = new SplashWindow(this);
        splash->start();
        m_splash = splash;
    }
    set_app_look(m_app_look);
    build_commands();
    build_status_bar();
    status_pane_text(QString::fromLatin1(APPLICATION_TITLE));
    // The placeholder page goes into the private folder before the preview is asked to show it;
    // without that folder the preview pane gets no page from here.
    if (m_temp_files)
        write_placeholder_page(*m_temp_files);
    m_bottom_view->show_placeholder();
    if (options.discovery) {
        const Discovery discovery = discover_stores(*options.discovery);
        m_tree_view->add_discovered(discovery);
        for (const DiscoveredIdentity* identity : discovery.identities())
            m_discovered_identities.push_back(*identity);
        m_first_store_root = quill::first_local_store_root(discovery);
    }

    // The dialog shares the running flag and the worker gate, so its Cancel can stop the worker.
    m_progress_dialog = new CQuillomarentProgressDlg(this, running_flag(), &m_worker_gate);
    m_progress_dialog->hide();
    connect(m_progress_dialog, &CQuillomarentProgressDlg::cancelled, this,
            &CMainFrame::update_command_states);
    // Only a Cancel while the worker runs marks the load as cancelled; on_worker_finished reads
    // and clears the mark.
    connect(m_progress_dialog, &CQuillomarentProgressDlg::cancelled, this, [this] {
        if (m_worker.busy())
            m_load_cancelled = true;
    });

    // New rows or a reset can enable Select All and Deselect All.
    connect(m_top_view->model(), &QAbstractItemModel::rowsInserted, this,
            &CMainFrame::update_command_states);
    connect(m_top_view->model(), &QAbstractItemModel::modelReset, this,
            &CMainFrame::update_command_states);
    // The checked count follows every change of rows, checks and filter.
    for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(m_top_view->model()),
                                      static_cast<QAbstractItemModel*>(m_top_view->proxy())}) {
        connect(model, &QAbstractItemModel::rowsInserted, this, &CMainFrame::update_checked_count);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &CMainFrame::update_checked_count);
        connect(model, &QAbstractItemModel::modelReset, this, &CMainFrame::update_checked_count);
    }
    // Check changes arrive as dataChanged on the source model.
    connect(m_top_view->model(), &QAbstractItemModel::dataChanged, this,
            &CMainFrame::update_checked_count);
    // The first calls set the commands and the count for the empty list.
    update_command_states();
    update_checked_count();
    connect(m_bottom_view, &CQuillomarentBottomView::attachment_open_requested, this,
            &CMainFrame::open_attachment);
    connect(m_bottom_view, &CQuillomarentBottomView::attachment_save_requested, this,
            &CMainFrame::save_attachment);
    // The saving options' Help opens the guide's section on the saving formats.
    set_save_options_help([this](QWidget* dialog) { show_help(QStringLiteral("saving"), dialog); });
}

// Returns false, with nothing applied, when no geometry is stored or it cannot be restored; main
// then shows the window maximized. m_panes_restored keeps fit_panes_to_window from overriding the
// restored splitter sizes.
bool CMainFrame::restore_window_settings() {
    const QByteArray geometry = read_setting(SETTING_WINDOW_GEOMETRY).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        return false;
    restoreState(read_setting(SETTING_WINDOW_STATE).toByteArray());
    m_main_splitter->restoreState(read_setting(SETTING_MAIN_SPLITTER).toByteArray());
    m_right_splitter->restoreState(read_setting(SETTING_RIGHT_SPLITTER).toByteArray());
    m_panes_restored = true;
    return true;
}

// Called from closeEvent once exit is confirmed.
void CMainFrame::save_window_settings() const {
    write_setting(SETTING_WINDOW_GEOMETRY, saveGeometry());
    write_setting(SETTING_WINDOW_STATE, saveState());
    write_setting(SETTING_MAIN_SPLITTER, m_main_splitter->saveState());
    write_setting(SETTING_RIGHT_SPLITTER, m_right_splitter->saveState());
}

// Returns while a splitter has no size yet, before the window is laid out. Example: a width of 800
// gives a tree width of 160, so a tree column of 200 becomes {160, 640}. A height of 400 gives a
// list height of 180, so a list of 250 becomes {180, 220}. A width of 1200 gives 240, which is
// clamped to 200. Panes are only ever narrowed.
void CMainFrame::fit_panes_to_window() {
    const int width = m_main_splitter->width();
    const int height = m_right_splitter->height();
    if (width <= 0 || height <= 0)
        return;
    // The folder list: 200 pixels, less on a narrow window; the message list: 250 pixels, less
    // on a low one, so that the preview keeps more than half the height. Panes already smaller
    // (the user's choice) stay as they are.
    const QList<int> columns = m_main_splitter->sizes();
    const int tree = std::clamp(width / 5, 120, TREE_PANE_WIDTH);
    if (columns.size() == 2 && columns[0] > tree)
        m_main_splitter->setSizes({tree, std::max(1, width - tree)});
    const QList<int> rows = m_right_splitter->sizes();
    const int list = std::clamp(height * 45 / 100, 100, TOP_VIEW_HEIGHT);
    if (rows.size() == 2 && rows[0] > list)
        m_right_splitter->setSizes({list, std::max(1, height - list)});
}

void CMainFrame::fit_toolbar_to_window() {
    // On a low window (a small screen, or a large scale factor) the toolbar and the logo take
    // less height, for the panes.
    const bool compact = height() < COMPACT_WINDOW_HEIGHT;
    // Does nothing when the size class is unchanged, unless the toolbar has no icon size yet.
    if (compact == m_compact_toolbar && m_toolbar->iconSize().width() != 0)
        return;
    m_compact_toolbar = compact;
    const int icon = compact ? COMPACT_TOOLBAR_ICON_SIZE : TOOLBAR_ICON_SIZE;
    m_toolbar->setIconSize(QSize(icon, icon));
    // m_logo is always created as a LogoLabel in build_commands, so this cast holds.
    static_cast<LogoLabel*>(m_logo)->set_compact(compact);
}

// Example: a window 1024 pixels wide gets a status pane of 307 pixels; one 300 wide gets the
// 120-pixel minimum. The null checks cover resizes that arrive before build_status_bar and
// build_commands have run.
void CMainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The status pane is 500 pixels wide where there is room, and gives way on a small screen.
    if (m_status_pane)
        m_status_pane->setFixedWidth(width() >= 1280 ? STATUS_PANE_WIDTH
                                                     : std::max(120, width() * 3 / 10));
    if (m_toolbar)
        fit_toolbar_to_window();
    if (!m_panes_restored)
        fit_panes_to_window();
}

// Fitting again on show uses the sizes the splitters get once the window is laid out.
void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_panes_restored)
        fit_panes_to_window();
    // Without a window manager the window shown last is on top: keep the splash above it.
    if (m_splash)
        m_splash->raise();
}

// The hook is cleared first. Stopping the worker and waiting for a save both come before the
// current store is released, so neither reads a store that is gone. A wait cursor still set by
// set_busy is removed, so the cursor stack is left as it was found.
CMainFrame::~CMainFrame() {
    set_save_options_help(nullptr);
    // The worker may be waiting for this thread to carry out one of its calls: keep serving
    // them until it has stopped at its next check of the running flag.
    running_flag().store(false);
    m_worker_gate.open();
    m_worker.wait();
    wait_for_save(*this);
    if (m_busy)
        QApplication::restoreOverrideCursor();
    current_store_slot().reset();
}

// The tree and the list get this window as their WindowState. The preview gets the private folder,
// or null without one. Non-collapsible splitters keep every pane from being dragged to nothing.
// The 1000s are only shares that the splitters scale to the space they have.
void CMainFrame::build_panes() {
    m_main_splitter = new QSplitter(Qt::Horizontal, this);
    m_main_splitter->setObjectName(QStringLiteral("mainSplitter"));
    m_main_splitter->setChildrenCollapsible(false);
    m_tree_view = new CQuillomarentLeftTreeView(*this, m_main_splitter);
    m_right_splitter = new QSplitter(Qt::Vertical, m_main_splitter);
    m_right_splitter->setObjectName(QStringLiteral("rightSplitter"));
    m_right_splitter->setChildrenCollapsible(false);
    m_top_view = new CQuillomarentTopView(*this, m_right_splitter);
    m_bottom_view = new CQuillomarentBottomView(m_temp_files.get(), m_right_splitter);

    m_main_splitter->addWidget(m_tree_view);
    m_main_splitter->addWidget(m_right_splitter);
    m_right_splitter->addWidget(m_top_view);
    m_right_splitter->addWidget(m_bottom_view);
    // Extra room goes to the list and the preview; the tree and the list keep their sizes.
    m_main_splitter->setStretchFactor(0, 0);
    m_main_splitter->setStretchFactor(1, 1);
    m_right_splitter->setStretchFactor(0, 0);
    m_right_splitter->setStretchFactor(1, 1);
    m_main_splitter->setSizes({TREE_PANE_WIDTH, 1000});
    m_right_splitter->setSizes({TOP_VIEW_HEIGHT, 1000});
    setCentralWidget(m_main_splitter);
}

// The id is stored as the action's data and in m_commands, where command() finds it; a second
// action with the same id replaces the first in the map. A missing tooltip falls back to the
// prompt.
QAction* CMainFrame::add_command(int id, const QString& menu_text, const QString& prompt,
                                 const QString& tooltip, const char* object_name) {
    auto* action = new QAction(menu_text, this);
    action->setObjectName(QString::fromLatin1(object_name));
    action->setData(id);
    action->setStatusTip(prompt);
    action->setToolTip(tooltip.isEmpty() ? prompt : tooltip);
    m_commands[id] = action;
    return action;
}

// Convert and the webpage command appear only in the menus. Exit closes the window, so it goes
// through closeEvent's questions.
void CMainFrame::build_commands() {
    using artwork::ToolbarIcon;
    QAction* open = add_command(ID_OPEN_DBX_FILES, QStringLiteral("Open DBX file(s)"),
                                QStringLiteral("Open DBX file(s) to recover"),
                                QStringLiteral("Open"), "actionOpen");
    QAction* save =
        add_command(ID_SAVE_DBX_FILES, QStringLiteral("Save DBX file(s)"),
                    QStringLiteral("Save DBX  file(s)"), QStringLiteral("Save"), "actionSave");
    QAction* select_all = add_command(ID_SELECT_ALL, QStringLiteral("Select All DBX file(s)"),
                                      QStringLiteral("Select all items of the DBX file"),
                                      QStringLiteral("Select all"), "actionSelectAll");
    QAction* deselect_all = add_command(ID_DESELECT_ALL, QStringLiteral("Deselect All DBX file(s)"),
                                        QStringLiteral("DeSelect all items of the DBX file"),
                                        QStringLiteral("DeSelect all"), "actionDeselectAll");
    QAction* reset =
        add_command(ID_RESET_RECOVERY_MODE, QStringLiteral("Reset selection for recovery mode"),
                    QStringLiteral("Reset selection for recovery"), QStringLiteral("Reset"),
                    "actionResetRecoveryMode");
    QAction* exit =
        add_command(ID_APP_EXIT, QStringLiteral("E&xit"), QString(), QString(), "actionExit");
    QAction* convert = add_command(
        ID_CONVERT_STORE, QStringLiteral("Convert whole store…"),
        QStringLiteral("Convert every folder of an Outlook Express store, its folder tree kept"),
        QString(), "actionConvertStore");
    QAction* help = add_command(ID_SOFTWARE_HELP, QStringLiteral("Software Help"),
                                QStringLiteral("Help for Quillomarent DBX Recovery"),
                                QStringLiteral("Help"), "actionHelp");
    QAction* about = add_command(ID_APP_ABOUT, QStringLiteral("About Quillomarent DBX Recovery"),
                                 QStringLiteral("About for Quillomarent DBX Recovery"),
                                 QStringLiteral("About"), "actionAbout");
    QAction* webpage =
        add_command(ID_VISIT_WEBPAGE, QStringLiteral("Visit Software Webpage"),
                    QStringLiteral("Visit Software WebPage"), QString(), "actionVisitWebpage");

    // The usual keys, shown in the menus.
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    select_all->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    deselect_all->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
    help->setShortcut(QKeySequence(Qt::Key_F1));
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    open->setIcon(artwork::toolbar_icon(ToolbarIcon::Open));
    save->setIcon(artwork::toolbar_icon(ToolbarIcon::Save));
    select_all->setIcon(artwork::toolbar_icon(ToolbarIcon::SelectAll));
    deselect_all->setIcon(artwork::toolbar_icon(ToolbarIcon::DeselectAll));
    reset->setIcon(artwork::toolbar_icon(ToolbarIcon::Reset));
    help->setIcon(artwork::toolbar_icon(ToolbarIcon::Help));
    about->setIcon(artwork::toolbar_icon(ToolbarIcon::About));

    connect(open, &QAction::triggered, this, &CMainFrame::on_open);
    connect(save, &QAction::triggered, this, &CMainFrame::on_save);
    connect(select_all, &QAction::triggered, this, &CMainFrame::on_select_all);
    connect(deselect_all, &QAction::triggered, this, &CMainFrame::on_deselect_all);
    connect(reset, &QAction::triggered, this, &CMainFrame::on_reset_recovery_mode);
    connect(exit, &QAction::triggered, this, &QWidget::close);
    connect(convert, &QAction::triggered, this, &CMainFrame::on_convert_store);
    connect(help, &QAction::triggered, this, &CMainFrame::on_software_help);
    connect(about, &QAction::triggered, this, &CMainFrame::on_about);
    connect(webpage, &QAction::triggered, this, &CMainFrame::on_visit_webpage);
    // Without a product URL the webpage command stays disabled for good.
    webpage->setEnabled(*PRODUCT_URL != '\0');

    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    file->setToolTipsVisible(true);
    file->addAction(open);
    file->addAction(save);
    file->addAction(convert);
    file->addSeparator();
    file->addAction(select_all);
    file->addAction(deselect_all);
    file->addSeparator();
    file->addAction(reset);
    file->addAction(exit);
    QMenu* help_menu = bar->addMenu(QStringLiteral("&Help"));
    help_menu->setObjectName(QStringLiteral("helpMenu"));
    help_menu->addAction(help);
    help_menu->addSeparator();
    help_menu->addAction(about);
    help_menu->addAction(webpage);

    m_toolbar = addToolBar(QStringLiteral("Standard"));
    m_toolbar->setObjectName(QStringLiteral("standardToolBar"));
    m_toolbar->setIconSize(QSize(TOOLBAR_ICON_SIZE, TOOLBAR_ICON_SIZE));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    // Only these seven commands go on the toolbar; the expanding spacer after them pushes the logo
    // to the right end.
    for (QAction* action : {open, save, select_all, deselect_all, reset, help, about})
        m_toolbar->addAction(action);
    // The logo sits at the right end of the toolbar row.
    auto* spacer = new QWidget(m_toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_logo = new LogoLabel(*this, m_toolbar);
    m_toolbar->addWidget(m_logo);
}

// From left to right: the status pane, the damage notice, which takes the spare width, and the
// reload button. At the right end are the permanent widgets: the checked count and the CAP, NUM
// and SCRL indicators. The window owns LockIndicators as its parent.
void CMainFrame::build_status_bar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    m_status_pane = new QLabel(bar);
    m_status_pane->setObjectName(QStringLiteral("statusPane0"));
    m_status_pane->setFixedWidth(STATUS_PANE_WIDTH);
    m_status_pane->setTextFormat(Qt::PlainText);
    bar->addWidget(m_status_pane);
    // After a load of a damaged store: what the reader found, the whole text as the tooltip.
    m_damage_indicator = new QLabel(bar);
    m_damage_indicator->setObjectName(QStringLiteral("damageIndicator"));
    m_damage_indicator->setTextFormat(Qt::PlainText);
    m_damage_indicator->setStyleSheet(QStringLiteral("color: #b00000;"));
    // A long notice is cut rather than widening the window beyond a small screen.
    m_damage_indicator->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_damage_indicator->setMinimumWidth(80);
    m_damage_indicator->hide();
    bar->addWidget(m_damage_indicator, 1);
    m_reload_advanced = new QPushButton(QStringLiteral("Reload in Advanced mode"), bar);
    m_reload_advanced->setObjectName(QStringLiteral("reloadAdvancedButton"));
    m_reload_advanced->setToolTip(
        QStringLiteral("Load this store again, reading around its damage"));
    m_reload_advanced->hide();
    connect(m_reload_advanced, &QPushButton::clicked, this, &CMainFrame::reload_in_advanced_mode);
    bar->addWidget(m_reload_advanced);
    auto make_indicator = [bar](const char* text, const char* name) {
        auto* label = new QLabel(QString::fromLatin1(text), bar);
        label->setObjectName(QString::fromLatin1(name));
        label->setAlignment(Qt::AlignCenter);
        // Each indicator keeps room for its text plus 12 pixels.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 12);
        bar->addPermanentWidget(label);
        return label;
    };
    m_checked_count = new QLabel(bar);
    m_checked_count->setObjectName(QStringLiteral("checkedCount"));
    m_checked_count->setTextFormat(Qt::PlainText);
    bar->addPermanentWidget(m_checked_count);
    QLabel* caps = make_indicator("CAP", "indicatorCaps");
    QLabel* num = make_indicator("NUM", "indicatorNum");
    QLabel* scroll = make_indicator("SCRL", "indicatorScroll");
    new LockIndicators(caps, num, scroll, this);
}

// Numbers are grouped the US English way, whatever the system locale. Example: 1234 checked of
// 5000 rows with 300 shown gives "1,234 of 5,000 checked; 300 shown". When everything is shown the
// second part is left out.
QString checked_count_text(std::size_t checked, std::size_t rows, std::size_t shown) {
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    const auto n = [](std::size_t value) { return english.toString(qulonglong(value)); };
    QString text = QStringLiteral("%1 of %2 checked").arg(n(checked), n(rows));
    if (shown != rows)
        text += QStringLiteral("; %1 shown").arg(n(shown));
    return text;
}

// Returns until the status bar and the list exist. An empty list clears the label. "Shown" is the
// proxy's row count after filtering, and the label is set only when its text changes.
void CMainFrame::update_checked_count() {
    if (!m_checked_count || !m_top_view)
        return;
    const MessageListModel& model = *m_top_view->model();
    const std::size_t rows = model.size();
    const QString text =
        rows == 0 ? QString()
                  : checked_count_text(model.checked_count(), rows,
                                       static_cast<std::size_t>(m_top_view->proxy()->rowCount()));
    if (m_checked_count->text() != text)
        m_checked_count->setText(text);
}

QString CMainFrame::checked_count_label() const {
    return m_checked_count ? m_checked_count->text() : QString();
}

// Called on every mouse move over the tree and the logo; an unchanged text is not set again.
void CMainFrame::status_pane_text(const QString& text) {
    if (m_status_pane && m_status_pane->text() != text)
        m_status_pane->setText(text);
}

QString CMainFrame::status_pane_text() const {
    return m_status_pane ? m_status_pane->text() : QString();
}

// The look is applied and then stored for the next run, under a wait cursor.
void CMainFrame::set_app_look(int id) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_app_look = id;
    apply_app_look(id);
    store_app_look(id);
    QApplication::restoreOverrideCursor();
}

// Null for an id that add_command never registered.
QAction* CMainFrame::command(int id) const {
    const auto found = m_commands.find(id);
    return found == m_commands.end() ? nullptr : found->second;
}

// Returns until build_commands has filled the map. Every id looked up here is registered there, so
// command() is not null. Open, Save, Reset and Convert follow only the running flag; Select All
// and Deselect All also need listed rows. Help, About, Exit and the webpage command are never
// changed here.
void CMainFrame::update_command_states() {
    if (m_commands.empty())
        return;
    const bool idle = !is_running();
    for (int id : {ID_OPEN_DBX_FILES, ID_SAVE_DBX_FILES, ID_RESET_RECOVERY_MODE, ID_CONVERT_STORE})
        command(id)->setEnabled(idle);
    const bool rows = m_top_view && m_top_view->model()->size() > 0;
    for (int id : {ID_SELECT_ALL, ID_DESELECT_ALL})
        command(id)->setEnabled(rows && idle);
}

// On this thread the handler runs at once. From the worker, a blocking queued call makes the
// caller wait until this thread has run it, which is why capturing the locals by reference holds.
std::intptr_t CMainFrame::send_message(int message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (QThread::currentThread() == thread())
        return handle_message(message, wparam, lparam);
    std::intptr_t result = 0;
    QMetaObject::invokeMethod(
        this, [&] { result = handle_message(message, wparam, lparam); },
        Qt::BlockingQueuedConnection);
    return result;
}

// Unknown messages do nothing and return 0, and so does every handled one.
std::intptr_t CMainFrame::handle_message(int message, std::uintptr_t wparam, std::intptr_t) {
    // The handlers report themselves. A row or mark of -1 arrives as the largest wparam.
    switch (message) {
    case WM_PREVIEW_ITEM:
        // The cast to a signed intptr first turns a -1 sent as the largest wparam back into -1:
        // UINTPTR_MAX becomes -1, and then the int -1.
        preview_item(static_cast<int>(static_cast<std::intptr_t>(wparam)));
        break;
    case WM_PREVIEW_SELECTION:
        preview_selection(static_cast<int>(static_cast<std::intptr_t>(wparam)));
        break;
    case WM_PROGRESS_START:
        progress_start(static_cast<std::uint32_t>(wparam));
        break;
    case WM_PROGRESS_END:
        progress_end();
        break;
    default:
        break;
    }
    return 0;
}

// The mode dialog is skipped while an earlier choice applies to all files. A cancel clears that
// choice and the mode and loads nothing. message_handled is emitted either way.
void CMainFrame::load_dbx_item(QTreeWidgetItem* item) {
    if (!m_apply_mode_to_all) {
        const RecoveryModeChoice choice = ask_recovery_mode(this);
        if (!choice.accepted) {
            m_apply_mode_to_all = 0;
            m_recovery_mode = RECOVERY_MODE_NONE;
            emit message_handled(WM_LOAD_DBX_ITEM, 0);
            return;
        }
        m_recovery_mode = choice.mode;
        m_apply_mode_to_all = choice.apply_to_all;
    }
    start_loading(item);
    emit message_handled(WM_LOAD_DBX_ITEM, 0);
}

// message_handled is emitted even when the row is negative and nothing is previewed.
void CMainFrame::preview_item(int row) {
    // No row (-1) previews nothing.
    if (row >= 0)
        preview_row(static_cast<std::size_t>(row));
    emit message_handled(WM_PREVIEW_ITEM, row);
}

void CMainFrame::preview_selection(int mark) {
    if (mark >= 0)
        preview_row(static_cast<std::size_t>(mark));
    emit message_handled(WM_PREVIEW_SELECTION, mark);
}

const MessageListModel& CMainFrame::listed_rows() const {
    return *m_top_view->model();
}

bool CMainFrame::folder_item_selected() const {
    return m_tree_view->selected_item() != nullptr;
}

void CMainFrame::add_opened_paths(const QStringList& paths) {
    m_tree_view->add_opened_paths(paths);
}

void CMainFrame::add_handed_paths(const QStringList& paths) {
    m_tree_view->add_handed_paths(paths);
}

// Refuses without a selected tree item. Clearing apply-to-all first means the dialog always shows,
// and a cancel leaves it cleared with the earlier mode kept.
void CMainFrame::on_reset_recovery_mode() {
    QTreeWidgetItem* item = m_tree_view->selected_item();
    if (!item) {
        show_message(this, QStringLiteral("Please select .dbx file(s) to select recovery mode."),
                     MSG_OK_INFO);
        return;
    }
    m_apply_mode_to_all = 0;
    const RecoveryModeChoice choice = ask_recovery_mode(this);
    if (!choice.accepted)
        return;
    m_recovery_mode = choice.mode;
    m_apply_mode_to_all = choice.apply_to_all;
    start_loading(item);
}

// Checks still on screen are remembered under the old path and mode before m_current_dbx_path
// changes. The job captures the mode and the native path by value, so changes to m_recovery_mode
// during the load do not reach it.
void CMainFrame::start_loading(QTreeWidgetItem* item) {
    if (!item)
        return;
    const QString path = CQuillomarentLeftTreeView::item_path(item);
    if (path.isEmpty())
        return;
    // Everything that could start a second worker is refused while the running flag is set, but the
    // thread of the last load may still be returning: wait for it to end first.
    m_worker.join();
    remember_checks();
    m_current_dbx_path = path;
    running_flag().store(true);
    update_command_states();

    WindowWorker::Job job;
    job.receiver = this;
    job.window = this;
    job.tuning = m_listing_tuning;
    job.gate = &m_worker_gate;
    job.work = [this, mode = m_recovery_mode, file = native_path(path)](WindowListingSink& sink) {
        // The load's damage warnings are kept for the window, which shows them; the scan's
        // percentage line is the console's, the dialog shows the same progress.
        m_store_warnings->start_keeping();
        ListingContext context{running_flag(), sink, &sink, current_store_slot(),
                               dbx_console{nullptr, nullptr, m_store_warnings.get()}};
        run_listing(context, mode, file);
        // Remaining rows are sent to the window before the damage records are collected.
        sink.flush();
        std::vector<dbx_damage> damage = m_store_warnings->stop_keeping();
        if (damage.empty())
            return;
        // The work runs on the worker's thread, so the warnings are queued to this window's
        // thread.
        QMetaObject::invokeMethod(
            this,
            [this, damage = std::move(damage), path = file.string()] {
                show_load_warnings(damage, path);
            },
            Qt::QueuedConnection);
    };
    job.finished = [this] { on_worker_finished(); };
    // m_loaded_mode records what this load used, for report_load_outcome and for the keys of the
    // saved checks. The call with nothing clears the previous load's warnings and notice.
    m_load_cancelled = false;
    m_loaded_mode = m_recovery_mode;
    show_load_warnings({}, {});
    m_worker.start(std::move(job));
}

// An empty list clears m_load_warnings. The notice is hidden either way; report_load_outcome shows
// it again when the load ends.
void CMainFrame::show_load_warnings(const std::vector<dbx_damage>& damage,
                                    const std::string& path) {
    // Every damage as the command line words it (a chain that ends early, which the command
    // line does not report, by its reason); the status line is chosen when the load has ended.
    QString all;
    for (const dbx_damage& d : damage) {
        std::string text = dbx_damage_text(path, d);
        if (text.empty())
            text = dbx_damage_reason(d) + "\n";
        all += QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    }
    m_load_warnings = all.trimmed();
    show_load_notice(QString(), QString(), false);
}

// An empty text hides the notice; the reload button's visibility is set on its own.
void CMainFrame::show_load_notice(const QString& text, const QString& details,
                                  bool offer_advanced) {
    m_damage_indicator->setText(text);
    m_damage_indicator->setToolTip(details);
    m_damage_indicator->setVisible(!text.isEmpty());
    m_reload_advanced->setVisible(offer_advanced);
}

QString CMainFrame::load_notice() const {
    return m_damage_indicator->text();
}

// Goes through the cases in order. If a Standard or Advanced load has no store and no rows, the
// file could not be opened. If the store is not of the messages kind and there are no rows, it is
// not a message store. With no warnings the notice clears. A Standard load with warnings suggests
// Advanced mode and offers the button. Every other case shows the first finding. The details fall
// back to all warnings when no line starts with "warning:".
void CMainFrame::report_load_outcome() {
    // The reader's warnings are pairs of lines: what is damaged, then advice for the command
    // line, which has no place in the window; the window gives its own advice.
    QStringList found;
    for (const QString& line : m_load_warnings.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("warning:")))
            found.append(line.mid(8).trimmed());
    }
    const QString details = found.join(QLatin1Char('\n'));
    const std::size_t rows = listed_row_count();
    const int mode = m_loaded_mode;
    if (mode == RECOVERY_MODE_STANDARD || mode == RECOVERY_MODE_ADVANCED) {
        const dbx_file* store = current_store();
        if (!store && rows == 0) {
            show_load_notice(QStringLiteral("This file could not be opened"), details, false);
            return;
        }
        if (store && store->kind != DBX_KIND_MESSAGES && rows == 0) {
            show_load_notice(store->kind == DBX_KIND_FOLDERS
                                 ? QStringLiteral("This file is not an Outlook Express message "
                                                  "store: it is the list of a store's folders")
                                 : QStringLiteral("This file is not an Outlook Express message "
                                                  "store"),
                             details, false);
            return;
        }
    }
    if (found.isEmpty() && m_load_warnings.isEmpty()) {
        show_load_notice(QString(), QString(), false);
        return;
    }
    if (mode == RECOVERY_MODE_STANDARD) {
        show_load_notice(QStringLiteral("This store is damaged: try Advanced mode"),
                         details.isEmpty() ? m_load_warnings : details, true);
        return;
    }
    // Advanced and Raw read around the damage already: say what was found.
    QString first =
        found.isEmpty() ? m_load_warnings.section(QLatin1Char('\n'), 0, 0) : found.front();
    // "DBX file <path> is corrupted (<what>)": the path is the file on display; say what.
    const qsizetype detail = first.indexOf(QStringLiteral(" is corrupted ("));
    // Example: "DBX file /m/Inbox.dbx is corrupted (X)" keeps "X": the marker is 15 characters,
    // and chopped(1) drops the closing parenthesis. With three findings the notice reads "Damaged
    // store (3 warnings): X".
    if (detail >= 0 && first.endsWith(QLatin1Char(')')))
        first = first.mid(detail + 15).chopped(1);
    const QString count =
        found.size() > 1 ? QStringLiteral(" (%1 warnings)").arg(found.size()) : QString();
    show_load_notice(QStringLiteral("Damaged store%1: %2").arg(count, first),
                     details.isEmpty() ? m_load_warnings : details, false);
}

// Ignored while running or before any load. The item is found at any depth by its path.
// m_recovery_mode stays Advanced afterwards, so later loads skipped by apply-to-all also use it.
void CMainFrame::reload_in_advanced_mode() {
    if (is_running() || m_current_dbx_path.isEmpty())
        return;
    QTreeWidgetItem* item = m_tree_view->item_of_path(m_current_dbx_path);
    if (!item)
        return;
    m_recovery_mode = RECOVERY_MODE_ADVANCED;
    start_loading(item);
}

// Checks are keyed by path and mode, so the same file's rows in another mode are kept apart.
// Nothing is stored while nothing is shown or the list is empty. A list with every row checked
// matches what the listing gives, so its entry is dropped instead of stored.
void CMainFrame::remember_checks() {
    const MessageListModel& model = *m_top_view->model();
    if (m_shown_rows.first.isEmpty() || model.size() == 0)
        return;
    // Only a choice differs from the listing's own checks (every row checked).
    if (model.checked_count() == model.size())
        m_saved_checks.erase(m_shown_rows);
    else
        m_saved_checks[m_shown_rows] = model.checks();
}

// The rows on show now belong to the path and mode just loaded. A cancelled load keeps the
// listing's own checks. The cancel text goes into the list's status label after the outcome is
// reported, and then the mark is cleared.
void CMainFrame::on_worker_finished() {
    m_worker.join();
    m_shown_rows = {m_current_dbx_path, m_loaded_mode};
    if (!m_load_cancelled) {
        // The checks the user left on this store's rows earlier in the run come back, when the
        // listing gave the same rows.
        const auto saved = m_saved_checks.find(m_shown_rows);
        if (saved != m_saved_checks.end())
            m_top_view->model()->set_checks(saved->second);
    }
    if (listed_row_count() > 0)
        m_top_view->fit_columns();
    report_load_outcome();
    if (m_load_cancelled) {
        m_top_view->status_label()->set_text(
            QStringLiteral(" Loading stopped: %1 items found before it was cancelled. ")
                .arg(listed_row_count()));
        m_load_cancelled = false;
    }
    update_command_states();
    emit load_finished();
}

void CMainFrame::on_open() {
    // These is_running checks cover calls that do not come through the disabled actions.
    if (is_running())
        return;
    m_tree_view->add_dbx_files();
}

void CMainFrame::on_save() {
    // The save workflow belongs to this window and does its own checks.
    SaveWorkflow::of(*this).on_save_command();
}

void CMainFrame::on_select_all() {
    if (is_running())
        return;
    m_top_view->set_all_checked(true);
}

void CMainFrame::on_deselect_all() {
    if (is_running())
        return;
    m_top_view->set_all_checked(false);
}

// show_help checks for the file again; this path opens the guide at its start.
void CMainFrame::on_software_help() {
    const QString path = QDir(help_folder()).filePath(QString::fromLatin1(HELP_FILE_NAME));
    if (!QFileInfo(path).isFile()) {
        show_message(this,
                     QStringLiteral("Quillomarent DBX Recovery help file not found, please "
                                    "re-install the software. "),
                     MSG_OK_INFO);
        return;
    }
    show_help(QString());
}

namespace {

// The attachment's name as the preview lists it, with its raw bytes.
struct AttachmentFile {
    QString name;
    std::string data;
};

// The `index`-th of the attachments the preview lists (in the message's order), with its bytes.
std::optional<AttachmentFile> preview_attachment(const CQuillomarentBottomView& pane, int index) {
    // Example: a message with a.txt, b.txt and a.txt in that order is listed as a.txt, b.txt,
    // a.txt, the last one first. Index 2 is list entry 0, "a.txt". One entry before it in message
    // order shares that name, so the first a.txt of the message is skipped and the second is
    // returned.
    const std::shared_ptr<const std::string> bytes = pane.message_bytes();
    QListWidget* list = pane.attachment_list();
    const int count = list->count();
    if (!bytes || index < 0 || index >= count)
        return std::nullopt;
    // The list shows them last first; an attachment is found by its name, the n-th of a name
    // for the n-th list entry of that name.
    const QString name = list->item(count - 1 - index)->text();
    int same_before = 0;
    for (int i = 0; i < index; ++i)
        same_before += list->item(count - 1 - i)->text() == name ? 1 : 0;
    // The preview's bytes are parsed again on each call. A name is taken from the long file name
    // first, then the short one.
    auto message = library::import_internet_message(*bytes);
    if (!message)
        return std::nullopt;
    for (const mapi::Attachment& attachment : message->attachments) {
        const std::string* long_name = attachment.props.get_string(mapi::PR_ATTACH_LONG_FILENAME);
        const std::string* short_name = attachment.props.get_string(mapi::PR_ATTACH_FILENAME);
        const std::string* stored = long_name ? long_name : short_name;
        if (!stored || QString::fromStdString(*stored) != name)
            continue;
        if (same_before-- > 0)
            continue;
        const std::string* data = attachment.props.get_string(mapi::PR_ATTACH_DATA_BIN);
        // An attachment without data is returned with empty bytes, not as missing.
        return AttachmentFile{name, data ? *data : std::string()};
    }
    return std::nullopt;
}

} // namespace

// Takes the part after the last dot, trimmed and lower-cased. Example: "report.PDF.EXE " gives
// "exe", so it is a program. A name with no dot has no suffix and is not a program.
bool is_program_file_name(const QString& name) {
    // Types that run as programs when the desktop opens them.
    static const QStringList PROGRAM_SUFFIXES = {
        "exe", "com", "bat", "cmd", "scr", "pif", "vbs", "vbe",      "js",      "jse", "wsf",
        "wsh", "msi", "msp", "jar", "ps1", "sh",  "run", "appimage", "desktop", "lnk", "reg",
        "hta", "cpl", "dll", "py",  "pl",  "bin", "elf", "deb",      "rpm",     "apk", "command"};
    const QString suffix = QFileInfo(name.trimmed()).suffix().toLower();
    return !suffix.isEmpty() && PROGRAM_SUFFIXES.contains(suffix);
}

// Returns false when there is no such attachment or no private folder, when the user declines the
// program warning, or when the file cannot be written. The warning's text is rich text, so the
// name is HTML-escaped. A failure to create the folder is ignored here and shows up as a failed
// write. open_url's answer is not checked: once the file is written the result is true.
bool CMainFrame::open_attachment(int index) {
    const std::optional<AttachmentFile> file = preview_attachment(*m_bottom_view, index);
    if (!file || !m_temp_files)
        return false;
    if (is_program_file_name(file->name) &&
        show_message(this,
                     QStringLiteral("\u201C%1\u201D is a program: opening it runs it, and a "
                                    "program sent by mail can harm this computer.<br>Open it "
                                    "anyway?")
                         .arg(file->name.toHtmlEscaped()),
                     MSG_YESNO_QUESTION) != MSG_RESULT_YES)
        return false;
    // Into the preview's folder, emptied with the next preview and at exit.
    const std::filesystem::path folder =
        *m_temp_files / std::filesystem::path(std::string(TEMP_WORK_FOLDER)) / "attachments";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto written = write_unique_file(folder, file->name.toStdString(), file->data);
    if (!written) {
        show_message(this,
                     QStringLiteral("The attachment could not be opened: %1")
                         .arg(QString::fromStdString(written.error().detail).toHtmlEscaped()),
                     MSG_OK_ERROR);
        return false;
    }
    open_url(QUrl::fromLocalFile(QFile::decodeName(written->c_str())).toString());
    return true;
}

// Needs no private folder. The destination dialog starts in the last save folder, and the chosen
// folder is remembered before the write. On success the status pane shows the written path.
bool CMainFrame::save_attachment(int index) {
    const std::optional<AttachmentFile> file = preview_attachment(*m_bottom_view, index);
    if (!file)
        return false;
    const QString folder =
        browse_for_destination(this, read_setting(SETTING_LAST_SAVE_FOLDER).toString());
    if (folder.isEmpty())
        return false;
    write_setting(SETTING_LAST_SAVE_FOLDER, folder);
    const auto written =
        write_unique_file(native_path(folder), file->name.toStdString(), file->data);
    if (!written) {
        show_message(this,
                     QStringLiteral("The attachment could not be saved: %1")
                         .arg(QString::fromStdString(written.error().detail).toHtmlEscaped()),
                     MSG_OK_ERROR);
        return false;
    }
    status_pane_text(QStringLiteral("Attachment saved as ") + QFile::decodeName(written->c_str()));
    return true;
}

HelpWindow* CMainFrame::help_window() const {
    // The pointer is null once the help window has been destroyed.
    return m_help_window.data();
}

// Example: the anchor "saving" opens the guide with the fragment #saving. A help window is reused
// only while its parent is the owner asked for now; otherwise the old one is closed and a new one
// is made under that owner.
void CMainFrame::show_help(const QString& anchor, QWidget* owner) {
    const QString path = QDir(help_folder()).filePath(QString::fromLatin1(HELP_FILE_NAME));
    if (!QFileInfo(path).isFile()) {
        show_message(owner ? owner : this,
                     QStringLiteral("Quillomarent DBX Recovery help file not found, please "
                                    "re-install the software. "),
                     MSG_OK_INFO);
        return;
    }
    QUrl url = QUrl::fromLocalFile(path);
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    // The desktop's viewer first; where none is registered the launcher fails, and the guide
    // shows in a window of its own. A help window asked for by a modal dialog belongs to it, so
    // that it can be used while the dialog is open.
    if (open_url(url.toString()))
        return;
    QWidget* parent = owner ? owner : this;
    if (!m_help_window || m_help_window->parentWidget() != parent) {
        if (m_help_window)
            m_help_window->close();
        m_help_window = new HelpWindow(parent);
    }
    m_help_window->show_guide(path, anchor);
}

void CMainFrame::on_about() {
    show_about_box(this);
}

void CMainFrame::on_visit_webpage() {
    // Does nothing when PRODUCT_URL is empty.
    if (*PRODUCT_URL)
        open_url(QString::fromLatin1(PRODUCT_URL));
}

std::size_t CMainFrame::listed_row_count() const {
    return m_top_view->model()->size();
}

void CMainFrame::remove_listed_rows() {
    m_top_view->model()->remove_all_rows();
}

void CMainFrame::append_listed_rows(std::vector<message_row>&& rows) {
    m_top_view->model()->append_rows(std::move(rows));
}

// The command states are refreshed with each label change during a load.
void CMainFrame::set_list_status_label(const QString& text) {
    m_top_view->status_label()->set_text(text);
    update_command_states();
}

void CMainFrame::set_views_enabled(bool enabled) {
    m_top_view->list()->setEnabled(enabled);
    m_tree_view->tree()->setEnabled(enabled);
    update_command_states();
}

// Repeated calls with the same value change nothing, so each override cursor set here is removed
// exactly once. The destructor removes one still set.
void CMainFrame::set_busy(bool busy) {
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Does nothing before the preview pane exists.
void CMainFrame::reset_preview() {
    if (m_bottom_view) {
        m_bottom_view->reset_preview();
        m_bottom_view->show_placeholder();
        m_bottom_view->update();
    }
}

// The units are bytes only while the worker runs in a mode other than Standard and the maximum
// equals the file's size. Example: an Advanced load of a 4194304-byte file with a maximum of
// 4194304 counts bytes; a Standard load always counts emails. The dialog is placed at a fixed
// offset and size from the window's corner.
void CMainFrame::progress_start(std::uint32_t maximum) {
    m_progress_dialog->show();
    // The scans of Advanced and Raw loads count the file's bytes; everything else counts rows.
    ProgressUnits units = ProgressUnits::Emails;
    if (m_worker.busy() && m_recovery_mode != RECOVERY_MODE_STANDARD && maximum > 0) {
        const QFileInfo file(m_current_dbx_path);
        if (file.exists() &&
            static_cast<std::uint64_t>(file.size()) == static_cast<std::uint64_t>(maximum))
            units = ProgressUnits::Bytes;
    }
    m_progress_dialog->progress_start(maximum, units);
    const QPoint origin = mapToGlobal(QPoint(0, 0)) + PROGRESS_DIALOG_OFFSET;
    m_progress_dialog->setGeometry(QRect(origin, PROGRESS_DIALOG_SIZE));
    m_progress_dialog->update();
    emit message_handled(WM_PROGRESS_START, maximum);
}

void CMainFrame::progress_step(const char* text, std::uint64_t position) {
    // Every step shows the dialog again, also after Cancel hid it.
    if (!m_progress_dialog->isVisible())
        m_progress_dialog->show();
    // A null text is shown as "(null)".
    m_progress_dialog->progress_step(text ? QString::fromUtf8(text) : QStringLiteral("(null)"),
                                     position);
    emit message_handled(WM_PROGRESS_STEP, static_cast<qint64>(position));
}

void CMainFrame::progress_end() {
    // Does nothing once the progress dialog is gone.
    if (!m_progress_dialog)
        return;
    m_progress_dialog->progress_end();
    m_progress_dialog->hide();
    emit message_handled(WM_PROGRESS_END, 0);
}

// A minimized window is first shown maximized. Exit is refused while a worker runs and needs a
// Yes. Then, in order: Raw rows are released, the preview and placeholder files are removed, the
// window settings are saved, and the product page opens when PRODUCT_URL is set.
void CMainFrame::closeEvent(QCloseEvent* event) {
    if (isMinimized())
        showMaximized();
    if (is_running()) {
        show_message(this,
                     QStringLiteral("Please stop the running process to exit the application."),
                     MSG_OK_INFO);
        event->ignore();
        return;
    }
    if (show_message(this, QStringLiteral("Do you really want to exit?"), MSG_YESNO_QUESTION) !=
        MSG_RESULT_YES) {
        event->ignore();
        return;
    }
    // Raw rows own their records: release them with the rows.
    if (m_recovery_mode == RECOVERY_MODE_RAW)
        m_top_view->model()->remove_all_rows();
    if (m_temp_files) {
        remove_preview_temp_folder(*m_temp_files);
        remove_placeholder_page(*m_temp_files);
    }
    save_window_settings();
    on_visit_webpage();
    QMainWindow::closeEvent(event);
}

} // namespace quill
