/*
 * Builds the saving-options dialog and the Outlook Express folder chooser that the DBX format
 * opens from it. OK on the options dialog either runs the chooser (DBX) or the destination folder
 * browser (every other format), and the dialog closes only once one of them gives a target.
 * ask_save_options drives the dialog and copies the results out; the StoreNamespace the chooser
 * read is passed along by shared_ptr so the export writes into the same one. Each hook is a
 * function-local static std::function; while it is empty, the real exec() or file dialog runs.
 */
#include "export/ui/save_options_dialog.h"

#include "export/store_namespace.h"
#include "widgets/show_message.h"

#include <QButtonGroup>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

namespace quill {

namespace {

// Painted over the whole window by the paintEvent of both dialogs.
const QColor DIALOG_BACKGROUND(191, 218, 255);

// `format` is both the id within the button group and the index into m_radios; `control_id` goes
// on the button as the "controlId" property.
struct FormatButton {
    int format;
    int control_id;
    const char* object_name;
    const char* text;
};

// In the order the dialog shows them.
constexpr FormatButton FORMAT_BUTTONS[] = {
    {OUTPUT_FORMAT_EML, 1016, "emlRadio",
     "Save as EML (Select this option to save emails as EML file(s)"},
    {OUTPUT_FORMAT_DBX, 1018, "dbxRadio",
     "Save as DBX (Select this option to save emails as DBX file(s)"},
    {OUTPUT_FORMAT_MSG, 1042, "msgRadio",
     "Save as MSG (Select this option to save emails as MSG file(s)"},
    {OUTPUT_FORMAT_RTF, 1043, "rtfRadio",
     "Save as RTF (Select this option to save emails as RTF file(s)"},
    {OUTPUT_FORMAT_PST, 1038, "pstRadio",
     "Save as PST (Select this option save emails as PST file(s)"},
    {OUTPUT_FORMAT_MBOX, 1044, "mboxRadio",
     "Save as MBOX (one mailbox file for Thunderbird and other mail clients)"},
};

// A function-local static, so the hook exists at its first use whatever order statics are
// initialized in; empty means exec() is used.
SaveOptionsDialogHook& options_hook() {
    static SaveOptionsDialogHook hook;
    return hook;
}

DbxFolderDialogHook& folder_hook() {
    static DbxFolderDialogHook hook;
    return hook;
}

DestinationChooserHook& destination_hook() {
    static DestinationChooserHook hook;
    return hook;
}

SaveOptionsHelp& save_options_help() {
    static SaveOptionsHelp help;
    return help;
}

// Auto-default is off so that Enter triggers only the button that setDefault marks, not whichever
// button has focus.
QPushButton* make_button(QWidget* parent, const QString& text, const char* name, int id) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setProperty("controlId", id);
    button->setAutoDefault(false);
    return button;
}

void paint_background(QWidget& widget) {
    QPainter painter(&widget);
    painter.fillRect(widget.rect(), DIALOG_BACKGROUND);
}

// With a hook set, the hook gets the dialog instead of the user, and its int is compared to
// QDialog::Accepted as exec()'s would be.
int run_folder_dialog(CVarnethDlgSaveEmailsAsDBX& dialog) {
    if (folder_hook())
        return folder_hook()(dialog);
    return dialog.exec();
}

} // namespace

