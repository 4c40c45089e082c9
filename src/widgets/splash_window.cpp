/*
 * Runs a start-up picture window once through the phases Hidden, FadingIn, Showing, FadingOut and
 * Finished. A single opacity animation serves both fades, and a single-shot timer times the stay
 * between them. When the animation finishes, the current phase decides what follows: the end of
 * the fade-in starts the stay timer, and the end of the fade-out calls finish, which emits
 * finished, hides the window and schedules its deletion. Every phase change goes through
 * set_phase, so phase_changed is emitted each time. Nothing happens until start is called, and
 * mouse, key and close events cannot cut the sequence short.
 */
#include "widgets/splash_window.h"

#include "widgets/artwork.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <cmath>

namespace quill {

namespace {

// Pixels of exactly this colour are left out of the window's shape.
const QColor SPLASH_KEY_COLOUR(255, 0, 255);

} // namespace

// A scale of zero or below falls back to 1.0, so the scaled durations can never be negative.
SplashWindow::SplashWindow(QWidget* owner, double time_scale)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::NoDropShadowWindowHint),
      m_picture(artwork::splash()), m_fade(new QPropertyAnimation(this, "windowOpacity", this)),
      m_stay(new QTimer(this)), m_time_scale(time_scale > 0 ? time_scale : 1.0) {
    setObjectName(QStringLiteral("splash_window"));
    // The window appears without taking focus from the active window, and deletes itself once it
    // is closed.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(m_picture.size());
    // The window's shape is the picture without its key colour.
    setMask(m_picture.createMaskFromColor(SPLASH_KEY_COLOUR, Qt::MaskInColor));

    m_stay->setSingleShot(true);
    connect(m_stay, &QTimer::timeout, this, &SplashWindow::fade_out);
    // One handler serves both fades; the phase at that moment tells which fade has just ended.
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_phase == Phase::FadingIn) {
            set_phase(Phase::Showing);
            m_stay->start(stay_ms());
        } else if (m_phase == Phase::FadingOut) {
            finish();
        }
    });
}

int SplashWindow::fade_in_ms() const {
    // Each duration is its base constant times the scale, rounded to the nearest millisecond. With
    // a scale of 0.01, the fade-in is lround(5.0) = 5 ms and the stay is 20 ms.
    return static_cast<int>(std::lround(SPLASH_FADE_IN_MS * m_time_scale));
}

int SplashWindow::stay_ms() const {
    return static_cast<int>(std::lround(SPLASH_STAY_MS * m_time_scale));
}

int SplashWindow::fade_out_ms() const {
    return static_cast<int>(std::lround(SPLASH_FADE_OUT_MS * m_time_scale));
}

void SplashWindow::start() {
    // Once the window has left Hidden, a further call does nothing, so the sequence runs only
    // once.
    if (m_phase != Phase::Hidden)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the window keeps its default position.
    if (screen) {
        const QRect area = screen->availableGeometry();
        // Centres the window on the screen's available area: the picture's top-left corner goes
        // half its width and half its height up and left of the area's centre.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Opacity is set to zero before show, so the picture does not flash at full opacity before the
    // first animation frame.
    setWindowOpacity(0.0);
    show();
    raise();
    set_phase(Phase::FadingIn);
    m_fade->setDuration(fade_in_ms());
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void SplashWindow::fade_out() {
    set_phase(Phase::FadingOut);
    // Stopping first lets fade_out take over from a fade that is still running. Starting from the
    // current opacity keeps the fade smooth.
    m_fade->stop();
    m_fade->setDuration(fade_out_ms());
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void SplashWindow::finish() {
    // finished is emitted before the hide and the deferred delete, so receivers still see a live
    // window. The Finished phase is also what lets closeEvent accept.
    set_phase(Phase::Finished);
    emit finished();
    hide();
    deleteLater();
}

void SplashWindow::set_phase(Phase phase) {
    m_phase = phase;
    emit phase_changed(phase);
}

void SplashWindow::paintEvent(QPaintEvent*) {
    QPainter(this).drawPixmap(0, 0, m_picture);
}

// The splash ends on its own time only.
void SplashWindow::mousePressEvent(QMouseEvent* event) {
    // The event is accepted and nothing else is done with it.
    event->accept();
}

void SplashWindow::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void SplashWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

void SplashWindow::keyPressEvent(QKeyEvent* event) {
    event->accept();
}

void SplashWindow::closeEvent(QCloseEvent* event) {
    // Every close request is refused until finish has set the Finished phase.
    if (m_phase == Phase::Finished)
        event->accept();
    else
        event->ignore();
}

} // namespace quill
