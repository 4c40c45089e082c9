#include "export/ui/save_options_dialog.h"

#include "widgets/show_message.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace quill {

namespace {

const QColor DIALOG_BACKGROUND(191, 218, 255);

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

int run_folder_dialog(CVarnethDlgSaveEmailsAsDBX& dialog) {
    if (folder_hook())
        return folder_hook()(dialog);
    return dialog.exec();
}

} // namespace

CQuillomarentSaveEmailsFilesDlg::CQuillomarentSaveEmailsFilesDlg(QWidget* parent)
    : QDialog(parent) {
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
        m_radios[entry.format] = radio;
    }
    m_radios[OUTPUT_FORMAT_EML]->setChecked(true);

    QPushButton* ok = make_button(this, QStringLiteral("OK"), "okButton", 1);
    QPushButton* cancel = make_button(this, QStringLiteral("Cancel"), "cancelButton", 2);
    QPushButton* help = make_button(this, QStringLiteral("Help"), "helpButton", 1020);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CQuillomarentSaveEmailsFilesDlg::on_ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Help has no action.

    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    button_row->addWidget(ok);
    button_row->addWidget(cancel);
    button_row->addWidget(help);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group_box);
    layout->addLayout(button_row);
    setFixedSize(sizeHint().expandedTo(QSize(440, 0)));
}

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

void CQuillomarentSaveEmailsFilesDlg::on_ok() {
    const int format = checked_format();
    if (format == OUTPUT_FORMAT_DBX) {
        CVarnethDlgSaveEmailsAsDBX folders(this);
        if (run_folder_dialog(folders) != QDialog::Accepted) {
            m_target_folder_id = 0;
            return;
        }
        m_target_folder_id = folders.folder_id();
        m_destination.clear();
    } else {
        const QString path = browse_for_destination(this);
        if (path.isEmpty() || !QFileInfo::exists(path)) {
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

CVarnethDlgSaveEmailsAsDBX::CVarnethDlgSaveEmailsAsDBX(QWidget* parent) : QDialog(parent) {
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
    m_tree->setAutoExpandDelay(-1);
    // The local store's folders come from its store namespace; there is none to list yet, so
    // the tree stays empty and OK asks for a folder.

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
    layout->addLayout(button_row);
    resize(320, 360);
}

void CVarnethDlgSaveEmailsAsDBX::on_ok() {
    QTreeWidgetItem* item = m_tree->currentItem();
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

SaveOptions ask_save_options(QWidget* owner) {
    CQuillomarentSaveEmailsFilesDlg dialog(owner);
    const int result = options_hook() ? options_hook()(dialog) : dialog.exec();
    SaveOptions options;
    options.accepted = result == QDialog::Accepted;
    if (options.accepted) {
        options.format = dialog.format();
        options.destination = dialog.destination();
        options.target_folder_id = dialog.target_folder_id();
    }
    return options;
}

void set_save_options_dialog_hook(SaveOptionsDialogHook hook) {
    options_hook() = std::move(hook);
}

void set_dbx_folder_dialog_hook(DbxFolderDialogHook hook) {
    folder_hook() = std::move(hook);
}

QString browse_for_destination(QWidget* owner) {
    QString path;
    if (destination_hook())
        path = destination_hook()(owner);
    else
        path = QFileDialog::getExistingDirectory(owner,
                                                 QStringLiteral("Select path to save eml file(s)"),
                                                 QString(), QFileDialog::ShowDirsOnly);
    path = path.trimmed();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return {};
    return path;
}

void set_destination_chooser_hook(DestinationChooserHook hook) {
    destination_hook() = std::move(hook);
}

} // namespace quill