CQuillomarentSaveEmailsFilesDlg::CQuillomarentSaveEmailsFilesDlg(QWidget* parent,
                                                                 std::filesystem::path store_folder)
    : QDialog(parent), m_store_folder(std::move(store_folder)) {
    setObjectName(QStringLiteral("saveOptionsDialog"));
    setWindowTitle(QStringLiteral("Saving Options for Emails"));
    setModal(true);

    auto* group_box = new QGroupBox(QStringLiteral("Select Saving Type:"), this);
    group_box->setObjectName(QStringLiteral("savingTypeGroup"));
    group_box->setFlat(true);
    auto* group_layout = new QVBoxLayout(group_box);
    // One exclusive group: checking one button clears the other four.
    auto* buttons = new QButtonGroup(this);
    for (const FormatButton& entry : FORMAT_BUTTONS) {
        auto* radio = new QRadioButton(QString::fromLatin1(entry.text), group_box);
        radio->setObjectName(QString::fromLatin1(entry.object_name));
        radio->setProperty("controlId", entry.control_id);
        buttons->addButton(radio, entry.format);
        group_layout->addWidget(radio);
        // m_radios is indexed by format, with OUTPUT_FORMAT_LAST + 1 slots; a format without a row
        // in FORMAT_BUTTONS keeps a null slot.
        m_radios[entry.format] = radio;
    }
    // The starting choice; ask_save_options may move it with check_format before the dialog shows.
    m_radios[OUTPUT_FORMAT_EML]->setChecked(true);

    QPushButton* ok = make_button(this, QStringLiteral("OK"), "okButton", 1);
    QPushButton* cancel = make_button(this, QStringLiteral("Cancel"), "cancelButton", 2);
    QPushButton* help = make_button(this, QStringLiteral("Help"), "helpButton", 1020);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CQuillomarentSaveEmailsFilesDlg::on_ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Help shows the guide's section on the saving formats, when the window has said how.
    connect(help, &QPushButton::clicked, this, [this] {
        if (save_options_help())
            save_options_help()(this);
    });

    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    button_row->addWidget(ok);
    button_row->addWidget(cancel);
    button_row->addWidget(help);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group_box);
    layout->addLayout(button_row);
    // Width is at least 440 and height comes from the layout: a hint of 400x220 gives a fixed
    // 440x220.
    setFixedSize(sizeHint().expandedTo(QSize(440, 0)));
}

// A value out of range, or a format that has no button, leaves the current check (EML at first) as
// it is.
void CQuillomarentSaveEmailsFilesDlg::check_format(int format) {
    if (format >= OUTPUT_FORMAT_EML && format <= OUTPUT_FORMAT_LAST && m_radios[format])
        m_radios[format]->setChecked(true);
}

// The first checked button in format order; OUTPUT_FORMAT_NONE when none is checked.
int CQuillomarentSaveEmailsFilesDlg::checked_format() const {
    for (int format = OUTPUT_FORMAT_EML; format <= OUTPUT_FORMAT_LAST; ++format)
        if (m_radios[format]->isChecked())
            return format;
    return OUTPUT_FORMAT_NONE;
}

QRadioButton* CQuillomarentSaveEmailsFilesDlg::radio(int format) const {
    if (format < OUTPUT_FORMAT_EML || format > OUTPUT_FORMAT_LAST)
        return nullptr;
    return m_radios[format];
}

// Accepts only once a target is known: a cancelled folder chooser or an empty browse returns with
// the options dialog still open and m_format unchanged.
void CQuillomarentSaveEmailsFilesDlg::on_ok() {
    const int format = checked_format();
    if (format == OUTPUT_FORMAT_DBX) {
        CVarnethDlgSaveEmailsAsDBX folders(this, m_store_folder);
        if (run_folder_dialog(folders) != QDialog::Accepted) {
            // Drops what an earlier accepted choice left, so a cancelled chooser leaves no folder
            // or store behind.
            m_target_folder_id = 0;
            m_store.reset();
            return;
        }
        m_target_folder_id = folders.folder_id();
        m_store = folders.store_namespace();
        // A DBX result carries its folder id and store, not a path.
        m_destination.clear();
    } else {
        const QString path = browse_for_destination(this, m_start_folder);
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            // The message is parented to the window that owns the dialog when there is one, else
            // to the dialog itself.
            show_message(parentWidget() ? parentWidget() : this,
                         QStringLiteral("Please select path to save the selected emails."),
                         MSG_OK_INFO);
            return;
        }
        m_destination = path;
    }
    m_format = format;
    accept();
}

void CQuillomarentSaveEmailsFilesDlg::paintEvent(QPaintEvent*) {
    paint_background(*this);
}

