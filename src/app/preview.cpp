#include "app/preview.h"

#include "app/bottom_view.h"
#include "app/main_frame.h"
#include "app/model_row_source.h"
#include "app/native_path.h"
#include "app/preview_browser.h"
#include "app/top_view.h"
#include "export/eml_writer.h"
#include "export/mime_message.h"
#include "export/private_temp.h"
#include "widgets/show_message.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace quill {

namespace {

// Shows the busy cursor for the life of the object, on every way out.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

QString qt_path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

constexpr const char* PLACEHOLDER_PAGE_NAME = "tmp1.htm";

// Tells scripts and remote loads "no" a second time, inside the page itself: the browser's own
// settings and request filter come first, this policy guards whatever slips past them.
constexpr const char* CONTENT_POLICY =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "img-src cid: data: file:; style-src 'unsafe-inline' cid: data: file:; "
    "font-src cid: data:; media-src cid: data:\">";

// Puts the content policy at the head of a body, after a leading doctype so that the document
// keeps its rendering mode.
QByteArray with_content_policy(const QByteArray& html) {
    qsizetype at = 0;
    while (at < html.size() &&
           (html[at] == ' ' || html[at] == '\t' || html[at] == '\r' || html[at] == '\n'))
        ++at;
    if (html.mid(at, 9).compare("<!doctype", Qt::CaseInsensitive) == 0) {
        const qsizetype close = html.indexOf('>', at);
        at = close < 0 ? html.size() : close + 1;
    } else {
        at = 0;
    }
    return html.left(at) + QByteArray(CONTENT_POLICY) + html.mid(at);
}

// The page that shows a message's body: UTF-8 with a byte-order mark, which wins over any
// charset the body itself declares (GMime has already converted the body to UTF-8).
QByteArray body_page(const MimeSummary& summary) {
    QByteArray page("\xEF\xBB\xBF");
    if (!summary.html_body.empty()) {
        page += with_content_policy(QByteArray::fromStdString(summary.html_body));
        return page;
    }
    const QString text = QString::fromUtf8(summary.plain_body.data(),
                                           static_cast<qsizetype>(summary.plain_body.size()));
    page += CONTENT_POLICY;
    page += "<pre style=\"white-space: pre-wrap; font-family: monospace\">";
    page += text.toHtmlEscaped().toUtf8();
    page += "</pre>";
    return page;
}

// What the browser shows for a row without a text, and for a message without a body to show:
// never the page of the message shown before.
constexpr const char* NO_TEXT_NOTICE = "This message has no text that can be read from the store.";
constexpr const char* NO_BODY_NOTICE = "This message has no body text to show.";

// Shows a page of one line in the browser, written beside `message_file` in the preview folder.
void show_notice_page(CQuillomarentBottomView& pane, const PrivateTempFolder& temp,
                      const QString& message_file, const QString& notice) {
    const std::filesystem::path page =
        std::filesystem::path(TEMP_WORK_FOLDER) /
        (QFileInfo(message_file).completeBaseName() + QStringLiteral(".htm")).toStdString();
    QByteArray bytes("\xEF\xBB\xBF");
    bytes += CONTENT_POLICY;
    bytes += "<p>" + notice.toHtmlEscaped().toUtf8() + "</p>";
    if (temp.write_file(page, bytes.toStdString()))
        pane.browser()->show_message_page(qt_path(temp / page),
                                          std::make_shared<const std::string>());
}

} // namespace

QString placeholder_page_path(const PrivateTempFolder& temp) {
    return qt_path(temp / PLACEHOLDER_PAGE_NAME);
}

bool write_placeholder_page(const PrivateTempFolder& temp) {
    const QString text = QString::fromLatin1(PLACEHOLDER_TEXT);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()) * 2);
    for (const QChar c : text) {
        bytes.push_back(static_cast<char>(c.unicode() & 0xFF));
        bytes.push_back(static_cast<char>(c.unicode() >> 8));
    }
    return temp.write_file(PLACEHOLDER_PAGE_NAME, bytes);
}

void remove_placeholder_page(const PrivateTempFolder& temp) {
    temp.remove(PLACEHOLDER_PAGE_NAME);
}

QString preview_temp_folder(const PrivateTempFolder& temp) {
    return qt_path(temp / std::string(TEMP_WORK_FOLDER));
}

void remove_preview_temp_folder(const PrivateTempFolder& temp) {
    temp.remove(std::string(TEMP_WORK_FOLDER));
}

QString make_preview_file(const PrivateTempFolder& temp) {
    // Four hex digits as the system's unique names have them; the counter moves on with every
    // name, so a second preview never gets the name of the first.
    static std::atomic<unsigned> counter{QRandomGenerator::global()->bounded(0x10000u)};
    const unsigned n = (counter.fetch_add(1) + 1) & 0xFFFF;
    const QString name = QStringLiteral("Tmp") +
                         QStringLiteral("%1").arg(n, 4, 16, QLatin1Char('0')).toUpper() +
                         QStringLiteral(".mht");
    const std::filesystem::path relative =
        std::filesystem::path(TEMP_WORK_FOLDER) / name.toStdString();
    const int fd = temp.create_file(relative);
    if (fd < 0)
        return {};
    ::close(fd);
    return qt_path(temp / relative);
}

