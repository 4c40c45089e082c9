#pragma once

#include "widgets/message_markup.h"

#include <QDialog>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <vector>

class QPushButton;

namespace quill {

inline constexpr int MSGBOX_MARGIN_PX = 14;      // around the icon-and-text content
inline constexpr int MSGBOX_CELL_PADDING_PX = 5; // around the icon and around the text
inline constexpr int MSGBOX_BUTTON_GAP_PX = 11;  // between buttons and below the row

// Where everything of a message box goes, in client coordinates.
struct MessageBoxGeometry {
    QSize client;
    QRect message_area; // content plus margins
    QRect icon;         // the icon itself
    QRect text;         // the laid-out text
    int button_width = 0;
    int button_height = 0;
    std::vector<QRect> button_cells;
    std::vector<QRect> buttons; // as drawn: 10 pixels narrower and 6 lower than the cell
};

// Verdana 10 points (a sans-serif face where Verdana is not installed).
QFont message_text_font();

// Button width and height from the widest and tallest caption, in pixels.
int message_button_width(int widest_caption_px);
int message_button_height(int tallest_caption_px);

MessageBoxGeometry layout_message_box(QSize text_size, int icon_size, int button_count,
                                      QSize caption_size);

// The modal message box behind show_message. Buttons are named "button_ok", "button_yes" and
// "button_no"; the dialog itself "message_box".
class MessageBoxDialog : public QDialog {
    Q_OBJECT

  public:
    MessageBoxDialog(QWidget* owner, const QString& text, unsigned box_style);

    const MessageBoxGeometry& geometry_of_parts() const { return m_geometry; }
    // Links as laid out, in client coordinates, in text order.
    struct LinkArea {
        QRect rect;
        QString href;
    };
    const std::vector<LinkArea>& links() const { return m_links; }
    int line_count() const { return static_cast<int>(m_lines.size()); }
    bool cancellable() const { return m_cancellable; }

    // Centres the box over `owner`'s window, or over its screen when there is no owner.
    void centre_over(QWidget* owner);

  public slots:
    void reject() override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    int link_at(QPoint pos) const;
    void set_hovered(int index);
    void add_button(const QString& caption, const char* name, int result);

    std::vector<MarkupLine> m_lines;
    std::vector<LinkArea> m_links;
    std::vector<QPushButton*> m_buttons;
    MessageBoxGeometry m_geometry;
    QFont m_text_font;
    QPixmap m_icon;
    QImage m_background;
    int m_line_height = 0;
    int m_hovered = -1;
    bool m_cancellable = true;
};

} // namespace quill
