/*
 * Shows a non-modal progress dialog for long work: a spinning ring of dots, the current step's
 * text shortened at a word break, a bar, and a count line that adds a time-left estimate. Each
 * phase runs progress_start, then any number of progress_step calls, then progress_end.
 * progress_start sets the range and restarts the phase clock that the estimate divides by. The bar
 * stores positions shifted right by m_bar_shift so that a 32-bit maximum fits QProgressBar's int
 * range. Cancel clears the shared running flag only after a Yes, and Enter, Escape and close
 * requests are swallowed.
 */
#include "recovery/ui/progress_dialog.h"

#include "recovery/ui/dialog_keys.h"
#include "recovery/ui/worker_gate.h"
#include "widgets/show_message.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

namespace quill {

namespace {

const QColor DIALOG_BACKGROUND(0xBF, 0xDA, 0xFF);
constexpr int INDICATOR_FRAME_MS = 80;
constexpr int INDICATOR_DOTS = 12;

// A looping busy indicator: a ring of dots whose bright spot turns. Its timer runs only while
// it is visible, so a hidden dialog costs nothing.
class BusyIndicator final : public QWidget {
  public:
    explicit BusyIndicator(QWidget* parent) : QWidget(parent) {
        setFixedSize(32, 32);
        m_timer.setInterval(INDICATOR_FRAME_MS);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_frame = (m_frame + 1) % INDICATOR_DOTS;
            update();
        });
    }

  protected:
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < INDICATOR_DOTS; ++i) {
            // Age is how many frames ago the bright spot passed dot i. At frame 3, dot 5 has age
            // (3 - 5 + 12) % 12 = 10, so its alpha is 255 - 2000/12 = 89. Alpha runs from 255 at
            // age 0 down to 72 at age 11.
            const int age = (m_frame - i + INDICATOR_DOTS) % INDICATOR_DOTS;
            QColor colour(0x1E, 0x5A, 0xB4);
            colour.setAlpha(255 - age * 200 / INDICATOR_DOTS);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.save();
            // The dots sit 30 degrees apart on a circle of radius 11 around the centre of the 32
            // by 32 widget.
            painter.rotate(360.0 * i / INDICATOR_DOTS);
            painter.drawEllipse(QPointF(0, -11), 2.6, 2.6);
            painter.restore();
        }
    }

  private:
    QTimer m_timer;
    int m_frame = 0;
};

// The step's text, shortened at a word break with an ellipsis when it does not fit.
class ProgressLine final : public QLabel {
  public:
    explicit ProgressLine(QWidget* parent) : QLabel(parent) {
        setMinimumWidth(10);
        // An ignored horizontal policy lets the layout make the label narrower than its text, so a
        // long step is elided rather than widening the dialog.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void set_full_text(const QString& text) {
        m_full = text;
        setToolTip(text);
        update();
    }
    QString full_text() const { return m_full; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, elided());
    }

  private:
    QString elided() const {
        const QFontMetrics metrics = fontMetrics();
        // Qt's right elision is used only to find how much fits. Its single ellipsis character is
        // dropped, the head is cut back to its last blank, and three dots are added. For example,
        // "Re: meet…" becomes "Re: meet", then "Re:", then "Re:...".
        if (metrics.horizontalAdvance(m_full) <= width())
            return m_full;
        const QString ellipsis = QStringLiteral("...");
        QString head = metrics.elidedText(m_full, Qt::ElideRight, width());
        if (head.endsWith(QChar(0x2026)))
            head.chop(1);
        const qsizetype blank = head.lastIndexOf(QLatin1Char(' '));
        // A blank at index 0, or no blank at all, leaves the head cut mid-word rather than empty.
        if (blank > 0)
            head.truncate(blank);
        // If nothing fits, the loop empties the head and only "..." is returned, even when that is
        // wider than the label.
        while (!head.isEmpty() && metrics.horizontalAdvance(head + ellipsis) > width())
            head.chop(1);
        return head + ellipsis;
    }

    QString m_full;
};

// A fixed US English locale keeps grouping independent of the system's settings, so 12345 shows as
// "12,345".
QString count(std::uint64_t n) {
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(static_cast<qulonglong>(n));
}

