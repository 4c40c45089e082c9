/*
 * Builds the whole-store conversion dialog and turns its fields into ConvertOptions. The source
 * combo keeps each offered root's folder path as item data, and folders picked with the folder
 * button are added to it; the format and mode combos carry short names as data that options() maps
 * to enums. options() returns nullopt until both the source data and the trimmed destination are
 * non-empty, and update_ok runs on every source or destination change, so Convert is enabled
 * exactly when options() would succeed.
 */
#include "app/convert_store_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quill {

namespace {

// Qt's local file-name decoding, the counterpart of the encodeName calls in options().
QString native(const std::filesystem::path& path) {
    return QFile::decodeName(path.c_str());
}

} // namespace

ConvertStoreDialog::ConvertStoreDialog(const std::vector<OfferedStoreRoot>& roots, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("convertStoreDialog"));
    setWindowTitle(QStringLiteral("Convert whole store"));

    m_source = new QComboBox(this);
    m_source->setObjectName(QStringLiteral("convertSource"));
    for (const OfferedStoreRoot& root : roots)
        m_source->addItem(root.label + QStringLiteral(" (") + native(root.folder) +
                              QStringLiteral(")"),
                          native(root.folder));
    auto* choose = new QPushButton(QStringLiteral("Choose folder…"), this);
    choose->setObjectName(QStringLiteral("convertChooseSource"));
    // Not auto-default, so pressing Enter while this button has focus does not open a file picker
    // instead of reaching the dialog's default button.
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Outlook Express store folder"), QDir::homePath());
        // A cancelled picker returns an empty string and changes nothing.
        if (!folder.isEmpty())
            choose_source_folder(folder);
    });
    auto* source_row = new QHBoxLayout;
    source_row->addWidget(m_source, 1);
    source_row->addWidget(choose);

    m_format = new QComboBox(this);
    m_format->setObjectName(QStringLiteral("convertFormat"));
    // The data names are what convert_format_from_name parses; pst is also the fallback in
    // options() when parsing fails.
    m_format->addItem(QStringLiteral("One PST file"), QStringLiteral("pst"));
    m_format->addItem(QStringLiteral("mbox folder tree"), QStringLiteral("mbox"));
    m_format->addItem(QStringLiteral("Maildir++ folder tree"), QStringLiteral("maildir"));
    m_format->addItem(QStringLiteral("EML files in folders"), QStringLiteral("eml"));

    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("convertMode"));
    // Parsed by convert_mode_from_name; auto is also the fallback when parsing fails.
    m_mode->addItem(QStringLiteral("Automatic (Advanced where a file is damaged)"),
                    QStringLiteral("auto"));
    m_mode->addItem(QStringLiteral("Standard"), QStringLiteral("standard"));
    m_mode->addItem(QStringLiteral("Advanced"), QStringLiteral("advanced"));
    m_mode->addItem(QStringLiteral("Raw"), QStringLiteral("raw"));

    m_deleted =
        new QCheckBox(QStringLiteral("Add deleted messages (folder \"Recovered deleted\")"), this);
    m_deleted->setObjectName(QStringLiteral("convertIncludeDeleted"));

    m_destination = new QLineEdit(this);
    m_destination->setObjectName(QStringLiteral("convertDestination"));
    auto* browse = new QPushButton(QStringLiteral("Browse…"), this);
    browse->setObjectName(QStringLiteral("convertBrowse"));
    browse->setAutoDefault(false);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Destination folder"), QDir::homePath());
        if (!folder.isEmpty())
            m_destination->setText(folder);
    });
    auto* destination_row = new QHBoxLayout;
    destination_row->addWidget(m_destination, 1);
    destination_row->addWidget(browse);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Store:"), source_row);
    form->addRow(QStringLiteral("Save as:"), m_format);
    form->addRow(QStringLiteral("Recovery mode:"), m_mode);
    form->addRow(QString(), m_deleted);
    form->addRow(QStringLiteral("Destination:"), destination_row);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Only the text changes; the box still emits accepted for this button.
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(QStringLiteral("Convert"));
    m_ok->setObjectName(QStringLiteral("convertOk"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Format, mode and the deleted-mail box are not connected, since none of them can make
    // options() return nullopt.
    connect(m_source, &QComboBox::currentIndexChanged, this, &ConvertStoreDialog::update_ok);
    connect(m_destination, &QLineEdit::textChanged, this, &ConvertStoreDialog::update_ok);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Convert starts disabled, because the destination field starts empty.
    update_ok();
}

// A folder already listed, matched by item data, is selected instead of added twice;
// setCurrentIndex emits nothing when the index is already current, hence the explicit update_ok.
void ConvertStoreDialog::choose_source_folder(const QString& folder) {
    int index = m_source->findData(folder);
    if (index < 0) {
        m_source->addItem(folder, folder);
        index = m_source->count() - 1;
    }
    m_source->setCurrentIndex(index);
    update_ok();
}

void ConvertStoreDialog::update_ok() {
    m_ok->setEnabled(options().has_value());
}

std::optional<ConvertOptions> ConvertStoreDialog::options() const {
    const QString source = m_source->currentData().toString();
    // Trimmed, so a destination of only spaces counts as empty.
    const QString destination = m_destination->text().trimmed();
    if (source.isEmpty() || destination.isEmpty())
        return std::nullopt;
    ConvertOptions options;
    // Paths go back to native form with encodeName, reversing the decodeName used when the folders
    // were listed.
    options.root = std::filesystem::path(QFile::encodeName(source).toStdString());
    options.destination = std::filesystem::path(QFile::encodeName(destination).toStdString());
    options.format = convert_format_from_name(m_format->currentData().toString().toStdString())
                         .value_or(ConvertFormat::Pst);
    options.mode = convert_mode_from_name(m_mode->currentData().toString().toStdString())
                       .value_or(ConvertMode::Auto);
    options.include_deleted = m_deleted->isChecked();
    return options;
}

} // namespace quill
