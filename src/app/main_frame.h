#pragma once

#include "app/preview.h"
#include "app/window_state.h"
#include "discovery/store_discovery.h"
#include "engine/dbx_file.h"
#include "export/private_temp.h"
#include "export/store_convert.h"
#include "recovery/message_row.h"
#include "recovery/ui/listing_window.h"
#include "recovery/ui/window_worker.h"
#include "recovery/ui/worker_gate.h"

#include <QFont>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QLabel;
class QPushButton;
class QSplitter;
class QToolBar;
class QTreeWidgetItem;

namespace quill {

class CQuillomarentBottomView;
class HelpWindow;
class MessageListModel;
class CQuillomarentLeftTreeView;
class CQuillomarentProgressDlg;
class CQuillomarentTopView;
class StoreWarnings;

// The product's page, opened by "Visit Software Webpage", the logo and at exit. The product
// has no page yet: while this is empty, those open nothing and the menu item is disabled.
inline constexpr const char* PRODUCT_URL = "";
inline constexpr const char* APPLICATION_TITLE = "Quillomarent DBX Recovery";
// The user guide's start page, looked for in the executable's folder.
inline constexpr const char* HELP_FILE_NAME = "Quillomarent DBX Recovery.html";

// The folder holding the help file: the executable's, unless a test has named another.
QString help_folder();
void set_help_folder(const QString& folder);

struct MainFrameOptions {
    bool splash = true; // the splash window at creation
    // Where store discovery looks at creation; none: no discovery.
    std::optional<DiscoveryOptions> discovery;
};

// True for a file name of a type that runs as a program when opened ("setup.exe", "run.sh").
bool is_program_file_name(const QString& name);

// "1,204 of 36,112 checked", with "; 120 shown" when fewer rows are shown than listed.
QString checked_count_text(std::size_t checked, std::size_t rows, std::size_t shown);

// Test hook for opening web pages and files with the desktop's handler: true when a program
// took the address.
using OpenUrlHook = std::function<bool(const QString&)>;
void set_open_url_hook(OpenUrlHook hook);
// Opens a web page or a file with the desktop's handler (or the test hook); true when a program
// took it.
bool open_url(const QString& url);

// The main window: it owns the session's state, the three panes, the progress dialog and the
// one loading worker. Its state is used on the interface thread only, except the WindowState's
// running flag, which the workers and the progress dialog's Cancel clear, and its store, which
// the loading worker replaces while it lists. The panes and the progress dialog are found by
// their object names ("treeView", "topView", "bottomView", "progressDialog").
class CMainFrame : public QMainWindow, public ListingWindow, public WindowState {
    Q_OBJECT
  public:
    explicit CMainFrame(const MainFrameOptions& options = {}, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Delivers a window message with a number for its parameter: the progress messages
    // WM_PROGRESS_START (wparam: the range maximum) and WM_PROGRESS_END, and the previews
    // WM_PREVIEW_ITEM and WM_PREVIEW_SELECTION (wparam: the row, or the selection mark). At once
    // on the interface thread, from any other thread as a blocking queued call. A folder-list
    // item goes through load_dbx_item and a progress step with its text through progress_step.
    // Returns the handler's result.
    std::intptr_t send_message(int message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

    // WindowState: the panes' requests. Each reports itself with message_handled (the row or
    // mark as the parameter; 0 for a folder-list item).
    void load_dbx_item(QTreeWidgetItem* item) override;
    void preview_item(int row) override;
    void preview_selection(int mark) override;

    void status_pane_text(const QString& text) override;
    QString status_pane_text() const override;
    QWidget* dialog_owner() override { return this; }
    QFont heading_font() const override { return m_header_font; }

    // The mode of the rows on display (RECOVERY_MODE_*), and whether it applies to every file
    // loaded next without asking (1) or the next load asks (0).
    int recovery_mode() const { return m_recovery_mode; }
    int apply_mode_to_all() const { return m_apply_mode_to_all; }
    // The store file of the rows on display; empty before the first load.
    const QString& current_dbx_path() const { return m_current_dbx_path; }
    // The rows on display, for the save and the preview.
    const MessageListModel& listed_rows() const;
    // True when an item of the folder list is selected.
    bool folder_item_selected() const;
    // Previews row `row` of the listing in the preview pane (the handler of the preview
    // messages, in preview.cpp).
    PreviewOutcome preview_row(std::size_t row);

    // The folder list's files: those named on the command line, and those a second start of
    // the program hands over (the window comes to the front).
    void add_opened_paths(const QStringList& paths);
    void add_handed_paths(const QStringList& paths);

    // The first discovered identity's Store Root, the local store that Save as DBX writes into;
    // store discovery fills it. Without it the local store is the default store folder.
    const std::optional<std::filesystem::path>& first_store_root() const {
        return m_first_store_root;
    }
    // Test hook: names another local store.
    void set_first_store_root(std::optional<std::filesystem::path> root) {
        m_first_store_root = std::move(root);
    }
    // Test hook: how the loading worker hands rows and steps over to the window.
    void set_listing_tuning(const WindowListingSink::Tuning& tuning) { m_listing_tuning = tuning; }

    int app_look() const { return m_app_look; }
    // Applies the visual style (210 to 218) and stores it as "ApplicationLook".
    void set_app_look(int id);

    // The action of a command id (ID_*), or null.
    QAction* command(int id) const;
    // Enables the commands by the running flag and the list's row count.
    void update_command_states();

    // Restores the size, state and pane sizes of the last run; false when none were stored.
    bool restore_window_settings();
    // Stores them for the next run (done when the window closes).
    void save_window_settings() const;
    // Pane sizes that suit the window's present size: the folder list and the message list
    // keep usable shares of a small screen (or a large scale factor) and the preview the rest.
    void fit_panes_to_window();
    void fit_toolbar_to_window();

    // The attachments of the message in the preview, `index` counted in the message's order
    // among those the preview lists. Open: written to the private folder and handed to the
    // desktop, after a question for a type that runs as a program. Save: into a folder the user
    // chooses (the last one offered), beside any file of the same name, never over it. Both
    // false when nothing was opened or saved.
    bool open_attachment(int index);
    bool save_attachment(int index);

    // Command handlers.
    void on_open();
    void on_save();
    void on_select_all();
    void on_deselect_all();
    void on_reset_recovery_mode();
    void on_software_help();
    // The guide at one of its sections (an element id; empty: its start), with the desktop's
    // viewer, or in the help window when no program takes it. `owner` is the window the help
    // window belongs to (a modal dialog asking for it), the main window when null.
    void show_help(const QString& anchor, QWidget* owner = nullptr);
    // The help window last opened inside the application, or null.
    HelpWindow* help_window() const;
    void on_about();
    void on_visit_webpage();
    // "Convert whole store…": asks for a Store Root and what to make of it, then converts it on
    // the worker (convert_store.cpp).
    void on_convert_store();
    // Converts on the worker with progress and Cancel, then opens the report; false when a
    // worker is busy.
    bool start_convert(const ConvertOptions& options);
    // Where the loading and saving workers wait while the user is asked whether to stop them.
    WorkerGate& worker_gate() { return m_worker_gate; }

    // True while the loading worker's thread has not finished.
    bool worker_busy() const { return m_worker.busy(); }
    // Lets the loading worker end: a listing clears the running flag before its thread has handed
    // over its last rows and enabled the views again, so whatever starts new work on the rows waits
    // for that first (serving the calls the worker waits on).
    void finish_loading() { m_worker.wait(); }

    // ListingWindow: what the loading worker changes, on the interface thread.
    std::size_t listed_row_count() const override;
    void remove_listed_rows() override;
    void append_listed_rows(std::vector<message_row>&& rows) override;
    void set_list_status_label(const QString& text) override;
    void set_views_enabled(bool enabled) override;
    void set_busy(bool busy) override;
    void reset_preview() override;
    void progress_start(std::uint32_t maximum) override;
    void progress_step(const char* text, std::uint64_t position) override;
    void progress_end() override;

    // "1,204 of 36,112 checked" (with "; 120 shown" under a filter); empty without rows.
    QString checked_count_label() const;

    // The damage warnings of the last load, as the store reader wrote them; empty when none.
    QString load_warnings() const { return m_load_warnings; }
    // What the status bar says about the last load (a file that is no message store, damage);
    // empty when there is nothing to say.
    QString load_notice() const;
    // Loads the file on display again in Advanced mode (offered for a damaged store).
    void reload_in_advanced_mode();

    // The window's private temporary folder (the preview's files, the exports' temporary
    // messages), removed with the window; null when none could be made.
    const PrivateTempFolder* temp_files() const override { return m_temp_files.get(); }

  signals:
    // After a window message has been handled (for the views around and for tests).
    void message_handled(int message, qint64 wparam);
    // The loading worker has returned.
    void load_finished();
    // A conversion has ended; `report` is its report.html (empty when none was written).
    void convert_finished(const QString& report);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // First of the members: the panes made in the constructor already use it.
    std::unique_ptr<PrivateTempFolder> m_temp_files;
    // The damage sink of every store the window opens; it lives as long as the window, since
    // an open store reports to it whenever a later read (a preview, a save) meets damage.
    std::unique_ptr<StoreWarnings> m_store_warnings;

    std::intptr_t handle_message(int message, std::uintptr_t wparam, std::intptr_t lparam);
    void start_loading(QTreeWidgetItem* item);
    void on_worker_finished();
    void show_load_warnings(const std::vector<dbx_damage>& damage, const std::string& path);
    void show_load_notice(const QString& text, const QString& details, bool offer_advanced);
    void report_load_outcome();
    void update_checked_count();
    // Keeps the check marks of the rows on display for their store and mode.
    void remember_checks();

    void build_panes();
    void build_commands();
    void build_status_bar();
    QAction* add_command(int id, const QString& menu_text, const QString& prompt,
                         const QString& tooltip, const char* object_name);

    QFont m_header_font;
    int m_recovery_mode = RECOVERY_MODE_NONE;
    int m_apply_mode_to_all = 0;
    QString m_current_dbx_path;
    CQuillomarentLeftTreeView* m_tree_view = nullptr;
    CQuillomarentTopView* m_top_view = nullptr;
    CQuillomarentBottomView* m_bottom_view = nullptr;
    CQuillomarentProgressDlg* m_progress_dialog = nullptr;
    std::optional<std::filesystem::path> m_first_store_root;
    // The identities store discovery found, for the conversion's choice of Store Root.
    std::vector<DiscoveredIdentity> m_discovered_identities;
    WindowListingSink::Tuning m_listing_tuning;

    int m_app_look = 0;
    bool m_busy = false;
    std::map<int, QAction*> m_commands;
    QToolBar* m_toolbar = nullptr;
    QLabel* m_logo = nullptr;
    QLabel* m_status_pane = nullptr;
    QLabel* m_damage_indicator = nullptr;
    QPushButton* m_reload_advanced = nullptr;
    int m_loaded_mode = 0;         // the mode of the last load
    bool m_panes_restored = false; // the user's pane sizes of the last run are in place
    bool m_compact_toolbar = false;
    QLabel* m_checked_count = nullptr;
    // The store and mode of the rows on display, and the checks the user left on other stores'
    // rows in this run, by store and mode.
    std::pair<QString, int> m_shown_rows;
    std::map<std::pair<QString, int>, std::vector<bool>> m_saved_checks;
    QString m_load_warnings;
    bool m_load_cancelled = false;
    QPointer<QWidget> m_splash;
    QPointer<HelpWindow> m_help_window;
    QSplitter* m_main_splitter = nullptr;
    QSplitter* m_right_splitter = nullptr;
    WorkerGate m_worker_gate;
    WindowWorker m_worker;
};

} // namespace quill