// With an empty `store_folder`, m_store stays null, the tree stays empty and no error is shown.
CVarnethDlgSaveEmailsAsDBX::CVarnethDlgSaveEmailsAsDBX(QWidget* parent,
                                                       std::filesystem::path store_folder)
    : QDialog(parent) {
    setObjectName(QStringLiteral("dbxFolderDialog"));
    setWindowTitle(QStringLiteral("Select Folder to save emails"));
    setModal(true);

    auto* label = new QLabel(QStringLiteral("Select Folder to save recovered email(s):"), this);
    label->setObjectName(QStringLiteral("folderLabel"));
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("folderTree"));
    m_tree->setProperty("controlId", 1023);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    // -1 turns off the opening of branches when something is dragged over them.
    m_tree->setAutoExpandDelay(-1);
    m_tree->setIconSize(QSize(16, 16));
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("storeErrorLabel"));
    m_error->setWordWrap(true);
    // Plain text, so that a file name in the error detail is shown as it is and not read as
    // markup.
    m_error->setTextFormat(Qt::PlainText);
    m_error->setVisible(false);

    // One branch open at a time: the item chosen opens, the branches beside it close.
    connect(m_tree, &QTreeWidget::itemExpanded, this,
            &CVarnethDlgSaveEmailsAsDBX::keep_one_branch_open);
    // Expands each ancestor that has children, from the top down. Going downward matters:
    // keep_one_branch_open leaves open only items on the way up from the one just expanded, so
    // expanding a parent after its child would collapse the child.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [](QTreeWidgetItem* current) {
        std::vector<QTreeWidgetItem*> branch;
        for (QTreeWidgetItem* up = current; up; up = up->parent())
            if (up->childCount() > 0)
                branch.push_back(up);
        for (auto it = branch.rbegin(); it != branch.rend(); ++it)
            (*it)->setExpanded(true);
    });

    QPushButton* ok = make_button(this, QStringLiteral("OK"), "okButton", 1);
    QPushButton* cancel = make_button(this, QStringLiteral("Cancel"), "cancelButton", 2);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CVarnethDlgSaveEmailsAsDBX::on_ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    button_row->addWidget(ok);
    button_row->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(m_tree, 1);
    layout->addWidget(m_error);
    layout->addLayout(button_row);
    resize(320, 360);

    if (store_folder.empty())
        return;
    // Shared because it outlives this dialog: on_ok of the options dialog copies it, and from
    // there it reaches SaveOptions and the export.
    m_store = std::make_shared<StoreNamespace>(std::move(store_folder));
    if (Status read = m_store->initialize(); !read) {
        const Error& error = read.error();
        m_error->setText(QStringLiteral("The folders of the Outlook Express store cannot be "
                                        "read: ") +
                         QFile::decodeName(QByteArray::fromStdString(error.detail)));
        m_error->setVisible(true);
        // Reset so that store_namespace() returns null for a store that did not read.
        m_store.reset();
        return;
    }
    // Starts from folder id 0, placing its subfolders at the tree's top level.
    fill_folder_tree(0, m_tree->invisibleRootItem(), 0);
}

CVarnethDlgSaveEmailsAsDBX::~CVarnethDlgSaveEmailsAsDBX() = default;

// Depth-first: each folder's item is made, then its subfolders are filled under it before the next
// sibling. Depth 0 is the top level, and calls above 64 return at once, so at most 65 levels
// appear. Handle 0 means there are no subfolders and nothing to close; any other handle is closed
// after the last subfolder.
void CVarnethDlgSaveEmailsAsDBX::fill_folder_tree(std::uint32_t folder_id, QTreeWidgetItem* parent,
                                                  int depth) {
    // The store's own parent links cannot loop (the namespace lists only folders under the
    // top), and a tree deeper than this is no use to anyone.
    constexpr int MAX_DEPTH = 64;
    if (depth > MAX_DEPTH)
        return;
    FolderProps props;
    const SubFolderHandle handle = m_store->get_first_sub_folder(folder_id, props);
    if (handle == 0)
        return;
    // Made once, at the first call, and shared by every chooser.
    static const QIcon folder_icon = style()->standardIcon(QStyle::SP_DirIcon);
    do {
        // Narrow texts are shown byte for byte as the characters of the same codes.
        auto* item = new QTreeWidgetItem(parent, {QString::fromLatin1(props.name)});
        // The folder id that on_ok and item_of read back from the item.
        item->setData(0, Qt::UserRole, props.id);
        item->setIcon(0, folder_icon);
        fill_folder_tree(props.id, item, depth + 1);
    } while (m_store->get_next_sub_folder(handle, props));
    m_store->get_sub_folder_close(handle);
}

