/*
 * The left pane of the main window: a label over a tree of DBX files, fed by Open, drops, second
 * starts and store discovery. CVarnethTreeCtrl turns a left press on an item's label, or Enter or
 * Space, into a WindowState::load_dbx_item call, and it does nothing while a worker runs. It also
 * puts the hovered or current item's path in the status pane. CQuillomarentLeftTreeView builds
 * file items with make_file_item, which keeps the full path under PATH_ROLE. Before adding a path
 * it checks the top-level items with is_in_tree and refuses a listed path with a message. Tests
 * can replace the Open dialog through set_open_files_hook.
 */
#include "app/left_tree_view.h"

#include "app/preview.h"
#include "app/user_settings.h"
#include "app/window_state.h"
#include "widgets/artwork.h"
#include "widgets/show_message.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QVBoxLayout>

namespace quill {

namespace {

// The pane and its label share this background: the label is given a copy of the pane's palette.
const QColor PANE_BACKGROUND(191, 219, 255);
// The label's fixed height in pixels; the tree takes the rest of the pane.
constexpr int LABEL_HEIGHT = 18;
// The image of an opened or dropped file.
constexpr int TREE_IMAGE_FILE = 1;
// The images of discovery's items: the Outlook Express node, the Identities node, and the
// identities with their store files.
constexpr int TREE_IMAGE_OUTLOOK_EXPRESS = 0;
// Equal to TREE_IMAGE_FILE, so the Identities node and opened or dropped files show the same
// image.
constexpr int TREE_IMAGE_IDENTITIES = 1;
// Identity nodes and the store files below them share this image.
constexpr int TREE_IMAGE_IDENTITY = 2;

// A function-local static, so the hook exists at its first use. It stays empty until
// set_open_files_hook is called, and while it is empty the real dialog is used.
OpenFilesHook& open_files_hook() {
    static OpenFilesHook hook;
    return hook;
}

// Arial, 15 pixels, bold: the main window builds its header font the same way, with a sans-serif
// style hint added.
QFont pane_font() {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(15);
    font.setBold(true);
    return font;
}

QStringList ask_for_files(QWidget* owner) {
    if (open_files_hook())
        return open_files_hook()(owner);
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    const QString last = read_setting(SETTING_LAST_OPEN_FOLDER).toString();
    // A remembered folder that no longer exists is skipped, and the dialog opens in its own
    // default folder.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        dialog.setDirectory(last);
    dialog.setNameFilter(QStringLiteral("DBX File(s) (*.dbx)"));
    dialog.setDefaultSuffix(QStringLiteral("dbx"));
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

} // namespace

// Passing an empty function brings back the real file dialog.
void set_open_files_hook(OpenFilesHook hook) {
    open_files_hook() = std::move(hook);
}

// Double clicks do not expand items because mousePressEvent toggles expansion itself. Mouse
// tracking on the viewport delivers moves without a button held, so hovering updates the status
// pane.
CVarnethTreeCtrl::CVarnethTreeCtrl(WindowState& state, QWidget* parent)
    : QTreeWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("folderTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(false);
    setAllColumnsShowFocus(true);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setIconSize(QSize(16, 16));
    // Long paths scroll sideways rather than being cut.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
}

// Builds the style option the view would paint the item with, then asks the style for the text
// rectangle. Full-row selection stretches that rectangle to the row's end, so its width is cut to
// the text's advance plus a focus margin on each side.
bool CVarnethTreeCtrl::is_on_label(QTreeWidgetItem* item, const QPoint& pos) const {
    const QModelIndex index = indexFromItem(item);
    if (!index.isValid())
        return false;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.index = index;
    option.text = item->text(0);
    option.features |= QStyleOptionViewItem::HasDisplay;
    if (!item->icon(0).isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.icon = item->icon(0);
    }
    option.font = item->font(0);
    option.fontMetrics = QFontMetrics(option.font);
    // The rectangle in viewport coordinates; `pos` must use the same coordinates.
    QRect text = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
    // Full-row selection makes the text cell reach the edge; the label is the text itself.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    // Example: a 300-pixel text cell, text 80 pixels wide and a margin of 3 give a label 86 pixels
    // wide; a press at x offset 120 in the cell misses it.
    text.setWidth(
        std::min(text.width(), option.fontMetrics.horizontalAdvance(option.text) + 2 * margin));
    return text.contains(pos);
}

// The base handler runs first, so the current item and the selection already follow the press
// before a load starts.
void CVarnethTreeCtrl::mousePressEvent(QMouseEvent* event) {
    QTreeWidget::mousePressEvent(event);
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    if (m_state.is_running() || !item)
        return;
    // Only a left press on the text loads. The expansion below follows any press on an item with
    // children, whatever the button or the place in the row.
    if (event->button() == Qt::LeftButton && is_on_label(item, pos))
        m_state.load_dbx_item(item);
    // The walk starts at the first top-level item, so one press on a collapsed parent opens every
    // item in the tree.
    if (item->childCount() > 0) {
        if (item->isExpanded()) {
            item->setExpanded(false);
        } else {
            // Open the whole tree below, items that become visible included.
            for (QTreeWidgetItem* visible = topLevelItem(0); visible; visible = itemBelow(visible))
                visible->setExpanded(true);
        }
    }
}

// Only Return, Enter and Space load, and only without modifiers. Keypad Enter carries
// KeypadModifier, so that modifier alone is allowed. Every other key keeps the tree's usual
// navigation.
void CVarnethTreeCtrl::keyPressEvent(QKeyEvent* event) {
    const bool load_key = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                          event->key() == Qt::Key_Space;
    if (!load_key || event->modifiers() & ~Qt::KeypadModifier) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    // Accepted even when nothing loads, so Space never reaches the base handler while a worker
    // runs.
    event->accept();
    QTreeWidgetItem* item = currentItem();
    if (m_state.is_running() || !item)
        return;
    // Selecting the current item makes selected_item(), which Reset relies on, report the item
    // just loaded.
    item->setSelected(true);
    m_state.load_dbx_item(item);
}

// A current item with an empty path leaves the status pane's earlier text in place.
void CVarnethTreeCtrl::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeWidget::currentChanged(current, previous);
    if (QTreeWidgetItem* item = itemFromIndex(current); item) {
        const QString path = CQuillomarentLeftTreeView::item_path(item);
        if (!path.isEmpty())
            m_state.status_pane_text(path);
    }
}

// The pane is cleared first, so hovering the tree's empty area leaves it blank.
void CVarnethTreeCtrl::mouseMoveEvent(QMouseEvent* event) {
    QTreeWidget::mouseMoveEvent(event);
    m_state.status_pane_text(QString());
    if (QTreeWidgetItem* item = itemAt(event->position().toPoint()); item) {
        const QString path = CQuillomarentLeftTreeView::item_path(item);
        if (!path.isEmpty())
            m_state.status_pane_text(path);
    }
}

// autoFillBackground makes the pane paint its palette's window colour. The label is watched by
// eventFilter so that hovering it shows its text. The tree gets the layout's stretch and fills the
// height below the fixed label.
CQuillomarentLeftTreeView::CQuillomarentLeftTreeView(WindowState& state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("treeView"));
    setAcceptDrops(true);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, PANE_BACKGROUND);
    setPalette(colours);

    m_label = new QLabel(QString::fromLatin1(LABEL_TEXT), this);
    m_label->setObjectName(QStringLiteral("folderListLabel"));
    m_label->setFont(pane_font());
    m_label->setFixedHeight(LABEL_HEIGHT);
    m_label->setAutoFillBackground(true);
    m_label->setPalette(colours);
    m_label->setMouseTracking(true);
    m_label->installEventFilter(this);

    m_tree = new CVarnethTreeCtrl(state, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_label);
    layout->addWidget(m_tree, 1);
}

