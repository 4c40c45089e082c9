#include "widgets/vbump.h"

#include <QPainter>
#include <algorithm>

namespace quill {

namespace {

QRgb blend(QRgb from, QRgb to, int step, int steps) {
    auto channel = [&](int a, int b) { return a + (b - a) * step / steps; };
    return qRgb(channel(qRed(from), qRed(to)), channel(qGreen(from), qGreen(to)),
                channel(qBlue(from), qBlue(to)));
}

} // namespace

VbumpRamp vbump_ramp(QRgb start, QRgb middle, QRgb end) {
    VbumpRamp ramp{};
    for (int i = 0; i <= 128; ++i)
        ramp[static_cast<std::size_t>(i)] = blend(end, middle, i, 128);
    for (int i = 129; i < 255; ++i)
        ramp[static_cast<std::size_t>(i)] = blend(middle, start, i - 128, 128);
    ramp[255] = qRgb(qRed(start), qGreen(start), qBlue(start));
    return ramp;
}

int vbump_ramp_index(int x, int width) {
    if (width <= 0)
        return 128;
    x = std::clamp(x, 0, width - 1);
    // floor((w - x) * 255 / w) - 127 lies in [-127, 128]; the cube is taken in 64 bits so wide
    // areas cannot overflow. Column 0 gives 128 + 128 = 256, one past the ramp, so the index is
    // clamped to the last entry.
    const long long v = static_cast<long long>(width - x) * 255 / width - 127;
    const long long index = 128 + v * v * v / 16384;
    return static_cast<int>(std::clamp(index, 0LL, 255LL));
}

QRgb vbump_column_colour(const VbumpRamp& ramp, int x, int width) {
    return ramp[static_cast<std::size_t>(vbump_ramp_index(x, width))];
}

QImage paint_vbump(QSize size, QRgb start, QRgb middle, QRgb end) {
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    const VbumpRamp ramp = vbump_ramp(start, middle, end);
    const int width = image.width();
    // One row computed, then copied down: every pixel of a column has the same colour.
    auto* first = reinterpret_cast<QRgb*>(image.scanLine(0));
    for (int x = 0; x < width; ++x)
        first[x] = vbump_column_colour(ramp, x, width);
    for (int y = 1; y < image.height(); ++y)
        std::copy(first, first + width, reinterpret_cast<QRgb*>(image.scanLine(y)));
    return image;
}

} // namespace quill
