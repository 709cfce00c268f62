/*
 * Paints two small images. The progress fill is a vertical warm gradient tile with lightened
 * diagonal stripes that continue across neighbouring tiles. The icon is drawn on a 256-unit design
 * grid and scaled to the requested size.
 */
#include "SmallArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "ArtCommon.h"

namespace knbt::art {

QImage DrawProgressFill()
{
    // 12 wide so the diagonal stripes meet across tiles; 17 tall, the inside of the bar.
    const int w = 12, h = 17;
    QImage fill(w, h, QImage::Format_RGB32);
    QPainter p(&fill);
    QLinearGradient g(0, 0, 0, h);
    // Bright, yet deep enough in the middle for the white percentage to stay legible.
    g.setColorAt(0.0, QColor(255, 214, 140));
    g.setColorAt(0.22, QColor(255, 164, 76));
    g.setColorAt(0.6, QColor(232, 112, 36));
    g.setColorAt(1.0, QColor(168, 62, 18));
    p.fillRect(fill.rect(), g);
    // The painter has to be ended before the pixels are changed directly through scanLine.
    p.end();
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(fill.scanLine(y));
        for (int x = 0; x < w; ++x)
            if ((x + y) % w < 4) line[x] = Scale(QColor::fromRgb(line[x]), 1.08).rgb();
    }
    return fill;
}

QImage DrawIcon(int size)
{
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are on the 256 grid; for size 64 they shrink by 0.25.
    p.scale(size / 256.0, size / 256.0);

    QPainterPath square;
    square.addRoundedRect(QRectF(10, 10, 236, 236), 52, 52);
    QLinearGradient body(0, 10, 0, 246);
    body.setColorAt(0, QColor(44, 50, 68));
    body.setColorAt(1, QColor(12, 13, 20));
    p.fillPath(square, body);
    QLinearGradient rim(0, 10, 0, 246);
    rim.setColorAt(0, kCream);
    rim.setColorAt(0.4, kAccent);
    rim.setColorAt(1, kBronze);
    p.setPen(QPen(QBrush(rim), 12));
    // The 12-wide pen is centred on the outline, so 6 units fall outside the square, which the
    // 10-unit margin leaves room for.
    p.drawPath(square);

    // A bold arrow into a tray.
    QPolygonF arrow{QPointF(100, 46),  QPointF(156, 46), QPointF(156, 118), QPointF(194, 118),
                    QPointF(128, 184), QPointF(62, 118), QPointF(100, 118)};
    QLinearGradient warm(0, 46, 0, 184);
    warm.setColorAt(0, QColor(255, 222, 150));
    warm.setColorAt(0.5, kAccent);
    warm.setColorAt(1, QColor(206, 96, 26));
    p.setPen(QPen(QColor(80, 34, 8), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(warm);
    p.drawPolygon(arrow);
    p.setPen(QPen(kCream, 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{QPointF(58, 176), QPointF(58, 206), QPointF(198, 206), QPointF(198, 176)});
    return icon;
}

} // namespace knbt::art