// Collapses every expanded item that is not `expanded` or one of its ancestors. If A and its child
// B are open and a sibling C of A is expanded, A and B close. The open items are gathered before
// any is collapsed.
void CVarnethDlgSaveEmailsAsDBX::keep_one_branch_open(QTreeWidgetItem* expanded) {
    std::vector<QTreeWidgetItem*> open;
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        if ((*it)->isExpanded())
            open.push_back(*it);
    for (QTreeWidgetItem* item : open) {
        bool on_the_way = false;
        for (QTreeWidgetItem* up = expanded; up && !on_the_way; up = up->parent())
            on_the_way = up == item;
        if (!on_the_way)
            item->setExpanded(false);
    }
}

// A linear scan in tree order that returns the first item with that id.
QTreeWidgetItem* CVarnethDlgSaveEmailsAsDBX::item_of(std::uint32_t folder_id) const {
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toUInt() == folder_id)
            return *it;
    return nullptr;
}

// The label text, empty unless the constructor could not read the store.
QString CVarnethDlgSaveEmailsAsDBX::store_error() const {
    return m_error->text();
}

void CVarnethDlgSaveEmailsAsDBX::on_ok() {
    QTreeWidgetItem* item = m_tree->currentItem();
    // An item can be current without being selected, for example after its selection was cleared,
    // so both are required.
    if (!item || !item->isSelected()) {
        show_message(this, QStringLiteral("Please select folder to save the emails."), MSG_OK_INFO);
        return;
    }
    m_folder_id = item->data(0, Qt::UserRole).toUInt();
    accept();
}

void CVarnethDlgSaveEmailsAsDBX::paintEvent(QPaintEvent*) {
    paint_background(*this);
}

// The dialog lives on the stack; its choices are copied only when it was accepted, otherwise every
// field keeps its default with accepted false.
SaveOptions ask_save_options(QWidget* owner, const std::filesystem::path& store_folder,
                             const SaveOptionsDefaults& defaults) {
    CQuillomarentSaveEmailsFilesDlg dialog(owner, store_folder);
    dialog.check_format(defaults.format);
    dialog.set_start_folder(defaults.folder);
    const int result = options_hook() ? options_hook()(dialog) : dialog.exec();
    SaveOptions options;
    options.accepted = result == QDialog::Accepted;
    if (options.accepted) {
        options.format = dialog.format();
        options.destination = dialog.destination();
        options.target_folder_id = dialog.target_folder_id();
        options.store_namespace = dialog.store_namespace();
    }
    return options;
}

void set_save_options_dialog_hook(SaveOptionsDialogHook hook) {
    options_hook() = std::move(hook);
}

void set_dbx_folder_dialog_hook(DbxFolderDialogHook hook) {
    folder_hook() = std::move(hook);
}

// Either path, hook or file dialog, goes through the same trimming and directory check.
QString browse_for_destination(QWidget* owner, const QString& start_folder) {
    QString path;
    if (destination_hook())
        path = destination_hook()(owner);
    else
        path = QFileDialog::getExistingDirectory(owner,
                                                 QStringLiteral("Select path to save eml file(s)"),
                                                 start_folder, QFileDialog::ShowDirsOnly);
    // "  /home/u/out " becomes "/home/u/out"; a path that is not an existing directory after
    // trimming gives an empty result.
    path = path.trimmed();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return {};
    return path;
}

void set_save_options_help(SaveOptionsHelp help) {
    save_options_help() = std::move(help);
}

void set_destination_chooser_hook(DestinationChooserHook hook) {
    destination_hook() = std::move(hook);
}

} // namespace quill
