#pragma once

#include "engine/dbx_file.h"

#include <QFont>
#include <QString>
#include <atomic>
#include <cstddef>

class QTreeWidgetItem;
class QWidget;

namespace quill {

class PrivateTempFolder;

// What the panes of the main window know of it: the flag a worker runs under, the store of the
// rows on display, and the few requests a pane makes of the window. The main window is the one
// real implementation; a test gives a pane a small state of its own instead of a whole window.
class WindowState {
  public:
    virtual ~WindowState() = default;

    // Set while a worker loads, saves or converts; the progress dialog's Cancel clears it. The
    // panes ignore the user's input while it is set.
    bool is_running() const { return m_running.load(); }
    // The flag itself, for the workers (a listing or a writer reads it at every row and clears
    // it when it ends) and the progress dialog's Cancel. Set only by whatever starts a worker.
    std::atomic<bool>& running_flag() { return m_running; }
    // Test hook: sets the flag as a running worker does, to try what the panes and the window
    // refuse while one runs.
    void set_running_for_test(bool running) { m_running.store(running); }

    // The store the rows on display were read from (Standard, Advanced); null when none is open
    // (Raw rows, nothing loaded, a file that could not be opened).
    dbx_file* current_store() const { return m_current_store.get(); }

    // Requests of the panes, carried out on the interface thread. A folder-list item is to be
    // loaded (WM_LOAD_DBX_ITEM): a press on its label, Enter or Space.
    virtual void load_dbx_item(QTreeWidgetItem* item) = 0;
    // A press on row `row` of the listing (WM_PREVIEW_ITEM); -1 stands for no row.
    virtual void preview_item(int row) = 0;
    // A key moved the selection mark to row `mark` of the listing (WM_PREVIEW_SELECTION); -1 when
    // no row is selected.
    virtual void preview_selection(int mark) = 0;

    // The status bar's text pane.
    virtual void status_pane_text(const QString& text) = 0;
    virtual QString status_pane_text() const = 0;
    // The widget that owns the panes' dialogs and messages.
    virtual QWidget* dialog_owner() = 0;
    // The bold font of the panes' headings, also the tree's once a file is opened.
    virtual QFont heading_font() const = 0;
    // The private folder of the preview's files; null when none could be made.
    virtual const PrivateTempFolder* temp_files() const = 0;
    // Empties the preview pane and shows its placeholder.
    virtual void reset_preview() = 0;

  protected:
    // Where the loading worker's listing puts the store it opens, replacing the last one.
    DbxFilePtr& current_store_slot() { return m_current_store; }

  private:
    std::atomic<bool> m_running{false};
    DbxFilePtr m_current_store;
};

} // namespace quill
