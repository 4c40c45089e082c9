#pragma once

#include <QWidget>

namespace quill {

// The preview pane below the message list. Until a row is previewed it shows its placeholder.
class CQuillomarentBottomView : public QWidget {
    Q_OBJECT
  public:
    explicit CQuillomarentBottomView(QWidget* parent);

    // Back to the placeholder: no header band, no attachments, no message.
    void reset_preview();

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quill
