/*
 * Builds the preview's web view so that it shows only local preview pages and the parts of the
 * message on display. A profile kept in memory has scripts and most browser features off. The
 * Interceptor blocks and records every request that PreviewRequestPolicy refuses. The
 * SchemeHandler answers cid: requests from the message bytes held in a shared PreviewMessageParts.
 * Page refuses main-frame navigations the browser did not start itself. show_placeholder and
 * show_message_page set the parts and arm Page before they load, and the cid scheme must be
 * registered before any web engine object exists.
 */
#include "app/preview_browser.h"

#include "export/mime_message.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResizeEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <atomic>

namespace quill {

namespace {

// Process-wide switch, read when a browser is constructed. When it is false, no web view is built
// and the show calls only record the page.
std::atomic<bool> g_web_view_enabled{true};

// The placeholder page is UTF-16LE without a byte-order mark, which a browser cannot tell from
// 8-bit text; it is decoded here and shown as a page of its own.
QString placeholder_html(const QString& path) {
    // At most 64 KiB is read, and an odd trailing byte is dropped by the halving. An unreadable
    // file gives an empty body.
    QFile file(path);
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.read(64 * 1024);
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()),
                                  bytes.size() / 2);
    }
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>") +
           text.toHtmlEscaped() + QStringLiteral("</body></html>");
}

} // namespace

// A second call returns early: looking up an unregistered name yields a scheme whose name differs.
// With path syntax, the part after "cid:" is the URL's path, which the handler uses as the content
// ID.
void register_preview_url_schemes() {
    const QByteArray name(CID_SCHEME);
    if (QWebEngineUrlScheme::schemeByName(name).name() == name)
        return;
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Only local pages (the preview's own files) may load a message's parts.
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Qt WebEngine needs shared OpenGL contexts set before the QApplication is constructed.
void prepare_preview_browser() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    register_preview_url_schemes();
}

// Every process that may make a preview registers the scheme while its QApplication is made,
// before any web engine object exists; main() also calls it first thing.
static void register_schemes_at_start() {
    register_preview_url_schemes();
}
// Qt runs this function while the QCoreApplication is being constructed.
Q_COREAPP_STARTUP_FUNCTION(register_schemes_at_start)

PreviewRequestPolicy::PreviewRequestPolicy(QString preview_folder)
    : m_folder(std::move(preview_folder)) {}

// canonicalFilePath is empty for a path that does not exist, so missing files are refused as well.
bool PreviewRequestPolicy::inside_preview_folder(const QString& local_path) const {
    // Compared after resolving links and "..", so that no name reaches outside the folder.
    const QString folder = QFileInfo(m_folder).canonicalFilePath();
    const QString file = QFileInfo(local_path).canonicalFilePath();
    if (folder.isEmpty() || file.isEmpty())
        return false;
    // The trailing slash keeps a sibling such as "InfoTempX" from matching, and the folder itself
    // never matches.
    return file.startsWith(folder + QLatin1Char('/'));
}

// cid: is allowed only as a subresource, never as a page or frame. A data: main frame is let
// through because setHtml loads the placeholder that way. Every other scheme, http and https among
// them, is refused.
bool PreviewRequestPolicy::allowed(const QUrl& url, Target target) const {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(CID_SCHEME))
        return target == Target::Subresource;
    if (scheme == QLatin1String("data"))
        // Inline images, styles and fonts carry their bytes with them; a data: frame inside a
        // message would be a page of its own and is refused.
        return target != Target::SubFrame;
    if (scheme == QLatin1String("file"))
        return inside_preview_folder(url.toLocalFile());
    return false;
}

// The lock pairs with get(). A caller of get() holds its own shared_ptr, so the bytes outlive a
// set() that replaces them during a reply.
void PreviewMessageParts::set(std::shared_ptr<const std::string> message) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_message = std::move(message);
}

std::shared_ptr<const std::string> PreviewMessageParts::get() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_message;
}

// Refuses the requests that the policy does not allow and records them.
class CQuillomarentWebBrowser::Interceptor final : public QWebEngineUrlRequestInterceptor {
  public:
    Interceptor(PreviewRequestPolicy policy, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_policy(std::move(policy)) {}

    // Any resource type other than main frame or sub frame counts as a subresource. Refused URLs
    // are appended under the lock that blocked() also takes.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const auto type = info.resourceType();
        const auto target = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame
                                ? PreviewRequestPolicy::Target::MainFrame
                            : type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame
                                ? PreviewRequestPolicy::Target::SubFrame
                                : PreviewRequestPolicy::Target::Subresource;
        if (m_policy.allowed(info.requestUrl(), target))
            return;
        info.block(true);
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_blocked.append(info.requestUrl().toString());
    }

    bool allowed(const QUrl& url, PreviewRequestPolicy::Target target) const {
        return m_policy.allowed(url, target);
    }
    void record_refused(const QUrl& url) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_blocked.append(url.toString());
    }
    QStringList blocked() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocked;
    }

  private:
    PreviewRequestPolicy m_policy;
    mutable std::mutex m_mutex;
    QStringList m_blocked;
};

// Serves cid: references from the message on display.
class CQuillomarentWebBrowser::SchemeHandler final : public QWebEngineUrlSchemeHandler {
  public:
    SchemeHandler(std::shared_ptr<PreviewMessageParts> parts, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), m_parts(std::move(parts)) {}

