#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <mutex>
#include <string>

class QWebEngineProfile;
class QWebEngineView;

namespace quill {

// The URL scheme under which the parts of the message on display are served to its HTML body
// ("cid:image001@example.org" names the part whose Content-ID is <image001@example.org>).
inline constexpr const char* CID_SCHEME = "cid";

// Registers the schemes of the preview's browser with the web engine. Must run before the
// QApplication is made; later calls do nothing.
void register_preview_url_schemes();
// What the web engine needs before the QApplication is made: shared GL contexts and the schemes.
void prepare_preview_browser();

// Decides which loads a previewed message may make: its own parts (cid:), self-contained data:
// images, styles and fonts, and files inside the preview's folder. Everything else (http, https,
// ftp, ws, file outside the folder, blob, other schemes) is refused. The main frame may also hold
// a data: page: the placeholder is shown as one, and with JavaScript off it can do nothing.
class PreviewRequestPolicy {
  public:
    enum class Target { MainFrame, SubFrame, Subresource };

    explicit PreviewRequestPolicy(QString preview_folder);

    bool allowed(const QUrl& url, Target target) const;

  private:
    bool inside_preview_folder(const QString& local_path) const;

    QString m_folder;
};

// The message whose parts the cid: scheme serves; replaced by every preview.
class PreviewMessageParts {
  public:
    void set(std::shared_ptr<const std::string> message);
    std::shared_ptr<const std::string> get() const;

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::string> m_message;
};

// What the browser was last asked to show; kept also where no web view is made.
struct PreviewPage {
    enum class Kind { None, Placeholder, Message };
    Kind kind = Kind::None;
    QString file; // the placeholder page or the generated page of the message body
};

// The browser of the preview pane: a web view over a private, off-the-record profile with
// JavaScript off and every request that leaves the message refused. Without a web view (see
// set_web_view_enabled) it keeps only the record of what it would show.
class CQuillomarentWebBrowser : public QWidget {
    Q_OBJECT
  public:
    // `preview_folder`: the only folder whose files the pages may load (empty: none).
    CQuillomarentWebBrowser(const QString& preview_folder, QWidget* parent);
    ~CQuillomarentWebBrowser() override;

    // Shows the placeholder page: its UTF-16 text is read and shown as a page of its own. A
    // missing page shows an empty page.
    void show_placeholder(const QString& placeholder_path);
    // Shows a page file written into the preview folder; `parts` is the raw message whose
    // Content-ID parts its cid: references name.
    void show_message_page(const QString& page_file, std::shared_ptr<const std::string> parts);

    const PreviewPage& page() const { return m_page; }
    QWebEngineView* web_view() const { return m_view; }
    // Every refused request, in order (for the log and for tests).
    QStringList blocked_requests() const;
    // Every cid: part served, by Content-ID.
    QStringList served_parts() const;

    // Off for builds where the web engine cannot run (the record of what is shown stays).
    static void set_web_view_enabled(bool enabled);
    static bool web_view_enabled();

  signals:
    // The web view finished a load (ok false when it failed or was refused).
    void page_loaded(bool ok);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class Interceptor;
    class SchemeHandler;
    class Page;

    PreviewPage m_page;
    QWebEngineProfile* m_profile = nullptr;
    QWebEngineView* m_view = nullptr;
    Page* m_page_object = nullptr;
    Interceptor* m_interceptor = nullptr;
    SchemeHandler* m_scheme_handler = nullptr;
    std::shared_ptr<PreviewMessageParts> m_parts;
};

} // namespace quill