// The event goes on unchanged: the filter only reads mouse moves.
bool CQuillomarentLeftTreeView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_label && event->type() == QEvent::MouseMove)
        m_state.status_pane_text(m_label->text());
    return QWidget::eventFilter(watched, event);
}

// Compares item_path of the top-level items only, by exact string. It returns false at the first
// match and true when no top-level item matches, so true means the path may be added. Discovered
// store files sit below nodes and take no part in the check.
bool CQuillomarentLeftTreeView::is_in_tree(const QString& path) const {
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        if (item_path(m_tree->topLevelItem(i)) == path)
            return false;
    return true;
}

// A null item gives an empty string. File items answer with PATH_ROLE, and nodes without it answer
// with their text.
QString CQuillomarentLeftTreeView::item_path(const QTreeWidgetItem* item) {
    if (!item)
        return {};
    const QVariant path = item->data(0, PATH_ROLE);
    return path.isValid() ? path.toString() : item->text(0);
}

// Example: "/home/u/mail/Inbox.dbx" shows as "Inbox.dbx" with the tooltip "/home/u/mail". A path
// with no file name part shows whole.
QTreeWidgetItem* CQuillomarentLeftTreeView::make_file_item(const QString& path) {
    const QFileInfo file(path); // names only: nothing is read from the disk
    const QString name = file.fileName();
    auto* item = new QTreeWidgetItem(QStringList{name.isEmpty() ? path : name});
    item->setData(0, PATH_ROLE, path);
    item->setToolTip(0, file.path());
    return item;
}

