#pragma once

#include "discovery/store_discovery.h"

#include <QStringList>
#include <QTreeWidget>
#include <QWidget>
#include <functional>

class QLabel;

namespace quill {

class WindowState;

// The folder list's tree. A press on an item's label (not its icon, button or the empty part of
// the row) asks the main window to load it, unless a worker runs.
class CVarnethTreeCtrl : public QTreeWidget {
    Q_OBJECT
  public:
    CVarnethTreeCtrl(WindowState& state, QWidget* parent);

    // True when `pos` (viewport coordinates) is on the text of `item`.
    bool is_on_label(QTreeWidgetItem* item, const QPoint& pos) const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Enter or Space on an item loads it, as a click on its label does.
    void keyPressEvent(QKeyEvent* event) override;
    // The status line follows the current item, moved by keys or the mouse.
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

  private:
    WindowState& m_state;
};

// The left pane: the "Folder List" label above the tree of DBX files, each item named by the
// file's name and standing for its full path. Files come from Open, from drops, from the
// command line and from store discovery.
class CQuillomarentLeftTreeView : public QWidget {
    Q_OBJECT
  public:
    CQuillomarentLeftTreeView(WindowState& state, QWidget* parent);

    CVarnethTreeCtrl* tree() const { return m_tree; }

    // The Open command: asks for files and adds them as opened files.
    void add_dbx_files();
    // Adds paths as opened files (bold, in the header font), refusing those already listed.
    void add_opened_paths(const QStringList& paths);
    // Adds dropped paths: those with ".dbx" in them, not bold; others are skipped silently.
    void drop_files(const QStringList& paths);
    // True when no top-level item has exactly this text.
    bool is_in_tree(const QString& path) const;
    // Store discovery: the Outlook Express identities found in the places of `options`, with
    // their store files, below an "Outlook Express" and an "Identities" node. Returns 1 when an
    // identity list was walked, 0 when nothing was added. Silent on every failure.
    int discover_stores(const DiscoveryOptions& options);
    void add_discovered(const Discovery& discovery);

    QTreeWidgetItem* selected_item() const;
    // The first item, at any depth, that stands for `path`; null when none does.
    QTreeWidgetItem* item_of_path(const QString& path) const;

    // Files handed over by a second start of the program: added as opened files, and the
    // window comes to the front.
    void add_handed_paths(const QStringList& paths);

    // A file item shows the file's name; its full path is kept under this role (and shown in
    // the status line, its folder as the tooltip). Nodes have none.
    static constexpr int PATH_ROLE = Qt::UserRole + 1;
    // The path an item stands for: its full path, or the text of a node.
    static QString item_path(const QTreeWidgetItem* item);

    static constexpr const char* LABEL_TEXT = "      Folder List";

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QTreeWidgetItem* append_item(const QString& path, bool bold);
    static QTreeWidgetItem* make_file_item(const QString& path);
    void refuse_duplicate(const QString& path);

    WindowState& m_state;
    QLabel* m_label = nullptr;
    CVarnethTreeCtrl* m_tree = nullptr;
};

// Test hook for the Open command's file dialog: returns the chosen paths (empty: cancelled).
using OpenFilesHook = std::function<QStringList(QWidget* owner)>;
void set_open_files_hook(OpenFilesHook hook);

} // namespace quill