PreviewOutcome write_preview_row(const CMainFrame& frame, const RowSource& rows, std::size_t row,
                                 const QString& file) {
    if (row >= rows.row_count())
        return PreviewOutcome::NoText;
    const int fd =
        ::open(QFile::encodeName(file).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return PreviewOutcome::NoFile;
    // The writers' text of the row, Raw rows carved and streamed alike: the preview shows what
    // a save writes.
    std::atomic<bool> unused_running{false};
    ExportState state{unused_running, frame.current_store(), frame.recovery_mode(), nullptr};
    const RowTextOutcome outcome =
        write_row_text(state, rows, row, native_path(frame.current_dbx_path()), fd);
    const bool closed = ::close(fd) == 0;
    if (outcome == RowTextOutcome::NoText)
        return PreviewOutcome::NoText;
    return outcome == RowTextOutcome::Written && closed ? PreviewOutcome::Shown
                                                        : PreviewOutcome::NoFile;
}

PreviewOutcome CMainFrame::preview_row(std::size_t row) {
    if (is_running() || !m_top_view)
        return PreviewOutcome::Ignored;
    const MessageListModel& model = *m_top_view->model();
    if (row >= model.size())
        return PreviewOutcome::Ignored;
    const PrivateTempFolder* temp = temp_files();
    if (!temp)
        return PreviewOutcome::NoFile;

    temp->empty_folder(std::string(TEMP_WORK_FOLDER));
    const QString file = make_preview_file(*temp);
    const int mode = m_recovery_mode;
    if (mode != RECOVERY_MODE_STANDARD && mode != RECOVERY_MODE_ADVANCED &&
        mode != RECOVERY_MODE_RAW) {
        QFile::remove(file);
        return PreviewOutcome::Ignored;
    }

    const BusyCursor busy;
    if (mode == RECOVERY_MODE_RAW && !QFileInfo(m_current_dbx_path).isFile()) {
        QFile::remove(file);
        show_message(this, QStringLiteral("Please select valid dbx file is not valid"),
                     MSG_OK_INFO);
        return PreviewOutcome::StoreMissing;
    }
    if (file.isEmpty())
        return PreviewOutcome::NoFile;
    const ModelRowSource rows(model);
    const PreviewOutcome written = write_preview_row(*this, rows, row, file);
    if (written != PreviewOutcome::Shown) {
        QFile::remove(file);
        // The pane never goes on showing the message of another row.
        if (written == PreviewOutcome::NoText && m_bottom_view) {
            m_bottom_view->reset_preview();
            m_bottom_view->set_notice(QString::fromLatin1(NO_TEXT_NOTICE));
            show_notice_page(*m_bottom_view, *temp, file, QString::fromLatin1(NO_TEXT_NOTICE));
        }
        return written;
    }
    if (m_bottom_view) {
        build_preview(*m_bottom_view, *temp, file);
        const message_row& shown = model.row(row);
        if (!shown.complete)
            m_bottom_view->set_notice(incomplete_row_text(shown));
    }
    return PreviewOutcome::Shown;
}

void build_preview(CQuillomarentBottomView& pane, const PrivateTempFolder& temp,
                   const QString& message_file) {
    pane.reset_preview();
    QFile file(message_file);
    if (!file.open(QIODevice::ReadOnly)) {
        pane.update();
        return;
    }
    auto bytes = std::make_shared<const std::string>(file.readAll().toStdString());
    file.close();
    const std::optional<MimeSummary> summary = parse_mime_message(*bytes);
    if (!summary) {
        show_notice_page(pane, temp, message_file, QString::fromLatin1(NO_BODY_NOTICE));
        pane.update();
        return;
    }
    const auto text = [](const std::string& utf8) {
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    };
    PreviewHeader header;
    header.subject = text(summary->subject);
    header.recipients = text(summary->to);
    header.sender = text(summary->from);
    for (const std::string& name : summary->attachment_names)
        header.attachment_names.append(text(name));
    pane.set_header(header);
    pane.set_message_bytes(bytes);

    if (!summary->html_body.empty() || !summary->plain_body.empty()) {
        // The page goes into the preview folder, the only place the browser may read files from.
        const std::filesystem::path page =
            std::filesystem::path(TEMP_WORK_FOLDER) /
            (QFileInfo(message_file).completeBaseName() + QStringLiteral(".htm")).toStdString();
        if (temp.write_file(page, body_page(*summary).toStdString()))
            pane.browser()->show_message_page(qt_path(temp / page), std::move(bytes));
    } else {
        show_notice_page(pane, temp, message_file, QString::fromLatin1(NO_BODY_NOTICE));
    }
    pane.update();
}

} // namespace quill