// The bold font copies the tree's current font, which add_opened_paths has just set to the heading
// font.
QTreeWidgetItem* CQuillomarentLeftTreeView::append_item(const QString& path, bool bold) {
    QTreeWidgetItem* item = make_file_item(path);
    item->setIcon(0, QIcon(artwork::tree_image(TREE_IMAGE_FILE)));
    if (bold) {
        QFont font = m_tree->font();
        font.setBold(true);
        item->setFont(0, font);
    }
    m_tree->addTopLevelItem(item);
    return item;
}

// The discovery value is a temporary: only the items built from it stay.
int CQuillomarentLeftTreeView::discover_stores(const DiscoveryOptions& options) {
    const Discovery discovery = quill::discover_stores(options);
    add_discovered(discovery);
    return discovery.walked() ? 1 : 0;
}

// Does nothing when no identity list was walked. Each other call adds a further "Outlook Express"
// top-level node. Store files get PATH_ROLE through make_file_item, so a press loads them and
// item_of_path finds them.
void CQuillomarentLeftTreeView::add_discovered(const Discovery& discovery) {
    if (!discovery.walked())
        return;
    QFont bold = m_tree->font();
    bold.setBold(true);
    auto make = [&bold](QTreeWidgetItem* parent, const QString& text, int image) {
        auto* item = new QTreeWidgetItem(parent, QStringList{text});
        item->setIcon(0, QIcon(artwork::tree_image(image)));
        item->setFont(0, bold);
        return item;
    };
    QTreeWidgetItem* outlook =
        make(nullptr, QStringLiteral("Outlook Express"), TREE_IMAGE_OUTLOOK_EXPRESS);
    m_tree->addTopLevelItem(outlook);
    QTreeWidgetItem* identities =
        make(outlook, QStringLiteral("Identities"), TREE_IMAGE_IDENTITIES);
    // Every identity node sits directly below the Identities node; its tooltip says which
    // registry it came from, as the same identity may be on a disk and in a prefix.
    for (const StoreSource& source : discovery.sources) {
        // decodeName turns the registry file's native bytes into a QString for the tooltip.
        const QString registry = QFile::decodeName(source.registry_file.c_str());
        for (const DiscoveredIdentity& identity : source.identities) {
            QTreeWidgetItem* node =
                make(identities, QString::fromStdString(identity.key_name), TREE_IMAGE_IDENTITY);
            node->setToolTip(0, registry);
            for (const std::filesystem::path& file : identity.files) {
                QTreeWidgetItem* item = make_file_item(QFile::decodeName(file.c_str()));
                item->setIcon(0, QIcon(artwork::tree_image(TREE_IMAGE_IDENTITY)));
                item->setFont(0, bold);
                node->addChild(item);
            }
        }
    }
    // Expand the whole tree, items that become visible included.
    for (QTreeWidgetItem* visible = m_tree->topLevelItem(0); visible;
         visible = m_tree->itemBelow(visible))
        visible->setExpanded(true);
}

