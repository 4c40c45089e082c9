#pragma once

#include <QPixmap>
#include <QWidget>

class QPropertyAnimation;
class QTimer;

namespace quill {

// Splash timings in milliseconds: fade in, stay once faded in, fade out.
inline constexpr int SPLASH_FADE_IN_MS = 500;
inline constexpr int SPLASH_STAY_MS = 2000;
inline constexpr int SPLASH_FADE_OUT_MS = 200;

// The start-up picture: a top-most frameless tool window shaped by the magenta key colour of
// artwork::splash(), centred on the screen. It fades in, stays, fades out and deletes itself;
// clicks and keys do not end it early. Where the platform cannot change a window's opacity the
// fades show and hide it plainly.
class SplashWindow : public QWidget {
    Q_OBJECT

  public:
    enum class Phase { Hidden, FadingIn, Showing, FadingOut, Finished };
    Q_ENUM(Phase)

    // `time_scale` multiplies every timing (tests run the sequence quickly with a small scale).
    explicit SplashWindow(QWidget* owner = nullptr, double time_scale = 1.0);

    // Shows the window and runs the sequence; returns at once.
    void start();

    Phase phase() const { return m_phase; }
    int fade_in_ms() const;
    int stay_ms() const;
    int fade_out_ms() const;

  signals:
    void phase_changed(quill::SplashWindow::Phase phase);
    void finished(); // just before the window deletes itself

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void set_phase(Phase phase);
    void fade_out();
    void finish();

    QPixmap m_picture;
    QPropertyAnimation* m_fade = nullptr;
    QTimer* m_stay = nullptr;
    double m_time_scale = 1.0;
    Phase m_phase = Phase::Hidden;
};

} // namespace quill
