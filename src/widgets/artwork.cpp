/*
 * Draws every picture the interface uses in code with QPainter, from one shared palette, so no
 * image files are loaded. Private helpers draw single motifs scaled to any rectangle: closed and
 * open envelopes, an exclamation mark, a paperclip, a flag, a down arrow, a folded page and the
 * product mark. The public functions pick a canvas size and combine those motifs on it. Most start
 * from a transparent pixmap; the splash starts from a key colour and the about background from a
 * gradient. row_image and header_image return a blank pixmap for an index they do not handle,
 * while tree_image draws its file picture for every index but 0.
 */
#include "widgets/artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

namespace quill::artwork {

namespace {

// One palette for every picture of the application.
const QColor INK(0x1F, 0x3A, 0x5F);        // outlines and dark text
const QColor BLUE(0x2F, 0x6D, 0xB5);       // the product colour
// Same value as the recovery mode dialog's background colour.
const QColor LIGHT_BLUE(0xBF, 0xDA, 0xFF); // the panes' background
const QColor PALE_BLUE(0xEA, 0xF3, 0xFF);
const QColor PAPER(0xFF, 0xFD, 0xF5);
const QColor YELLOW(0xF6, 0xD3, 0x65);
const QColor YELLOW_DARK(0xB8, 0x8A, 0x1C);
const QColor RED(0xD0, 0x34, 0x2C);
const QColor GREEN(0x3A, 0x9D, 0x4A);
const QColor GREY(0x8A, 0x93, 0x9E);
// The splash's key colour: pure magenta marks the pixels outside the card.
const QColor MAGENTA(255, 0, 255);

// Filled transparent because a new QPixmap's contents are undefined; whatever is not drawn on
// stays see-through.
QPixmap blank(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Called on each painter before drawing; splash calls it only after it has painted its outline.
void begin(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Round caps and joins give the ends and corners of every outline the same rounded look.
QPen pen_of(const QColor& colour, qreal width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A closed envelope in `r`: body, flap lines to the middle.
void draw_envelope(QPainter& p, const QRectF& r, const QColor& fill, const QColor& line,
                   qreal line_width) {
    p.setPen(pen_of(line, line_width));
    p.setBrush(fill);
    p.drawRect(r);
    QPainterPath flap;
    flap.moveTo(r.topLeft());
    // The flap's point lies 58% of the way down; for row image 1's 9-pixel-high envelope that is
    // 3.5 + 9 * 0.58 ≈ 8.7.
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.58);
    flap.lineTo(r.topRight());
    // Only the flap's lines are drawn: the brush is cleared so the open path is not filled back
    // over the body.
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// An open envelope: the flap stands up behind a letter.
void draw_open_envelope(QPainter& p, const QRectF& r, const QColor& fill, const QColor& line,
                        qreal line_width) {
    // The body is the lower 65% of r; the flap rises from its top edge to the top centre of r.
    const QRectF body(r.left(), r.top() + r.height() * 0.35, r.width(), r.height() * 0.65);
    QPolygonF flap;
    flap << body.topLeft() << QPointF(r.center().x(), r.top()) << body.topRight();
    p.setPen(pen_of(line, line_width));
    // Drawn first, and 10% darker, because the letter and the front are painted over it.
    p.setBrush(fill.darker(110));
    p.drawPolygon(flap);
    p.setBrush(PAPER);
    // The letter spans the middle 64% of the width, from 20% to 70% of the height. The front's V
    // notch bottoms out at 0.35 + 0.65 * 0.55 ≈ 0.71, so the letter shows inside the notch and is
    // hidden at its sides.
    p.drawRect(QRectF(r.left() + r.width() * 0.18, r.top() + r.height() * 0.2, r.width() * 0.64,
                      r.height() * 0.5));
    QPolygonF front;
    front << body.topLeft() << QPointF(r.center().x(), body.top() + body.height() * 0.55)
          << body.topRight() << body.bottomRight() << body.bottomLeft();
    p.setBrush(fill);
    p.drawPolygon(front);
}

void draw_exclamation(QPainter& p, const QRectF& r, const QColor& colour) {
    // For row image 3's 8 by 14 rectangle: w = 2.24, the bar runs from y 1 to 9.96, and the dot
    // from 12.76 to 15, leaving a gap between them.
    const qreal w = r.width() * 0.28;
    const qreal x = r.center().x() - w / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    QPainterPath bar;
    // A corner radius of w / 2.5 rounds the bar's ends without making them full semicircles.
    bar.addRoundedRect(QRectF(x, r.top(), w, r.height() * 0.64), w / 2.5, w / 2.5);
    p.drawPath(bar);
    p.drawEllipse(QRectF(x, r.bottom() - w, w, w));
}

void draw_paperclip(QPainter& p, const QRectF& r, const QColor& colour, qreal width) {
    // Two nested loops of wire, drawn as one path from the inner end to the outer end.
    const qreal w = r.width();
    const qreal h = r.height();
    const qreal x = r.left();
    const qreal y = r.top();
    QPainterPath wire;
    // The lower arc starts at its rectangle's right edge, the current point (0.62, 0.74), and
    // turns clockwise through the bottom to the left leg. The upper arc starts at its left edge
    // and turns through the top to x = 0.78, where the outer leg runs down.
    wire.moveTo(x + w * 0.62, y + h * 0.30);
    wire.lineTo(x + w * 0.62, y + h * 0.74);
    wire.arcTo(QRectF(x + w * 0.22, y + h * 0.58, w * 0.40, h * 0.32), 0, -180);
    wire.lineTo(x + w * 0.22, y + h * 0.18);
    wire.arcTo(QRectF(x + w * 0.22, y + h * 0.02, w * 0.56, h * 0.30), 180, -180);
    wire.lineTo(x + w * 0.78, y + h * 0.68);
    p.setPen(pen_of(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wire);
}

void draw_flag(QPainter& p, const QRectF& r, const QColor& colour) {
    // The pole stands 20% in from the left and is a tenth of the width thick. The cloth hangs from
    // 5% to 55% of the height, with a notch cut 20% into its free end.
    p.setPen(pen_of(INK, r.width() / 10));
    p.drawLine(QPointF(r.left() + r.width() * 0.2, r.top()),
               QPointF(r.left() + r.width() * 0.2, r.bottom()));
    QPainterPath cloth;
    cloth.moveTo(r.left() + r.width() * 0.25, r.top() + r.height() * 0.05);
    cloth.lineTo(r.right(), r.top() + r.height() * 0.05);
    cloth.lineTo(r.right() - r.width() * 0.2, r.top() + r.height() * 0.3);
    cloth.lineTo(r.right(), r.top() + r.height() * 0.55);
    cloth.lineTo(r.left() + r.width() * 0.25, r.top() + r.height() * 0.55);
    cloth.closeSubpath();
    // The cloth's outline is its fill colour darkened by 30%.
    p.setPen(pen_of(colour.darker(130), r.width() / 16));
    p.setBrush(colour);
    p.drawPath(cloth);
}

void draw_down_arrow(QPainter& p, const QRectF& r, const QColor& colour) {
    QPolygonF arrow;
    const qreal cx = r.center().x();
    const qreal w = r.width();
    // A shaft 32% of the width wide runs down to half height, then a head spanning the full width
    // narrows to the bottom centre.
    arrow << QPointF(cx - w * 0.16, r.top()) << QPointF(cx + w * 0.16, r.top())
          << QPointF(cx + w * 0.16, r.top() + r.height() * 0.5)
          << QPointF(r.right(), r.top() + r.height() * 0.5) << QPointF(cx, r.bottom())
          << QPointF(r.left(), r.top() + r.height() * 0.5)
          << QPointF(cx - w * 0.16, r.top() + r.height() * 0.5);
    p.setPen(pen_of(colour.darker(140), w / 16));
    p.setBrush(colour);
    p.drawPolygon(arrow);
}

void draw_page(QPainter& p, const QRectF& r) {
    // The dog-ear is 35% of the width on both sides; for header image 0 that is 7 * 0.35 = 2.45
    // pixels. The two lines after the sheet draw the fold's crease.
    const qreal fold = r.width() * 0.35;
    QPolygonF sheet;
    sheet << r.topLeft() << QPointF(r.right() - fold, r.top()) << QPointF(r.right(), r.top() + fold)
          << r.bottomRight() << r.bottomLeft();
    p.setPen(pen_of(INK, 1));
    p.setBrush(Qt::white);
    p.drawPolygon(sheet);
    p.drawLine(QPointF(r.right() - fold, r.top()), QPointF(r.right() - fold, r.top() + fold));
    p.drawLine(QPointF(r.right() - fold, r.top() + fold), QPointF(r.right(), r.top() + fold));
}

// The product mark: a blue rounded square with a white envelope and a green recovery tick.
void draw_mark(QPainter& p, const QRectF& r) {
    // A vertical gradient from lighter to darker blue; the corner radius is a fifth of the side.
    QLinearGradient back(r.topLeft(), r.bottomLeft());
    back.setColorAt(0, BLUE.lighter(125));
    back.setColorAt(1, BLUE.darker(115));
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(r, r.width() * 0.2, r.width() * 0.2);
    const QRectF env(r.left() + r.width() * 0.16, r.top() + r.height() * 0.28, r.width() * 0.68,
                     r.height() * 0.46);
    // At least 1 pixel: the 16-pixel application icon draws a mark 15 wide, and 15 / 24 = 0.625 is
    // raised to 1.
    draw_envelope(p, env, Qt::white, INK, std::max<qreal>(1, r.width() / 24));
    QPainterPath tick;
    tick.moveTo(r.left() + r.width() * 0.56, r.top() + r.height() * 0.76);
    tick.lineTo(r.left() + r.width() * 0.68, r.top() + r.height() * 0.88);
    tick.lineTo(r.left() + r.width() * 0.92, r.top() + r.height() * 0.6);
    p.setBrush(Qt::NoBrush);
    // The white stroke (a seventh of the side, against a twelfth for the green) is drawn first, so
    // it leaves a white border around the green tick.
    p.setPen(pen_of(Qt::white, r.width() / 7));
    p.drawPath(tick);
    p.setPen(pen_of(GREEN, r.width() / 12));
    p.drawPath(tick);
}

QPixmap toolbar_pixmap(ToolbarIcon icon) {
    // Every toolbar picture is drawn on a 48 by 48 canvas in absolute coordinates.
    QPixmap pixmap = blank(48, 48);
    QPainter p(&pixmap);
    begin(p);
    switch (icon) {
    case ToolbarIcon::Open: {
        // A folder with its front flap open.
        p.setPen(pen_of(YELLOW_DARK, 2));
        p.setBrush(YELLOW.darker(108));
        QPainterPath back;
        back.moveTo(5, 12);
        back.lineTo(18, 12);
        back.lineTo(22, 16);
        back.lineTo(40, 16);
        back.lineTo(40, 39);
        back.lineTo(5, 39);
        back.closeSubpath();
        p.drawPath(back);
        p.setBrush(Qt::white);
        p.setPen(pen_of(GREY, 1.5));
        p.drawRect(QRectF(10, 10, 24, 20));
        QPolygonF front;
        front << QPointF(11, 22) << QPointF(45, 22) << QPointF(39, 39) << QPointF(5, 39);
        QLinearGradient grad(0, 22, 0, 39);
        grad.setColorAt(0, YELLOW.lighter(115));
        grad.setColorAt(1, YELLOW);
        p.setPen(pen_of(YELLOW_DARK, 2));
        p.setBrush(grad);
        p.drawPolygon(front);
        break;
    }
    case ToolbarIcon::Save: {
        // A floppy disk: body, shutter, label.
        QPainterPath body;
        body.moveTo(7, 6);
        body.lineTo(36, 6);
        // The clipped top right corner gives the disk its outline.
        body.lineTo(42, 12);
        body.lineTo(42, 42);
        body.lineTo(7, 42);
        body.closeSubpath();
        p.setPen(pen_of(INK, 2));
        p.setBrush(BLUE);
        p.drawPath(body);
        p.setBrush(QColor(0xD9, 0xDE, 0xE4));
        p.setPen(pen_of(INK, 1.5));
        p.drawRect(QRectF(14, 6, 18, 12));
        p.setBrush(INK);
        // A dark slot in the shutter.
        p.drawRect(QRectF(25, 8, 4, 8));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(12, 25, 25, 15), 2, 2);
        p.setPen(pen_of(LIGHT_BLUE.darker(120), 1.5));
        p.drawLine(QPointF(16, 30), QPointF(33, 30));
        p.drawLine(QPointF(16, 35), QPointF(33, 35));
        break;
    }
    case ToolbarIcon::SelectAll:
    case ToolbarIcon::DeselectAll: {
        // A check box, ticked for Select all, empty for Deselect all.
        QLinearGradient grad(0, 8, 0, 40);
        grad.setColorAt(0, Qt::white);
        grad.setColorAt(1, PALE_BLUE);
        p.setPen(pen_of(INK, 2.5));
        p.setBrush(grad);
        p.drawRoundedRect(QRectF(8, 8, 32, 32), 5, 5);
        if (icon == ToolbarIcon::SelectAll) {
            QPainterPath tick;
            tick.moveTo(14, 24);
            tick.lineTo(21, 32);
            tick.lineTo(36, 13);
            p.setBrush(Qt::NoBrush);
            p.setPen(pen_of(GREEN, 5));
            p.drawPath(tick);
        }
        break;
    }
    case ToolbarIcon::Reset: {
        // A circular arrow, three quarters round, its head pointing clockwise.
        const QRectF ring(9, 9, 30, 30);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen_of(BLUE, 5));
        // Angles are in sixteenths of a degree. The arc starts at 100°, just left of the top, and
        // sweeps 280° counter-clockwise to 20°, leaving a gap at the upper right.
        p.drawArc(ring, 100 * 16, 280 * 16);
        const qreal a = qDegreesToRadians(100.0);
        // The head sits at the arc's starting end. With centre (24, 24) and radius 15, end ≈ (24 −
        // 2.6, 24 − 14.8) = (21.4, 9.2); the sine is subtracted because screen y grows downward.
        const QPointF end(24 + 15 * std::cos(a), 24 - 15 * std::sin(a));
        QPolygonF head;
        // The tip lies 9 pixels right of the end point, and the base 4 pixels left of it, spanning
        // 9 above and below, so the head points right along the top of the ring.
        head << QPointF(end.x() + 9, end.y()) << QPointF(end.x() - 4, end.y() - 9)
             << QPointF(end.x() - 4, end.y() + 9);
        p.setPen(pen_of(BLUE, 1));
        p.setBrush(BLUE);
        p.drawPolygon(head);
        break;
    }
    case ToolbarIcon::Help:
    case ToolbarIcon::About: {
        // A round badge: "?" for help, "i" for about.
        QRadialGradient grad(QPointF(20, 18), 24);
        grad.setColorAt(0, BLUE.lighter(140));
        grad.setColorAt(1, BLUE);
        p.setPen(pen_of(INK, 2));
        p.setBrush(grad);
        p.drawEllipse(QRectF(5, 5, 38, 38));
        QFont font(QStringLiteral("DejaVu Serif"));
        // The style hint lets Qt substitute another serif font when the named family is missing.
        font.setStyleHint(QFont::Serif);
        font.setBold(true);
        font.setPixelSize(icon == ToolbarIcon::Help ? 28 : 26);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(5, 5, 38, 38), Qt::AlignCenter,
                   icon == ToolbarIcon::Help ? QStringLiteral("?") : QStringLiteral("i"));
        break;
    }
    }
    return pixmap;
}

} // namespace

QPixmap row_image(int index) {
    QPixmap pixmap = blank(16, 16);
    QPainter p(&pixmap);
    begin(p);
    switch (index) {
    case 0: { // broken red envelope: two halves apart with a jagged tear
        p.setPen(pen_of(RED.darker(150), 1));
        p.setBrush(RED.lighter(150));
        QPolygonF left;
        // Each half's inner edge zigzags, keeping a 2-pixel gap at every bend (x 6 against 8 at y
        // 6.5, x 8 against 10 at y 9). The two lines below are the flap, one stroke on each half,
        // stopping short of the tear.
        left << QPointF(1.5, 3.5) << QPointF(7.5, 3.5) << QPointF(6, 6.5) << QPointF(8, 9)
             << QPointF(6.5, 12.5) << QPointF(1.5, 12.5);
        QPolygonF right;
        right << QPointF(9.5, 3.5) << QPointF(14.5, 3.5) << QPointF(14.5, 12.5)
              << QPointF(8.5, 12.5) << QPointF(10, 9) << QPointF(8, 6.5);
        p.drawPolygon(left);
        p.drawPolygon(right);
        p.drawLine(QPointF(1.5, 3.5), QPointF(6.8, 7.8));
        p.drawLine(QPointF(14.5, 3.5), QPointF(9.2, 7.8));
        break;
    }
    // Half-pixel offsets put 1-pixel outlines on pixel centres, so they stay sharp at 16 pixels.
    case 1:
        draw_envelope(p, QRectF(1.5, 3.5, 13, 9), YELLOW, YELLOW_DARK.darker(120), 1);
        break;
    case 2:
        draw_open_envelope(p, QRectF(1.5, 1.5, 13, 13), YELLOW, YELLOW_DARK.darker(120), 1);
        break;
    case 3:
        draw_exclamation(p, QRectF(4, 1, 8, 14), RED);
        break;
    case 4:
        draw_down_arrow(p, QRectF(2, 2, 12, 12), BLUE);
        break;
    case 5:
        draw_flag(p, QRectF(2, 1.5, 12, 13), RED);
        break;
    case 6:
        draw_paperclip(p, QRectF(3, 1, 10, 14), GREY.darker(130), 1.4);
        break;
    // Any other index leaves the pixmap transparent.
    default:
        break;
    }
    return pixmap;
}

QPixmap header_image(int index) {
    // Header images are 12 by 12 and reuse the row motifs at a smaller scale.
    QPixmap pixmap = blank(12, 12);
    QPainter p(&pixmap);
    begin(p);
    switch (index) {
    case 0:
        draw_page(p, QRectF(2.5, 0.5, 7, 11));
        break;
    case 1:
        draw_exclamation(p, QRectF(3, 0.5, 6, 11), RED);
        break;
    case 2:
        draw_paperclip(p, QRectF(2, 0.5, 8, 11), INK, 1.2);
        break;
    case 3:
        draw_flag(p, QRectF(1.5, 0.5, 9, 11), RED);
        break;
    default:
        break;
    }
    return pixmap;
}

QIcon toolbar_icon(ToolbarIcon icon) {
    // Made from the single 48-pixel pixmap; QIcon scales it to other sizes.
    return QIcon(toolbar_pixmap(icon));
}

QPixmap logo() {
    // The mark fills the left 40 pixels; the name and subtitle share the 196 pixels from x = 52.
    QPixmap pixmap = blank(250, 50);
    QPainter p(&pixmap);
    begin(p);
    draw_mark(p, QRectF(4, 5, 40, 40));
    QFont name(QStringLiteral("DejaVu Sans"));
    name.setStyleHint(QFont::SansSerif);
    name.setBold(true);
    name.setPixelSize(19);
    p.setFont(name);
    p.setPen(INK);
    p.drawText(QRectF(52, 3, 196, 26), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quillomarent"));
    QFont sub = name;
    sub.setPixelSize(13);
    sub.setBold(false);
    // Adds 1.2 pixels between the subtitle's letters.
    sub.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    p.setFont(sub);
    p.setPen(BLUE);
    p.drawText(QRectF(53, 27, 196, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("DBX Recovery"));
    return pixmap;
}

QPixmap splash() {
    constexpr int width = 449;
    constexpr int height = 281;
    // Opaque: the shape comes from the magenta key colour outside the rounded card.
    QPixmap pixmap(width, height);
    pixmap.fill(MAGENTA);
    QPainter p(&pixmap);
    // The card's outline is drawn without antialiasing so no pixel blends into the key colour.
    const QRectF card(0, 0, width, height);
    QPainterPath outline;
    outline.addRoundedRect(card, 24, 24);
    QLinearGradient back(0, 0, 0, height);
    back.setColorAt(0, PALE_BLUE);
    back.setColorAt(0.55, LIGHT_BLUE);
    back.setColorAt(1, BLUE.lighter(140));
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawPath(outline);

    p.setClipPath(outline);
    // Antialiasing starts only here, after the outline fill. The clip to the card keeps every soft
    // edge inside it, so no blended pixel reaches the magenta.
    begin(p);
    // A band of faint envelopes flying across the lower part.
    for (int i = 0; i < 7; ++i) {
        // Seven envelopes 62 pixels apart from x = 30, every other one 14 pixels lower; the last
        // ends at 402 + 44 = 446, inside the 449-pixel card. Opacity cycles through 0.18, 0.22 and
        // 0.26 with i % 3.
        const qreal x = 30 + i * 62;
        const qreal y = 200 + ((i % 2) ? 14 : 0);
        p.setOpacity(0.18 + 0.04 * (i % 3));
        draw_envelope(p, QRectF(x, y, 44, 30), Qt::white, INK, 2);
    }
    p.setOpacity(1);
    // The big open envelope with its letter, the recovered mail.
    draw_open_envelope(p, QRectF(40, 48, 120, 110), YELLOW, YELLOW_DARK.darker(120), 3);
    QPainterPath tick;
    // The tick overlaps the lower right of the big envelope, which spans 40–160 by 48–158.
    tick.moveTo(112, 140);
    tick.lineTo(130, 158);
    tick.lineTo(168, 112);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen_of(Qt::white, 14));
    p.drawPath(tick);
    p.setPen(pen_of(GREEN, 8));
    p.drawPath(tick);

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setStyleHint(QFont::SansSerif);
    title.setBold(true);
    title.setPixelSize(34);
    p.setFont(title);
    p.setPen(INK);
    p.drawText(QRectF(186, 56, 250, 42), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quillomarent"));
    QFont subtitle = title;
    subtitle.setPixelSize(25);
    subtitle.setBold(false);
    p.setFont(subtitle);
    p.setPen(BLUE.darker(110));
    p.drawText(QRectF(188, 98, 250, 32), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("DBX Recovery"));
    QFont version = title;
    version.setPixelSize(16);
    p.setFont(version);
    p.setPen(Qt::white);
    p.setBrush(BLUE);
    const QRectF badge(190, 140, 56, 26);
    // The badge is filled with no outline; white is set again after it for the text.
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(badge, 13, 13);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, QStringLiteral("v2.0"));
    return pixmap;
}

QIcon app_icon() {
    QIcon icon;
    // Each size is drawn on its own rather than scaled, so the mark's line widths, which derive
    // from its width, follow the size.
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap = blank(size, size);
        QPainter p(&pixmap);
        begin(p);
        // The half-pixel inset puts the edges on pixel centres, so the rounded square fits inside
        // the canvas.
        draw_mark(p, QRectF(0.5, 0.5, size - 1, size - 1));
        // The painter is ended before the pixmap goes into the icon, because it is still painting
        // on it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap tree_image(int index) {
    QPixmap pixmap = blank(16, 16);
    QPainter p(&pixmap);
    begin(p);
    if (index == 0) {
        // The store root: a blue database drum.
        p.setPen(pen_of(INK, 1));
        p.setBrush(BLUE.lighter(130));
        QPainterPath drum;
        // The drum's body runs down the left side, along a lower half ellipse and up the right
        // side. A pale top ellipse and a lower half arc 4 pixels below it mark the lid's rim.
        drum.moveTo(2.5, 4);
        drum.lineTo(2.5, 12);
        drum.arcTo(QRectF(2.5, 10, 11, 4), 180, 180);
        drum.lineTo(13.5, 4);
        p.drawPath(drum);
        p.setBrush(PALE_BLUE);
        p.drawEllipse(QRectF(2.5, 2, 11, 4));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(2.5, 6, 11, 4), 180 * 16, 180 * 16);
    } else {
        // A DBX store file: a page carrying a small envelope.
        draw_page(p, QRectF(2.5, 0.5, 11, 15));
        draw_envelope(p, QRectF(4.5, 7.5, 7, 5), YELLOW, YELLOW_DARK.darker(120), 0.8);
    }
    return pixmap;
}

QPixmap list_watermark(const QSize& size) {
    // Each side is kept at least 1 pixel, since a zero size would give a null pixmap.
    QPixmap pixmap = blank(std::max(1, size.width()), std::max(1, size.height()));
    QPainter p(&pixmap);
    begin(p);
    // A large envelope at the lower right, barely visible behind the rows.
    const int side = std::min(size.width(), size.height()) * 2 / 3;
    // Below 16 pixels no envelope is drawn, and the transparent pixmap is returned as is.
    if (side < 16)
        return pixmap;
    const QRectF r(size.width() - side * 1.1, size.height() - side * 0.85, side, side * 0.66);
    p.setOpacity(0.07);
    draw_envelope(p, r, BLUE, INK, std::max<qreal>(2, side / 40.0));
    return pixmap;
}

QPixmap about_background() {
    constexpr int width = 316;
    constexpr int height = 295;
    // Not filled first, because the gradient below covers every pixel.
    QPixmap pixmap(width, height);
    QPainter p(&pixmap);
    begin(p);
    QLinearGradient back(0, 0, 0, height);
    back.setColorAt(0, PALE_BLUE);
    back.setColorAt(0.6, LIGHT_BLUE);
    back.setColorAt(1, BLUE.lighter(150));
    p.fillRect(pixmap.rect(), back);
    // The logo on top, a row of faint envelopes at the foot, a thin frame.
    p.drawPixmap((width - 250) / 2, 18, logo());
    for (int i = 0; i < 5; ++i) {
        p.setOpacity(0.16);
        draw_envelope(p, QRectF(22 + i * 58, 200 + (i % 2) * 10, 40, 27), Qt::white, INK, 2);
    }
    p.setOpacity(1);
    p.setPen(pen_of(BLUE, 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset lays the 1-pixel frame exactly on the outermost pixels.
    p.drawRect(QRectF(0.5, 0.5, width - 1, height - 1));
    return pixmap;
}

QPixmap about_ok_image() {
    QPixmap pixmap = blank(16, 16);
    QPainter p(&pixmap);
    begin(p);
    // Only a pen is set; a new painter's brush is none, so the open path is stroked and not
    // filled.
    p.setPen(pen_of(GREEN, 2.5));
    QPainterPath tick;
    tick.moveTo(3, 8.5);
    tick.lineTo(6.5, 12);
    tick.lineTo(13, 4);
    p.drawPath(tick);
    return pixmap;
}

} // namespace quill::artwork
