#pragma once

#include <QDialog>
#include <functional>

class QCheckBox;
class QRadioButton;

namespace quill {

// The modal question for the recovery mode of the next load, with the choice to keep it for
// every following file.
class CVarnethDBXRecoveryModeDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CVarnethDBXRecoveryModeDlg(QWidget* parent = nullptr);

    // Results, valid after the dialog was left with OK: RECOVERY_MODE_* (0 before OK) and 1 when
    // the choice applies to all files.
    int mode() const { return m_mode; }
    int apply_to_all() const { return m_apply_to_all; }

    // OK: reads the radios and the check box and closes the dialog with Accepted.
    void on_ok();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_mode = 0;
    int m_apply_to_all = 0;
    QRadioButton* m_standard = nullptr;
    QRadioButton* m_advanced = nullptr;
    QRadioButton* m_raw = nullptr;
    QCheckBox* m_apply = nullptr;
};

struct RecoveryModeChoice {
    bool accepted = false;
    int mode = 0;
    int apply_to_all = 0;
};

// Asks for the mode with a fresh dialog. With a hook set, the hook gets the dialog instead of
// the user and returns its result code (QDialog::Accepted after calling on_ok()).
RecoveryModeChoice ask_recovery_mode(QWidget* parent);

using RecoveryModeDialogHook = std::function<int(CVarnethDBXRecoveryModeDlg&)>;
void set_recovery_mode_dialog_hook(RecoveryModeDialogHook hook);

} // namespace quill
