#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class QTextBrowser;

namespace quill {

// The user guide inside the application, for desktops where no program takes the guide's HTML
// file: a browser over the same file with Back, Forward and Contents, and links to other places
// handed to the desktop.
class HelpWindow : public QDialog {
    Q_OBJECT
  public:
    explicit HelpWindow(QWidget* parent = nullptr);

    // Shows `file`, at the section `anchor` when given (an element id of the guide).
    void show_guide(const QString& file, const QString& anchor = {});

    QTextBrowser* browser() const { return m_browser; }
    // The page shown, with the section as its fragment.
    QUrl source() const;

  private:
    QTextBrowser* m_browser = nullptr;
    QUrl m_home;
};

} // namespace quill
