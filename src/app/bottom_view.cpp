#include "app/bottom_view.h"

#include <QPainter>

namespace quill {

namespace {

const QColor BAND_BACKGROUND(0xBF, 0xDA, 0xFF);
constexpr int BAND_HEIGHT = 18;

} // namespace

CQuillomarentBottomView::CQuillomarentBottomView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("bottomView"));
    setMinimumHeight(40);
}

void CQuillomarentBottomView::reset_preview() {
    update();
}

void CQuillomarentBottomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.fillRect(QRect(0, 0, width(), BAND_HEIGHT), BAND_BACKGROUND);
    painter.setPen(QColor(0x80, 0x8A, 0x99));
    painter.drawText(rect().adjusted(0, BAND_HEIGHT, 0, 0), Qt::AlignCenter,
                     QStringLiteral("Select an email in the list to see its preview here."));
}

} // namespace quill