// Informs through the window's dialog owner; the path is not added.
void CQuillomarentLeftTreeView::refuse_duplicate(const QString& path) {
    show_message(m_state.dialog_owner(), path + QStringLiteral(" is already present in the tree."),
                 MSG_OK_INFO);
}

// Each path is checked against the tree as it stands, so a path listed twice in `paths` is added
// once and then refused once.
void CQuillomarentLeftTreeView::add_opened_paths(const QStringList& paths) {
    for (const QString& path : paths) {
        if (!is_in_tree(path)) {
            refuse_duplicate(path);
            continue;
        }
        // From the first opened file on, the tree is drawn in the bold header font.
        m_tree->setFont(m_state.heading_font());
        append_item(path, true);
    }
}

// A cancelled dialog returns with nothing changed. Otherwise the folder of the first chosen file
// is remembered, and the wait cursor covers removing the old previews, adding the files and
// resetting the preview pane to its placeholder.
void CQuillomarentLeftTreeView::add_dbx_files() {
    const QStringList paths = ask_for_files(m_state.dialog_owner());
    if (paths.isEmpty())
        return;
    // The next Open starts in the folder of these files.
    write_setting(SETTING_LAST_OPEN_FOLDER, QFileInfo(paths.front()).absolutePath());
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Previews of the files shown so far are of no further use.
    if (m_state.temp_files())
        remove_preview_temp_folder(*m_state.temp_files());
    add_opened_paths(paths);
    m_state.reset_preview();
    QApplication::restoreOverrideCursor();
}

// Surrounding whitespace is trimmed. The ".dbx" test is a case-sensitive substring test, so
// "a.dbx.bak" passes and "A.DBX" is skipped. Duplicates are refused as for opened files. Dropped
// items are not bold and leave the tree's font as it is.
void CQuillomarentLeftTreeView::drop_files(const QStringList& paths) {
    for (const QString& dropped : paths) {
        const QString path = dropped.trimmed();
        if (!path.contains(QStringLiteral(".dbx")))
            continue;
        if (is_in_tree(path))
            append_item(path, false);
        else
            refuse_duplicate(path);
    }
}

// A minimized window comes back maximized. It is raised and activated before the files are added,
// so an empty list only brings it to the front.
void CQuillomarentLeftTreeView::add_handed_paths(const QStringList& paths) {
    QWidget* window = m_state.dialog_owner()->window();
    if (window->isMinimized())
        window->showMaximized();
    window->raise();
    window->activateWindow();
    add_opened_paths(paths);
}

// The iterator walks the whole tree depth-first in display order; the first match wins.
QTreeWidgetItem* CQuillomarentLeftTreeView::item_of_path(const QString& path) const {
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        if (item_path(*it) == path)
            return *it;
    return nullptr;
}

// Single selection keeps at most one selected item.
QTreeWidgetItem* CQuillomarentLeftTreeView::selected_item() const {
    const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

// Any drag is accepted, so the cursor shows a drop as allowed; dropEvent sorts the files out.
void CQuillomarentLeftTreeView::dragEnterEvent(QDragEnterEvent* event) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void CQuillomarentLeftTreeView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

// Data without URLs is ignored. URLs that are not local files are left out without a message.
void CQuillomarentLeftTreeView::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!data || !data->hasUrls()) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    drop_files(paths);
    // The dropped files are neither moved nor copied: the source keeps them.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

} // namespace quill
