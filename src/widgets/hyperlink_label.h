#pragma once

#include <QLabel>

namespace quill {

// A label that works as a link: hand cursor, blue text underlined while the mouse is over it,
// and a click emits clicked() and then opens the URL, if any (a web address, a mailto: address
// or a local path). It can show a picture instead of text, as the logo does.
class HyperlinkLabel : public QLabel {
    Q_OBJECT

  public:
    explicit HyperlinkLabel(QWidget* parent = nullptr);
    HyperlinkLabel(const QString& text, const QString& url, QWidget* parent = nullptr);

    void set_url(const QString& url) { m_url = url; }
    const QString& url() const { return m_url; }

  signals:
    void clicked();
    void hovered(); // the mouse entered the label

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void set_underlined(bool underlined);

    QString m_url;
    bool m_pressed = false;
};

} // namespace quill
