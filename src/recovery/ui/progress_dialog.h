#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quill {

// The modeless progress dialog of loading and saving, made once and hidden when idle. It shows
// a fixed line, the current step's text, a bar and a busy indicator; Cancel asks before it
// clears the owner's `running`.
class CQuillomarentProgressDlg : public QDialog {
    Q_OBJECT
  public:
    CQuillomarentProgressDlg(QWidget* owner, std::atomic<int>& running);

    void progress_start(std::uint32_t maximum);
    void progress_step(const QString& text, std::uint64_t position);
    void progress_end();

    std::uint32_t range_max() const { return m_range_max; }
    QString progress_text() const { return m_progress_text; }
    // The bar's position in units of the range (the bar itself may count in coarser units).
    std::uint64_t bar_position() const;

  signals:
    // The user confirmed Cancel: `running` is 0 and the dialog hidden.
    void cancelled();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void on_cancel();
    void set_bar(std::uint64_t position);

    std::atomic<int>& m_running;
    std::uint32_t m_range_max = 0;
    QString m_progress_text;
    // The bar counts in int; ranges beyond it are shifted down by this many bits.
    int m_bar_shift = 0;
    QLabel* m_text_label = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace quill