    // The fully decoded path is the content ID. No message on display, an empty ID or an ID no
    // part carries fails the request with UrlNotFound.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const std::shared_ptr<const std::string> message = m_parts->get();
        const QString id = job->requestUrl().path(QUrl::FullyDecoded);
        if (!message || id.isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        const QByteArray wanted = id.toUtf8();
        const auto part =
            find_mime_part_by_content_id(*message, std::string_view(wanted.data(), wanted.size()));
        if (!part) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Parented to the job, so the buffer is deleted along with it.
        auto* buffer = new QBuffer(job);
        buffer->setData(QByteArray::fromStdString(part->data));
        buffer->open(QIODevice::ReadOnly);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_served.append(id);
        }
        job->reply(QByteArray::fromStdString(part->content_type), buffer);
    }

    QStringList served() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_served;
    }

  private:
    std::shared_ptr<PreviewMessageParts> m_parts;
    mutable std::mutex m_mutex;
    QStringList m_served;
};

// The main frame goes only where the browser itself sends it: a clicked link, a refresh or a
// form of the message never navigates. Frames inside a message follow the request policy.
class CQuillomarentWebBrowser::Page final : public QWebEnginePage {
  public:
    Page(QWebEngineProfile* profile, Interceptor& interceptor, QObject* parent)
        : QWebEnginePage(profile, parent), m_interceptor(interceptor) {}

    void expect_own_navigation() { m_own_navigation = true; }

  protected:
    // A main-frame navigation is accepted only once per expect_own_navigation(). The flag is
    // cleared whatever the outcome, so a later redirect, refresh or form post is refused. Clicked
    // links are refused in any frame, and every refusal is recorded.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
        bool accept = false;
        if (main_frame) {
            accept = m_own_navigation && type != NavigationTypeLinkClicked &&
                     m_interceptor.allowed(url, PreviewRequestPolicy::Target::MainFrame);
            m_own_navigation = false;
        } else {
            accept = type != NavigationTypeLinkClicked &&
                     m_interceptor.allowed(url, PreviewRequestPolicy::Target::SubFrame);
        }
        if (!accept)
            m_interceptor.record_refused(url);
        return accept;
    }

  private:
    Interceptor& m_interceptor;
    bool m_own_navigation = false;
};

// m_parts is made even with the web view off, so the show calls still have somewhere to store the
// parts. A profile constructed with only a parent is off the record. Images stay on because cid:,
// data: and preview-folder files are still filtered by the policy.
CQuillomarentWebBrowser::CQuillomarentWebBrowser(const QString& preview_folder, QWidget* parent)
    : QWidget(parent), m_parts(std::make_shared<PreviewMessageParts>()) {
    setObjectName(QStringLiteral("previewBrowser"));
    if (!web_view_enabled())
        return;

    // Off the record: the previews leave no cache, cookies or history on disk.
    m_profile = new QWebEngineProfile(this);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setSpellCheckEnabled(false);
    m_interceptor = new Interceptor(PreviewRequestPolicy(preview_folder), this);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    m_scheme_handler = new SchemeHandler(m_parts, this);
    m_profile->installUrlSchemeHandler(QByteArray(CID_SCHEME), m_scheme_handler);

    QWebEngineSettings* settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);

    m_view = new QWebEngineView(this);
    m_view->setObjectName(QStringLiteral("previewWebView"));
    // Created with the view as its parent and with the profile that holds the interceptor and cid
    // handler.
    m_page_object = new Page(m_profile, *m_interceptor, m_view);
    m_view->setPage(m_page_object);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->setGeometry(rect());
    connect(m_view, &QWebEngineView::loadFinished, this, &CQuillomarentWebBrowser::page_loaded);
}

// Qt deletes children in the order they were added, which would remove the profile, made first,
// before the view and its page.
CQuillomarentWebBrowser::~CQuillomarentWebBrowser() {
    // The page must go before the profile it was made with.
    delete m_view;
    m_view = nullptr;
}

void CQuillomarentWebBrowser::set_web_view_enabled(bool enabled) {
    g_web_view_enabled.store(enabled);
}

bool CQuillomarentWebBrowser::web_view_enabled() {
    return g_web_view_enabled.load();
}

// Clearing the parts makes any leftover cid: request fail. The navigation is armed before setHtml,
// because setHtml loads a main-frame data: URL.
void CQuillomarentWebBrowser::show_placeholder(const QString& placeholder_path) {
    m_page = {PreviewPage::Kind::Placeholder, placeholder_path};
    m_parts->set(nullptr);
    if (!m_view)
        return;
    m_page_object->expect_own_navigation();
    m_view->setHtml(placeholder_html(placeholder_path));
}

// The parts are stored before load, so the new page's cid: requests find them. The page file must
// lie inside the preview folder, or the policy refuses it.
void CQuillomarentWebBrowser::show_message_page(const QString& page_file,
                                                std::shared_ptr<const std::string> parts) {
    m_page = {PreviewPage::Kind::Message, page_file};
    m_parts->set(std::move(parts));
    if (!m_view)
        return;
    m_page_object->expect_own_navigation();
    m_view->load(QUrl::fromLocalFile(page_file));
}

// Empty when the web view is disabled, since no interceptor or handler was made.
QStringList CQuillomarentWebBrowser::blocked_requests() const {
    return m_interceptor ? m_interceptor->blocked() : QStringList();
}

QStringList CQuillomarentWebBrowser::served_parts() const {
    return m_scheme_handler ? m_scheme_handler->served() : QStringList();
}

// Keeps the view covering the whole widget.
void CQuillomarentWebBrowser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_view)
        m_view->setGeometry(rect());
}

} // namespace quill