// Units are decimal with one fraction digit: 1,500,000 bytes gives "1.5 MB". Anything under a
// megabyte is shown in kB, so 500 bytes gives "0.5 kB".
QString size_text(std::uint64_t bytes) {
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    if (bytes >= 1000000000ull)
        return english.toString(double(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1000000ull)
        return english.toString(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
    return english.toString(double(bytes) / 1e3, 'f', 1) + QStringLiteral(" kB");
}

QString time_left_text(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("about %1 second%2 left").arg(seconds).arg(seconds == 1 ? "" : "s");
    // Minutes are rounded to the nearest. 89 s gives (89 + 30) / 60 = 1 minute, and 90 s gives 2.
    // 3725 s gives 62 minutes, shown as "about 1 h 2 min left".
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return QStringLiteral("about %1 minute%2 left").arg(minutes).arg(minutes == 1 ? "" : "s");
    return QStringLiteral("about %1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}

// The work must have run this long, and moved, before its pace says anything.
constexpr qint64 ESTIMATE_AFTER_MS = 2000;

} // namespace

QString progress_count_text(ProgressUnits units, std::uint64_t position, std::uint64_t maximum,
                            qint64 elapsed_ms) {
    // A zero maximum gives no text at all, which also keeps the divisions below from dividing by
    // zero.
    if (maximum == 0)
        return {};
    // Clamping keeps the percentage at or below 100 and keeps maximum - position from wrapping.
    position = std::min(position, maximum);
    QString text;
    if (units == ProgressUnits::Bytes)
        text = QStringLiteral("%1% of %2 scanned")
                   .arg(position * 100 / maximum)
                   .arg(size_text(maximum));
    else
        text = QStringLiteral("%1 of %2 done, %3 left")
                   .arg(count(position), count(maximum), count(maximum - position));
    // A finished phase shows only its count, with no estimate.
    if (position >= maximum)
        return text;
    if (elapsed_ms < ESTIMATE_AFTER_MS || position == 0)
        return text + QStringLiteral("; estimating the time left");
    // The pace so far, applied to what is left.
    const double seconds_left =
        double(elapsed_ms) / 1000.0 * double(maximum - position) / double(position);
    // With 4000 ms elapsed and 100 of 400 done, the estimate is 4 × 300 / 100 = 12 s, shown as
    // "about 12 seconds left".
    return text + QStringLiteral("; ") + time_left_text(static_cast<qint64>(seconds_left + 0.5));
}

// CustomizeWindowHint with only WindowTitleHint asks for a title bar without the default window
// buttons.
CQuillomarentProgressDlg::CQuillomarentProgressDlg(QWidget* owner, std::atomic<bool>& running,
                                                   WorkerGate* gate)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      m_running(running), m_gate(gate) {
    setObjectName(QStringLiteral("progressDialog"));
    setWindowTitle(QStringLiteral("Please wait while process finishes..."));
    // Non-modal, so the owner window keeps handling events while the work runs.
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    auto* top = new QHBoxLayout;
    auto* left_indicator = new BusyIndicator(this);
    left_indicator->setObjectName(QStringLiteral("busyIndicator"));
    auto* fixed_line = new QLabel(QStringLiteral("Please wait while process is running...."), this);
    fixed_line->setObjectName(QStringLiteral("fixedLine"));
    top->addWidget(left_indicator);
    top->addWidget(fixed_line, 1);
    layout->addLayout(top);

    auto* line = new ProgressLine(this);
    line->setObjectName(QStringLiteral("progressText"));
    m_text_label = line;
    layout->addWidget(m_text_label);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    layout->addWidget(m_bar);

    m_count_label = new QLabel(this);
    m_count_label->setObjectName(QStringLiteral("progressCount"));
    m_count_label->setTextFormat(Qt::PlainText);
    m_count_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(m_count_label);

    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setToolTip(QStringLiteral("Cancel"));
    // Enter must not press it: only a click cancels.
    m_cancel->setAutoDefault(false);
    m_cancel->setDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &CQuillomarentProgressDlg::on_cancel);

    resize(400, 240);
}

// This reverses set_bar's scaling, so any low bits dropped by the shift come back as zero.
std::uint64_t CQuillomarentProgressDlg::bar_position() const {
    return static_cast<std::uint64_t>(m_bar->value()) << m_bar_shift;
}

void CQuillomarentProgressDlg::set_bar(std::uint64_t position) {
    // Clamping to INT_MAX << shift guarantees the shifted value fits in an int.
    const std::uint64_t top = static_cast<std::uint64_t>(INT_MAX) << m_bar_shift;
    if (position > top)
        position = top;
    const int value = static_cast<int>(position >> m_bar_shift);
    // Calling setValue only on a change avoids repainting the bar on every step.
    if (value != m_bar->value())
        m_bar->setValue(value);
}

QString CQuillomarentProgressDlg::count_text() const {
    return m_count_label->text();
}

void CQuillomarentProgressDlg::progress_start(std::uint32_t maximum, ProgressUnits units) {
    m_range_max = maximum;
    m_units = units;
    m_phase_clock.start();
    m_count_label->setText(progress_count_text(units, 0, maximum, 0));
    // The shift is the smallest one that brings the maximum within INT_MAX. Since maximum is
    // 32-bit it is at most 1: 4294967295 >> 1 = 2147483647.
    m_bar_shift = 0;
    while ((static_cast<std::uint64_t>(maximum) >> m_bar_shift) >
           static_cast<std::uint64_t>(INT_MAX))
        ++m_bar_shift;
    m_bar->setRange(0, static_cast<int>(maximum >> m_bar_shift));
}

void CQuillomarentProgressDlg::progress_step(const QString& text, std::uint64_t position) {
    // An unchanged text is not set again, so repeated steps do not repaint the line.
    if (text != m_progress_text) {
        m_progress_text = text;
        static_cast<ProgressLine*>(m_text_label)->set_full_text(text);
    }
    // A position one short of the maximum counts as done, so a save whose last row index is
    // maximum - 1 still fills the bar. With maximum 10, step 9 shows "10 of 10 done, 0 left".
    if (m_range_max > 0 && position == static_cast<std::uint64_t>(m_range_max) - 1)
        position = m_range_max;
    set_bar(position);
    // A listing's position is the row's number + 1, a save's the row index: both count rows.
    const QString counted =
        progress_count_text(m_units, position, m_range_max, m_phase_clock.elapsed());
    if (counted != m_count_label->text())
        m_count_label->setText(counted);
}

void CQuillomarentProgressDlg::progress_end() {
    // The range and shift stay as they are until the next progress_start.
    set_bar(0);
    m_count_label->clear();
}

void CQuillomarentProgressDlg::on_cancel() {
    // stop is decided inside the scope, so the running flag is cleared before the gate is
    // released.
    bool stop = false;
    {
        // The work waits for the answer: Yes stops it where it stood, No lets it go on.
        const WorkerGateClosed held(m_gate);
        stop = show_message(parentWidget(),
                            QStringLiteral("Are you sure to stop the current process?"),
                            MSG_YESNO_QUESTION) == MSG_RESULT_YES;
        if (stop)
            m_running.store(false);
    }
    // After No the dialog stays up and the work goes on.
    if (!stop)
        return;
    // Hiding the dialog also stops the busy indicator's timer through its hideEvent.
    hide();
    emit cancelled();
}

void CQuillomarentProgressDlg::keyPressEvent(QKeyEvent* event) {
    // Keys other than Enter and Escape keep the dialog's normal handling.
    if (!swallow_enter_and_escape(event))
        QDialog::keyPressEvent(event);
}

void CQuillomarentProgressDlg::closeEvent(QCloseEvent* event) {
    // The dialog goes away only through Cancel or the end of the work.
    event->ignore();
}

void CQuillomarentProgressDlg::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The light blue background is filled over the whole rectangle before QDialog paints on top of
    // it.
    painter.fillRect(rect(), DIALOG_BACKGROUND);
    QDialog::paintEvent(event);
}

} // namespace quill
