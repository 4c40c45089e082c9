#pragma once

// Stores and window driving shared by the preview and save tests.

#include "app/main_frame.h"
#include "app/native_path.h"
#include "app/preview_browser.h"
#include "app/window_messages.h"
#include "engine/dbx_writer.h"
#include "recovery/listing.h"
#include "recovery/ui/recovery_mode_dialog.h"
#include "window_parts.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

// How long a test waits for a load or a save of the window's worker: generous, so that a busy
// machine or a sanitizer build slows a test down without failing it.
inline constexpr int GUI_WORK_TIMEOUT_MS = 180000;

// A main window without the splash, shown at `size` and exposed; the caller owns it.
inline CMainFrame* make_test_frame(QSize size) {
    MainFrameOptions options;
    options.splash = false;
    auto* frame = new CMainFrame(options);
    frame->resize(size);
    frame->show();
    if (!QTest::qWaitForWindowExposed(frame))
        qWarning("window not exposed");
    return frame;
}

inline QString qpath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// A 24 x 12 PNG in one colour, base64 in lines of 76 characters.
inline std::string png_base64(QColor colour) {
    QImage image(24, 12, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const QByteArray encoded = bytes.toBase64();
    std::string out;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76).toStdString() + "\r\n";
    return out;
}

// An HTML message with an inline image (Content-ID <logo@example.org>) and two attachments,
// a PDF file followed by a text file.
inline std::string html_message_with_parts(const std::string& html_body) {
    return "From: \"Alice Archer\" <alice@example.org>\r\n"
           "To: \"Bob Baker\" <bob@example.org>\r\n"
           "Subject: =?UTF-8?B?UXVhcnRlcmx5IHJlcG9ydCDigJMgZmluYWw=?=\r\n"
           "Date: Mon, 1 Mar 2004 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\n"
           "Content-Type: multipart/related; boundary=\"inner\"\r\n\r\n"
           "--inner\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n" +
           html_body +
           "\r\n--inner\r\n"
           "Content-Type: image/png\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-ID: <logo@example.org>\r\n\r\n" +
           png_base64(QColor(0x20, 0x60, 0xC0)) +
           "--inner--\r\n"
           "--outer\r\n"
           "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQKJSVFT0YK\r\n"
           "--outer\r\n"
           "Content-Type: text/plain; name=\"notes.txt\"\r\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
           "Some notes\r\n"
           "--outer--\r\n";
}

inline const char* const INLINE_IMAGE_HTML =
    "<html><head><title>Report</title></head><body><h2>Quarterly report</h2>"
    "<p>The chart:</p><img src=\"cid:logo@example.org\" width=\"240\" "
    "height=\"120\"></body></html>";

// A plain message without a To line, whose body holds markup that must show as text.
inline std::string plain_message_without_to() {
    return "From: carol@example.org\r\n"
           "Subject: Plain words\r\n"
           "Date: Tue, 2 Mar 2004 10:00:00 +0000\r\n\r\n"
           "Use <b>bold</b> & enjoy\r\n";
}

inline std::string numbered_message(int i) {
    const std::string n = std::to_string(i);
    return "From: \"Sender " + n + "\" <sender" + n +
           "@example.org>\r\nTo: reader@example.org\r\n"
           "Subject: Message number " +
           n +
           "\r\nDate: Mon, 1 Mar 2004 10:00:00 +0000\r\n\r\n"
           "Body of message " +
           n + "\r\n";
}

// Writes a store of these messages (the n-th deleted when deleted[n]).
inline QString write_store(const std::filesystem::path& path, const std::vector<std::string>& texts,
                           const std::vector<bool>& deleted = {}) {
    DbxWriter writer;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        DbxStoreMessage spec;
        spec.text = texts[i];
        spec.subject = "Subject " + std::to_string(i);
        spec.sender_name = "Sender";
        spec.sender_address = "sender@example.org";
        spec.date_time = (1078135200ull + 11644473600ull) * 10000000ull;
        spec.deleted = i < deleted.size() && deleted[i];
        writer.add_message(std::move(spec));
    }
    const Status result = writer.write(path, true);
    if (!result.ok())
        qFatal("store not written: %s", result.error().detail.c_str());
    return qpath(path);
}

// Answers the recovery mode question with `mode`.
inline void answer_mode_with(int mode) {
    set_recovery_mode_dialog_hook([mode](CVarnethDBXRecoveryModeDlg& dialog) {
        const char* radio = mode == RECOVERY_MODE_RAW        ? "rawRadio"
                            : mode == RECOVERY_MODE_ADVANCED ? "advancedRadio"
                                                             : "standardRadio";
        dialog.findChild<QRadioButton*>(QString::fromLatin1(radio))->setChecked(true);
        dialog.on_ok();
        return dialog.result();
    });
}

// Adds the store to the folder list (once), selects it and loads it in `mode` through the mode
// reset command, which asks for the mode whatever was chosen for all files before.
inline bool load_store(CMainFrame& frame, const QString& path, int mode) {
    CVarnethTreeCtrl* tree = tree_view(frame)->tree();
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; i < tree->topLevelItemCount() && !item; ++i)
        if (CQuillomarentLeftTreeView::item_path(tree->topLevelItem(i)) == path)
            item = tree->topLevelItem(i);
    if (!item) {
        tree_view(frame)->add_opened_paths({path});
        item = tree->topLevelItem(tree->topLevelItemCount() - 1);
    }
    tree->setCurrentItem(item);
    answer_mode_with(mode);
    QSignalSpy finished(&frame, &CMainFrame::load_finished);
    frame.command(ID_RESET_RECOVERY_MODE)->trigger();
    const bool ok = QTest::qWaitFor([&] { return finished.count() > 0; }, GUI_WORK_TIMEOUT_MS);
    set_recovery_mode_dialog_hook(nullptr);
    return ok && !frame.is_running();
}

// Sets up the web engine and the application, and runs the test object. With
// QUILL_PREVIEW_WEB_VIEW=0 the preview makes no web view (builds where the engine cannot run).
template <class Test> int run_gui_test(int argc, char** argv) {
    prepare_preview_browser();
    if (qgetenv("QUILL_PREVIEW_WEB_VIEW") == "0")
        CQuillomarentWebBrowser::set_web_view_enabled(false);
    // Each test program keeps its temporary files (the preview folder above all) to itself.
    const QByteArray tmp = qgetenv("TMPDIR");
    if (!tmp.isEmpty())
        QDir().mkpath(QString::fromLocal8Bit(tmp));
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace quill::test
