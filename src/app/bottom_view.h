#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

class QListWidget;

namespace quill {

class CQuillomarentWebBrowser;
class PrivateTempFolder;

// The header band's texts of one message, decoded.
struct PreviewHeader {
    QString subject;
    QString sender;
    QString recipients;
    // In the order they stand in the message; the list shows them the other way round.
    QStringList attachment_names;
};

// The preview pane below the message list: a white header band with the subject, the sender,
// the recipients and the attachments of the message on display, a grey line, and the browser
// that shows the message's body (or the placeholder page).
class CQuillomarentBottomView : public QWidget {
    Q_OBJECT
  public:
    // `temp`: the private folder of the preview's files (null: none; no placeholder page).
    CQuillomarentBottomView(const PrivateTempFolder* temp, QWidget* parent);

    // Empties the header band: no lines, no attachments. The caller redraws the pane.
    void reset_preview();
    // Fills the header band; each attachment goes to the front of the list with the desktop's
    // icon for a file of its name.
    void set_header(const PreviewHeader& header);
    // The browser shows the placeholder page.
    void show_placeholder();
    // A line of the band under the others that says what is wrong with the message on display
    // (its text ends early, or it has none); empty for none. Cleared by reset_preview.
    void set_notice(const QString& notice);
    QString notice_line() const { return m_notice; }
    // The raw message on display, whose attachments the list names; null after a reset.
    void set_message_bytes(std::shared_ptr<const std::string> bytes) { m_bytes = std::move(bytes); }
    std::shared_ptr<const std::string> message_bytes() const { return m_bytes; }
    // The attachment at `row` of the list counted in the message's order (the list shows them
    // the other way round); -1 for none.
    int attachment_index(int row) const;

    QString subject_line() const { return m_subject; }
    QString sender_line() const { return m_sender; }
    QString recipients_line() const { return m_recipients; }
    bool has_attachments() const { return m_attachments; }
    QListWidget* attachment_list() const { return m_attachment_list; }
    CQuillomarentWebBrowser* browser() const { return m_browser; }
    // The "To:  " line as drawn at the pane's width: shortened with "…" when too long.
    QString drawn_recipients_line() const;

    // Geometry of the band, in pixels.
    static constexpr int BAND_HEIGHT = 125;
    static constexpr int ATTACHMENT_LIST_ID = 126;

  signals:
    // Double click, Enter or the context menu on an attachment; `index` in the message's order.
    void attachment_open_requested(int index);
    void attachment_save_requested(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void lay_out();
    QRect recipients_rect() const;

    const PrivateTempFolder* m_temp = nullptr;
    QString m_subject;
    QString m_sender;
    QString m_recipients;
    QString m_notice;
    bool m_attachments = false;
    QFont m_header_font;
    QListWidget* m_attachment_list = nullptr;
    CQuillomarentWebBrowser* m_browser = nullptr;
    std::shared_ptr<const std::string> m_bytes;
};

} // namespace quill
