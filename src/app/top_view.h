#pragma once

#include <QTableView>
#include <QWidget>

class QLineEdit;
class QTimer;

namespace quill {

class WindowState;
class MessageListModel;
class MessageListProxy;

// A one-line label drawn bold on light blue; a text too long for it loses its middle, as a
// path does.
class ListStatusLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ListStatusLabel(QWidget* parent = nullptr);
    void set_text(const QString& text);
    QString text() const { return m_text; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_text;
};

// The report list of messages: check boxes, images, info tips, and the preview notifications.
// Presses and keys are ignored while a worker runs.
class CQuillomarentTopListCtrl : public QTableView {
    Q_OBJECT
  public:
    CQuillomarentTopListCtrl(WindowState& state, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The status line follows the current row, moved by keys or the mouse: its subject.
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

  private:
    // The model row of a view index (the view may be sorted or filtered); -1 for none.
    int source_row(const QModelIndex& index) const;
    MessageListModel* rows() const;
    void send_selection_mark();
    void update_watermark();
    // Space: the check boxes of the selected rows change, as the report list's do.
    void toggle_selected_checks();

    WindowState& m_state;
};

// The top-right pane: the status label above the message list.
class CQuillomarentTopView : public QWidget {
    Q_OBJECT
  public:
    CQuillomarentTopView(WindowState& state, QWidget* parent);

    // The rows in the listing's order; the list shows them through proxy().
    MessageListModel* model() const { return m_model; }
    MessageListProxy* proxy() const { return m_proxy; }
    CQuillomarentTopListCtrl* list() const { return m_list; }
    ListStatusLabel* status_label() const { return m_status_label; }
    QLineEdit* filter_box() const { return m_filter; }

    // Narrows the list to rows whose sender or subject contains `text`, at once.
    void set_filter_text(const QString& text);
    // Sorts by `column` (-1: the listing's order).
    void sort_by(int column, Qt::SortOrder order);
    // Column widths after their content: the visible rows' texts, within bounds.
    void fit_columns();

    // Checks or unchecks every row.
    void set_all_checked(bool checked);

    static constexpr const char* INITIAL_STATUS =
        "  Click 'Open' button to select the .DBX file(s)....";

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    WindowState& m_state;
    ListStatusLabel* m_status_label = nullptr;
    QLineEdit* m_filter = nullptr;
    QTimer* m_filter_timer = nullptr;
    CQuillomarentTopListCtrl* m_list = nullptr;
    MessageListModel* m_model = nullptr;
    MessageListProxy* m_proxy = nullptr;
};

} // namespace quill
