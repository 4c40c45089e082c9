#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QPushButton;

namespace quill {

// The about box: the product's name and version and a rights notice on the about artwork, and
// OK. The product has no web site or mail addresses yet, so it shows no links.
class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    static constexpr const char* RIGHTS_NOTICE = "\u00A9 2026 Quillomarent"; // UTF-8

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Test hook: when set, the about command hands the dialog to it instead of running it.
using AboutDialogHook = std::function<void(CAboutDlg&)>;
void set_about_dialog_hook(AboutDialogHook hook);

// Shows the about box modally, owned by `parent`.
void show_about_box(QWidget* parent);

} // namespace quill
