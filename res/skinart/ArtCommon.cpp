/*
 * Geometry and colour helpers shared by the skin art: the window's outline polygon,
 * channel-by-channel colour scaling and grey conversion.
 */
#include "ArtCommon.h"

#include <QPolygonF>

#include <algorithm>

namespace knbt::art {

QPainterPath WindowOutline(double inset)
{
    // Each corner loses a 26-pixel diagonal. The eight points run clockwise on screen, starting on
    // the top edge.
    const double cut = 26.0;
    const double l = inset, t = inset;
    const double r = kSkinWidth - inset, b = kSkinHeight - inset;
    QPolygonF polygon;
    polygon << QPointF(l + cut, t) << QPointF(r - cut, t) << QPointF(r, t + cut) << QPointF(r, b - cut)
            << QPointF(r - cut, b) << QPointF(l + cut, b) << QPointF(l, b - cut) << QPointF(l, t + cut);
    QPainterPath path;
    path.addPolygon(polygon);
    path.closeSubpath();
    return path;
}

QColor Scale(const QColor& color, double factor)
{
    // Rounds to nearest and clamps, e.g. 172 × 1.12 = 192.64 gives 193 and 255 × 1.12 gives 255.
    // Alpha is kept unchanged.
    const auto channel = [factor](int v) { return std::clamp(int(v * factor + 0.5), 0, 255); };
    return QColor(channel(color.red()), channel(color.green()), channel(color.blue()), color.alpha());
}

QImage Desaturate(const QImage& image, double dim)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // qGray weights the channels by brightness, and dim below 1 darkens the result. Alpha
            // is kept, so soft edges still blend.
            const int grey = std::clamp(int(qGray(line[x]) * dim), 0, 255);
            line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
        }
    }
    return out;
}

} // namespace knbt::art
