/*
 * Builds a fixed-size modal About box: a drawn background, two centred bold labels (the
 * application title with version, and a notice) and an OK button that accepts. show_about_box
 * builds the dialog and either hands it to a hook installed with set_about_dialog_hook or runs it
 * modally. The hook lives in a function-local static, so it holds until replaced, and an empty
 * hook means the dialog is executed.
 */
#include "app/about_dialog.h"

#include "app/main_frame.h"
#include "widgets/artwork.h"
#include "widgets/transparent_label.h"

#include <QPainter>
#include <QPushButton>

namespace quill {

namespace {

// The dialog's places in pixels (its dialog units at the usual 1.5 x 1.625 pixels each).
constexpr QSize DIALOG_SIZE(316, 295);
// The two texts are centred across the whole width, so that no font cuts them short.
constexpr QRect TITLE_RECT(8, 94, 300, 20);
constexpr QRect NOTICE_RECT(8, 120, 300, 20);
constexpr QRect OK_RECT(110, 262, 75, 23);

AboutDialogHook& about_hook() {
    static AboutDialogHook hook;
    return hook;
}

// Bold Arial of cell height 16: an em of 14 pixels.
QFont static_font() {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(14);
    font.setWeight(QFont::Bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(QStringLiteral("About %1").arg(QString::fromLatin1(APPLICATION_TITLE)));
    setFixedSize(DIALOG_SIZE);
    setModal(true);

    // The arguments fill "%1 v%2.%3" as "<title> v2.0".
    auto* title = new TransparentLabel(
        QStringLiteral("%1 v%2.%3").arg(QString::fromLatin1(APPLICATION_TITLE)).arg(2).arg(0),
        this);
    title->setObjectName(QStringLiteral("aboutTitle"));
    title->setFont(static_font());
    title->setGeometry(TITLE_RECT);
    title->setAlignment(Qt::AlignCenter);

    auto* notice = new TransparentLabel(QString::fromUtf8(RIGHTS_NOTICE), this);
    notice->setObjectName(QStringLiteral("aboutNotice"));
    notice->setFont(static_font());
    notice->setGeometry(NOTICE_RECT);
    notice->setAlignment(Qt::AlignCenter);

    auto* ok = new QPushButton(QIcon(artwork::about_ok_image()), QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(OK_RECT);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Only the background picture is painted here; the child labels and the button draw over it.
void CAboutDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, artwork::about_background());
}

void set_about_dialog_hook(AboutDialogHook hook) {
    about_hook() = std::move(hook);
}

void show_about_box(QWidget* parent) {
    CAboutDlg dialog(parent);
    // With a hook installed, the dialog is never executed. The hook receives it, and it is
    // destroyed when this function returns.
    if (about_hook()) {
        about_hook()(dialog);
        return;
    }
    dialog.exec();
}

} // namespace quill
