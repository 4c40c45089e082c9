#pragma once

#include <QImage>
#include <QRgb>
#include <QSize>
#include <array>

namespace quill {

// The vertical-bump background: a colour ramp of 256 entries indexed by a cubic of the column
// position, so that the middle of the area is flat and the colour shades quickly near the edges.

inline constexpr QRgb VBUMP_EDGE_COLOUR = 0xFFD7E7FF;   // RGB(215, 231, 255)
inline constexpr QRgb VBUMP_MIDDLE_COLOUR = 0xFFEAF3FF; // RGB(234, 243, 255)

using VbumpRamp = std::array<QRgb, 256>;

// Entry 0 is `end`, entry 128 `middle`, entry 255 `start`; the entries between are linear blends
// in steps of 1/128 (integer channels, truncated).
VbumpRamp vbump_ramp(QRgb start, QRgb middle, QRgb end);

// Ramp index of column `x` of an area `width` pixels wide (0 <= x < width).
int vbump_ramp_index(int x, int width);

// Colour of column `x`; every pixel of a column has the same colour.
QRgb vbump_column_colour(const VbumpRamp& ramp, int x, int width);

// The background painted into an image of `size`, ready to be copied to the screen.
QImage paint_vbump(QSize size, QRgb start = VBUMP_EDGE_COLOUR, QRgb middle = VBUMP_MIDDLE_COLOUR,
                   QRgb end = VBUMP_EDGE_COLOUR);

} // namespace quill
