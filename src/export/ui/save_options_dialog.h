#pragma once

#include "export/output_format.h"

#include <QDialog>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

class QLabel;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quill {

class StoreNamespace;

// The saving options: one radio button per format (EML checked at first), OK, Cancel and Help.
// OK asks for the destination (a folder, or an Outlook Express folder for DBX) and stays open
// until one is given.
class CQuillomarentSaveEmailsFilesDlg : public QDialog {
    Q_OBJECT
  public:
    // `store_folder`: the Outlook Express store folder whose folders the DBX format offers.
    explicit CQuillomarentSaveEmailsFilesDlg(QWidget* parent = nullptr,
                                             std::filesystem::path store_folder = {});

    // Checks the button of `format` (the format chosen last time); others are ignored.
    void check_format(int format);
    // Where the folder chooser starts (the folder chosen last time).
    void set_start_folder(const QString& folder) { m_start_folder = folder; }

    // Valid after the dialog was left with OK.
    int format() const { return m_format; }
    QString destination() const { return m_destination; }
    std::uint32_t target_folder_id() const { return m_target_folder_id; }
    // The store namespace the folder was chosen in (DBX), kept for the export.
    std::shared_ptr<StoreNamespace> store_namespace() const { return m_store; }

    // The format of the checked button.
    int checked_format() const;
    QRadioButton* radio(int format) const;

    void on_ok();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_format = OUTPUT_FORMAT_NONE;
    QString m_destination;
    std::uint32_t m_target_folder_id = 0;
    std::filesystem::path m_store_folder;
    QString m_start_folder;
    std::shared_ptr<StoreNamespace> m_store;
    QRadioButton* m_radios[OUTPUT_FORMAT_LAST + 1] = {};
};

// The Outlook Express folder chooser of the DBX format. It makes the store namespace of the
// store folder and lists its folders as a tree under their parents, in the store's order, one
// branch open at a time; OK needs a folder to be selected. A store that cannot be read is named
// under the tree, which then stays empty.
class CVarnethDlgSaveEmailsAsDBX : public QDialog {
    Q_OBJECT
  public:
    explicit CVarnethDlgSaveEmailsAsDBX(QWidget* parent = nullptr,
                                        std::filesystem::path store_folder = {});
    ~CVarnethDlgSaveEmailsAsDBX() override;

    // The chosen folder's id, valid after OK.
    std::uint32_t folder_id() const { return m_folder_id; }
    QTreeWidget* tree() const { return m_tree; }
    // The item of a folder id, or null.
    QTreeWidgetItem* item_of(std::uint32_t folder_id) const;
    std::shared_ptr<StoreNamespace> store_namespace() const { return m_store; }
    // Why the store's folders could not be listed; empty when they were.
    QString store_error() const;

    void on_ok();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void fill_folder_tree(std::uint32_t folder_id, QTreeWidgetItem* parent, int depth);
    void keep_one_branch_open(QTreeWidgetItem* expanded);

    std::uint32_t m_folder_id = 0;
    QTreeWidget* m_tree = nullptr;
    QLabel* m_error = nullptr;
    std::shared_ptr<StoreNamespace> m_store;
};

// What the saving options start with: the format checked and the folder the chooser opens in.
struct SaveOptionsDefaults {
    int format = OUTPUT_FORMAT_EML;
    QString folder;
};

struct SaveOptions {
    bool accepted = false;
    int format = OUTPUT_FORMAT_NONE;
    QString destination;
    std::uint32_t target_folder_id = 0;
    std::shared_ptr<StoreNamespace> store_namespace; // DBX: where the folder was chosen
};

// Shows the saving options modally; `store_folder` is the store the DBX format saves into. With a
// hook set, the hook gets the dialog instead of the user and returns its result code
// (QDialog::Accepted after calling on_ok() successfully).
SaveOptions ask_save_options(QWidget* owner, const std::filesystem::path& store_folder = {},
                             const SaveOptionsDefaults& defaults = {});
using SaveOptionsDialogHook = std::function<int(CQuillomarentSaveEmailsFilesDlg&)>;
void set_save_options_dialog_hook(SaveOptionsDialogHook hook);

// Shows the Outlook Express folder chooser modally; the same kind of hook.
using DbxFolderDialogHook = std::function<int(CVarnethDlgSaveEmailsAsDBX&)>;
void set_dbx_folder_dialog_hook(DbxFolderDialogHook hook);

// The folder browser for the destination, opened at `start_folder` when given: the chosen folder
// with blanks trimmed at both ends, or empty when it was cancelled or the choice is no existing
// folder.
QString browse_for_destination(QWidget* owner, const QString& start_folder = {});

// What the Help button of the saving options does (the window shows the guide's section on the
// saving formats); nothing while none is set. It receives the dialog.
using SaveOptionsHelp = std::function<void(QWidget* dialog)>;
void set_save_options_help(SaveOptionsHelp help);
// Test hook: returns the chosen path (empty: cancelled) instead of the folder browser.
using DestinationChooserHook = std::function<QString(QWidget* owner)>;
void set_destination_chooser_hook(DestinationChooserHook hook);

} // namespace quill
