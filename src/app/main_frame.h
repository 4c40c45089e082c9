#pragma once

#include "app/window_state.h"
#include "discovery/store_discovery.h"
#include "engine/dbx_file.h"
#include "export/private_temp.h"
#include "recovery/message_row.h"
#include "recovery/ui/listing_window.h"
#include "recovery/ui/window_worker.h"

#include <QFont>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QSplitter;
class QToolBar;
class QTreeWidgetItem;

namespace quill {

class CQuillomarentBottomView;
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

// Test hook for opening web pages and files with the desktop's handler.
using OpenUrlHook = std::function<void(const QString&)>;
void set_open_url_hook(OpenUrlHook hook);

// The main window: it owns the session's state, the three panes, the progress dialog and the
// one loading worker. Every field is used on the interface thread, except `running`, which the
// worker and the progress dialog's Cancel clear, and `current_store`, which the worker replaces
// while it lists.
class CMainFrame : public QMainWindow, public ListingWindow, public WindowState {
    Q_OBJECT
  public:
    explicit CMainFrame(const MainFrameOptions& options = {}, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The state record; `running` and `current_store` are the WindowState's.
    QFont header_font;
    int recovery_mode = RECOVERY_MODE_NONE;
    int apply_mode_to_all = 0;
    CQuillomarentTopView* top_view = nullptr;
    CQuillomarentBottomView* bottom_view = nullptr;
    QString current_dbx_path;
    CQuillomarentLeftTreeView* tree_view = nullptr;
    CQuillomarentProgressDlg* progress_dialog = nullptr;
    // The first discovered identity's Store Root, the local store that Save as DBX writes into;
    // store discovery fills it. Without it the local store is the default store folder.
    std::optional<std::filesystem::path> first_store_root;
    // How the loading worker hands rows and steps over to the window.
    WindowListingSink::Tuning listing_tuning;

    // Delivers a window message (WM_*): at once on the interface thread, from any other thread
    // as a blocking queued call. Returns the handler's result.
    std::intptr_t send_message(int message, std::uintptr_t wparam = 0,
                               std::intptr_t lparam = 0) override;

    void status_pane_text(const QString& text) override;
    QString status_pane_text() const override;
    QWidget* dialog_owner() override { return this; }
    QFont heading_font() const override { return header_font; }

    int app_look() const { return m_app_look; }
    // Applies the visual style (210 to 218) and stores it as "ApplicationLook".
    void set_app_look(int id);

    // The action of a command id (ID_*), or null.
    QAction* command(int id) const;
    // Enables the commands by `running` and the list's row count.
    void update_command_states();

    // Command handlers.
    void on_open();
    void on_save();
    void on_select_all();
    void on_deselect_all();
    void on_reset_recovery_mode();
    void on_software_help();
    void on_about();
    void on_visit_webpage();

    // True while the loading worker's thread has not finished.
    bool worker_busy() const { return m_worker.busy(); }
    // Lets the loading worker end: a listing clears `running` before its thread has handed over
    // its last rows and enabled the views again, so whatever starts new work on the rows waits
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

    // The damage of the last load, as the command line words it; empty when none.
    QString load_warnings() const { return m_load_warnings; }

    // The window's private temporary folder (the preview's files, the exports' temporary
    // messages), removed with the window; null when none could be made.
    const PrivateTempFolder* temp_files() const override { return m_temp_files.get(); }

  signals:
    // After a window message has been handled (for the views around and for tests).
    void message_handled(int message, qint64 wparam);
    // The loading worker has returned.
    void load_finished();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // First of the members: the panes made in the constructor already use it.
    std::unique_ptr<PrivateTempFolder> m_temp_files;
    // The damage sink of every store the window opens; it lives as long as the window, since
    // an open store reports to it whenever a later read (a preview, a save) meets damage.
    std::unique_ptr<StoreWarnings> m_store_warnings;

    std::intptr_t handle_message(int message, std::uintptr_t wparam, std::intptr_t lparam);
    void on_load_dbx_item(QTreeWidgetItem* item);
    void start_loading(QTreeWidgetItem* item);
    void on_worker_finished();
    void show_load_warnings(const std::vector<dbx_damage>& damage, const std::string& path);

    void build_panes();
    void build_commands();
    void build_status_bar();
    QAction* add_command(int id, const QString& menu_text, const QString& prompt,
                         const QString& tooltip, const char* object_name);

    int m_app_look = 0;
    bool m_busy = false;
    std::map<int, QAction*> m_commands;
    QToolBar* m_toolbar = nullptr;
    QLabel* m_logo = nullptr;
    QLabel* m_status_pane = nullptr;
    QLabel* m_damage_indicator = nullptr;
    QString m_load_warnings;
    bool m_load_cancelled = false;
    QPointer<QWidget> m_splash;
    QSplitter* m_main_splitter = nullptr;
    QSplitter* m_right_splitter = nullptr;
    WindowWorker m_worker;
};

} // namespace quill
