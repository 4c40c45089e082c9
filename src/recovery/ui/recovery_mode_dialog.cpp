/*
 * Builds the modal dialog that asks which of three recovery modes to use for the next load, with a
 * check box to keep that choice for every dbx file in the tree. ask_recovery_mode makes a fresh
 * dialog on the stack and runs it through exec() or through a process-wide hook that handles the
 * dialog instead of the user. It copies the mode and the apply-to-all flag out only when the
 * result is Accepted. on_ok is the one place that reads the radios and the box and accepts; the OK
 * button and Enter from any focused widget both reach it.
 */
#include "recovery/ui/recovery_mode_dialog.h"

#include "recovery/message_row.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace quill {

namespace {

// Painted over the whole client area by paintEvent before the base class paints, so every control
// sits on this colour.
const QColor DIALOG_BACKGROUND(0xBF, 0xDA, 0xFF);

// For the Standard and Advanced help buttons the same text serves both hover and click.
const char* const STANDARD_TIP =
    "Select this option to recover emails from corrupt dbx files [Fast processing]";
const char* const ADVANCED_TIP = "Select this option to recover emails from corrupt dbx files if "
                                 "standard mode does not display all emails[Slow processing]";
const char* const RAW_TIP = "Select this option to recover emails from corrupt dbx files if "
                            "previous two options does not display all emails.";
// A click on the Raw help button shows this shorter wording.
const char* const RAW_CLICK_TIP = "Select this option to recover emails from corrupt dbx files if "
                                  "previous options does not display all emails.";

// A function-local static, so the hook exists at first use and starts empty; while it is empty,
// ask_recovery_mode falls back to exec(). One hook serves the whole process and stays until it is
// replaced.
RecoveryModeDialogHook& dialog_hook() {
    static RecoveryModeDialogHook hook;
    return hook;
}

// A round "?" button; its description is its tooltip, shown again when it is clicked.
QToolButton* make_help_button(QWidget* parent, const char* name, const char* tip,
                              const char* click_tip) {
    // Parented to the dialog, which deletes it with itself; with NoFocus the buttons stay out of
    // the Tab order and cannot take the initial focus from the radios.
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(QStringLiteral("?"));
    button->setAutoRaise(true);
    button->setFixedSize(22, 22);
    button->setFocusPolicy(Qt::NoFocus);
    // Rich text lets the tooltip wrap at 400 pixels.
    const auto wrap = [](const char* text) {
        // HTML-escaping keeps any markup characters in the tip text literal inside the div.
        return QStringLiteral("<div style='width: 400px'>%1</div>")
            .arg(QString::fromLatin1(text).toHtmlEscaped());
    };
    button->setToolTip(wrap(tip));
    // After the first click, the hover tooltip keeps the click wording, so the Raw button's longer
    // hover text is replaced until the dialog is closed.
    QObject::connect(button, &QToolButton::clicked, button, [button, wrap, click_tip] {
        button->setToolTip(wrap(click_tip));
        // Shown at once, without the hover delay, just below the button's lower left corner,
        // converted to global coordinates.
        QToolTip::showText(button->mapToGlobal(QPoint(0, button->height())), button->toolTip(),
                           button);
    });
    return button;
}

} // namespace

CVarnethDBXRecoveryModeDlg::CVarnethDBXRecoveryModeDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("recoveryModeDialog"));
    setWindowTitle(QStringLiteral("Select DBX Recovery Mode"));
    setModal(true);

    m_standard = new QRadioButton(QStringLiteral("Standard Recovery Mode"), this);
    m_standard->setObjectName(QStringLiteral("standardRadio"));
    m_advanced = new QRadioButton(QStringLiteral("Advanced Recovery Mode"), this);
    m_advanced->setObjectName(QStringLiteral("advancedRadio"));
    m_raw = new QRadioButton(QStringLiteral("Raw Recovery Mode"), this);
    m_raw->setObjectName(QStringLiteral("rawRadio"));
    // With Standard checked from the start, on_ok always finds one radio checked; radios with the
    // same parent are mutually exclusive by default.
    m_standard->setChecked(true);

    m_apply = new QCheckBox(QStringLiteral("Apply this mode to all dbx files in the tree"), this);
    m_apply->setObjectName(QStringLiteral("applyToAllCheck"));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->addWidget(m_standard, 0, 0);
    grid->addWidget(make_help_button(this, "standardHelp", STANDARD_TIP, STANDARD_TIP), 0, 1);
    grid->addWidget(m_advanced, 1, 0);
    grid->addWidget(make_help_button(this, "advancedHelp", ADVANCED_TIP, ADVANCED_TIP), 1, 1);
    grid->addWidget(m_raw, 2, 0);
    grid->addWidget(make_help_button(this, "rawHelp", RAW_TIP, RAW_CLICK_TIP), 2, 1);
    grid->setColumnStretch(0, 1);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setToolTip(QStringLiteral("Help"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setToolTip(QStringLiteral("Cancel"));
    // Enter takes the mode chosen (OK is the default button), Escape is Cancel, as the close
    // box is; the focus starts on the checked mode, where the arrow keys choose another.
    ok->setDefault(true);
    // A focused button with auto-default would take Enter for itself; with it off, Enter on a
    // focused Cancel reaches keyPressEvent and confirms the mode.
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &CVarnethDBXRecoveryModeDlg::on_ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);
    layout->addLayout(grid);
    layout->addWidget(m_apply);
    layout->addLayout(buttons);
    // Fixes the window at the laid-out size, so the dialog cannot be resized.
    setFixedSize(sizeHint());
    m_standard->setFocus(Qt::OtherFocusReason);
}

void CVarnethDBXRecoveryModeDlg::on_ok() {
    // In the order Standard, Advanced, Raw: the last checked one wins.
    if (m_standard->isChecked())
        m_mode = RECOVERY_MODE_STANDARD;
    if (m_advanced->isChecked())
        m_mode = RECOVERY_MODE_ADVANCED;
    if (m_raw->isChecked())
        m_mode = RECOVERY_MODE_RAW;
    // Stored as 1 or 0, the int that RecoveryModeChoice carries.
    m_apply_to_all = m_apply->isChecked() ? 1 : 0;
    accept();
}

void CVarnethDBXRecoveryModeDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Whatever has the focus, Enter confirms the mode checked.
        event->accept();
        on_ok();
        return;
    default:
        // Other keys, Escape among them, go to QDialog, which rejects on Escape.
        QDialog::keyPressEvent(event);
    }
}

void CVarnethDBXRecoveryModeDlg::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The fill comes first, so QDialog's own painting lands on top of it.
    painter.fillRect(rect(), DIALOG_BACKGROUND);
    QDialog::paintEvent(event);
}

RecoveryModeChoice ask_recovery_mode(QWidget* parent) {
    CVarnethDBXRecoveryModeDlg dialog(parent);
    // The dialog stays alive after the hook or exec() returns, so its results can still be read; a
    // hook must return the result code itself.
    const int result = dialog_hook() ? dialog_hook()(dialog) : dialog.exec();
    RecoveryModeChoice choice;
    // On Rejected or any other code, mode and apply_to_all keep their default 0.
    choice.accepted = result == QDialog::Accepted;
    if (choice.accepted) {
        choice.mode = dialog.mode();
        choice.apply_to_all = dialog.apply_to_all();
    }
    return choice;
}

void set_recovery_mode_dialog_hook(RecoveryModeDialogHook hook) {
    // Moving in an empty function clears the hook and brings back exec().
    dialog_hook() = std::move(hook);
}

} // namespace quill
