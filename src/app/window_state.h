#pragma once

#include "engine/dbx_file.h"

#include <QFont>
#include <QString>
#include <atomic>
#include <cstdint>

class QWidget;

namespace quill {

class PrivateTempFolder;

// What the panes of the main window know of it: the flag a worker runs under, the store of the
// rows on display, and the few requests a pane makes of the window. The main window is the one
// real implementation; a test gives a pane a small state of its own instead of a whole window.
class WindowState {
  public:
    virtual ~WindowState() = default;

    // Set while a worker loads or saves; the progress dialog's Cancel clears it. The panes
    // ignore the user's input while it is set.
    bool is_running() const { return running.load(); }
    // The flag itself, for the workers and the progress dialog.
    std::atomic<bool> running{false};
    // The store the rows on display were read from (Standard, Advanced); the loading worker
    // replaces it while it lists.
    DbxFilePtr current_store;

    // Delivers a window message (WM_*). Returns the handler's result.
    virtual std::intptr_t send_message(int message, std::uintptr_t wparam = 0,
                                       std::intptr_t lparam = 0) = 0;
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
};

} // namespace quill
