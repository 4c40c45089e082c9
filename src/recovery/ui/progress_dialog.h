#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quill {

class WorkerGate;

// What the positions of a progress range count.
enum class ProgressUnits {
    Emails, // rows listed or saved
    Bytes,  // positions of a scan over the file
};

// The dialog's line under the bar: what is done and left, and an estimate of the time left once
// the work has run long enough to tell ("1,204 of 36,112 done, 34,908 left; about 2 minutes
// left", "30% of 41.9 MB scanned; about 40 seconds left").
QString progress_count_text(ProgressUnits units, std::uint64_t position, std::uint64_t maximum,
                            qint64 elapsed_ms);

// The modeless progress dialog of loading and saving, made once and hidden when idle. It shows
// a fixed line, the current step's text, a bar and a busy indicator; Cancel asks before it
// clears the owner's `running`.
class CQuillomarentProgressDlg : public QDialog {
    Q_OBJECT
  public:
    // `gate`, when given, holds the worker while Cancel's question is open.
    CQuillomarentProgressDlg(QWidget* owner, std::atomic<bool>& running,
                             WorkerGate* gate = nullptr);

    void progress_start(std::uint32_t maximum, ProgressUnits units = ProgressUnits::Emails);
    void progress_step(const QString& text, std::uint64_t position);
    void progress_end();

    std::uint32_t range_max() const { return m_range_max; }
    QString progress_text() const { return m_progress_text; }
    // The bar's position in units of the range (the bar itself may count in coarser units).
    std::uint64_t bar_position() const;
    // The count line under the bar.
    QString count_text() const;

  signals:
    // The user confirmed Cancel: `running` is false and the dialog hidden.
    void cancelled();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void on_cancel();
    void set_bar(std::uint64_t position);

    std::atomic<bool>& m_running;
    WorkerGate* m_gate = nullptr;
    std::uint32_t m_range_max = 0;
    QString m_progress_text;
    // The bar counts in int; ranges beyond it are shifted down by this many bits.
    int m_bar_shift = 0;
    QLabel* m_text_label = nullptr;
    QLabel* m_count_label = nullptr;
    ProgressUnits m_units = ProgressUnits::Emails;
    QElapsedTimer m_phase_clock;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace quill
