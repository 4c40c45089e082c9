#pragma once

#include "export/store_convert.h"

#include <QDialog>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace quill {

// A Store Root the dialog offers: an identity discovery found, by its name.
struct OfferedStoreRoot {
    QString label; // the identity's name
    std::filesystem::path folder;
};

// "Convert whole store…": which Store Root (a discovered identity, or a folder chosen), the
// output format, the recovery mode, whether deleted mail goes along, and the destination.
class ConvertStoreDialog : public QDialog {
    Q_OBJECT
  public:
    ConvertStoreDialog(const std::vector<OfferedStoreRoot>& roots, QWidget* parent = nullptr);

    // What the user chose once the dialog was accepted; nullopt while the source or the
    // destination is empty.
    std::optional<ConvertOptions> options() const;

    QComboBox* source_box() const { return m_source; }
    QComboBox* format_box() const { return m_format; }
    QComboBox* mode_box() const { return m_mode; }
    QCheckBox* deleted_box() const { return m_deleted; }
    QLineEdit* destination_edit() const { return m_destination; }
    QPushButton* ok_button() const { return m_ok; }
    // Sets the source to a folder as if chosen with "Choose folder…".
    void choose_source_folder(const QString& folder);

  private:
    void update_ok();
    QComboBox* m_source = nullptr;
    QComboBox* m_format = nullptr;
    QComboBox* m_mode = nullptr;
    QCheckBox* m_deleted = nullptr;
    QLineEdit* m_destination = nullptr;
    QPushButton* m_ok = nullptr;
};

} // namespace quill
