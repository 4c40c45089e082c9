/*
 * Shows the help guide in a non-modal top-level window with a QTextBrowser and Back, Forward,
 * Contents and Close buttons. show_guide records the page as home and opens it, optionally at an
 * anchor; clicked links stay in the browser when relative or on the home page, and any other URL
 * goes to the desktop's handler. The window deletes itself when closed, so a pointer kept to it
 * must be dropped once it closes.
 */
#include "app/help_window.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace quill {

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent, Qt::Window) {
    setObjectName(QStringLiteral("helpWindow"));
    setWindowTitle(QStringLiteral("Quillomarent DBX Recovery Help"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("helpBrowser"));
    // Sections of the guide open here; other places (web pages, mail) go to the desktop.
    m_browser->setOpenLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // Fragments are dropped before comparing, so a link to any anchor of the home page counts
        // as the same page.
        const QUrl page = url.adjusted(QUrl::RemoveFragment);
        if (url.isRelative() || page == m_home.adjusted(QUrl::RemoveFragment))
            m_browser->setSource(url);
        else
            QDesktopServices::openUrl(url);
    });

    auto* back = new QPushButton(QStringLiteral("Back"), this);
    back->setObjectName(QStringLiteral("helpBack"));
    auto* forward = new QPushButton(QStringLiteral("Forward"), this);
    forward->setObjectName(QStringLiteral("helpForward"));
    auto* contents = new QPushButton(QStringLiteral("Contents"), this);
    contents->setObjectName(QStringLiteral("helpContents"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("helpClose"));
    for (QPushButton* button : {back, forward, contents, close})
        button->setAutoDefault(false);
    // Both start disabled; the browser's history signals enable them as pages are visited.
    back->setEnabled(false);
    forward->setEnabled(false);
    connect(m_browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(m_browser, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
    connect(back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(forward, &QPushButton::clicked, m_browser, &QTextBrowser::forward);
    connect(contents, &QPushButton::clicked, this,
            [this] { m_browser->setSource(m_home.adjusted(QUrl::RemoveFragment)); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addWidget(contents);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_browser, 1);
    resize(820, 640);
}

void HelpWindow::show_guide(const QString& file, const QString& anchor) {
    // Made absolute so that home matches the browser's later link targets whatever the working
    // directory is.
    QUrl url = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    m_home = url;
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    m_browser->setSource(url);
    show();
    raise();
    activateWindow();
}

QUrl HelpWindow::source() const {
    return m_browser->source();
}

} // namespace quill
