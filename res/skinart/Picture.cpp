/*
 * Paints the banner landscape into an opaque image of the requested size, layer over layer, so
 * each later draw covers the earlier ones: a gradient dusk sky, stars, the sun and its halo, four
 * mountain ranges from far to near with mist bands between them and a fortress after the second
 * range, and finally a vignette. One Random, seeded with a constant, is shared by the star loop
 * and every Ridge call in the order they run, so adding or removing draws from it shifts all the
 * ridges that follow.
 */
#include "Picture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <vector>

#include "ArtCommon.h"

namespace knbt::art {

namespace {

// A mountain ridge by midpoint displacement: `points` + 1 heights across the width.
std::vector<double> Ridge(Random& random, int points, double base, double roughness)
{
    // Every height starts at base; the two ends get their own offsets, and each pass sets the
    // midpoints of the previous pass's intervals from their two neighbours. With points = 64 the
    // passes set index 32, then 16 and 48, and so on down to the odd indices when step is 2, so a
    // power of two fills every inner height.
    std::vector<double> h(std::size_t(points) + 1, base);
    h.front() = base + random.Range(-roughness, roughness);
    h.back() = base + random.Range(-roughness, roughness);
    for (int step = points; step > 1; step /= 2) {
        for (int i = step / 2; i < points; i += step)
            h[std::size_t(i)] =
                (h[std::size_t(i - step / 2)] + h[std::size_t(i + step / 2)]) / 2 + random.Range(-roughness, roughness);
        // Each finer level adds smaller bumps, 0.55 of the previous level's, so the outline stays
        // broad rather than jagged.
        roughness *= 0.55;
    }
    return h;
}

void DrawRange(QPainter& p, int width, int height, const std::vector<double>& ridge, const QColor& top,
               const QColor& bottom)
{
    QPainterPath path;
    // There are size - 1 intervals: 65 heights from Ridge(64) give dx = width / 64, so the last
    // height lands exactly at x = width.
    const double dx = double(width) / double(ridge.size() - 1);
    // The shape runs from the bottom-left corner along the ridge to the bottom-right corner, so
    // the range is filled solid down to the image's bottom edge.
    path.moveTo(0, height);
    for (std::size_t i = 0; i < ridge.size(); ++i) path.lineTo(dx * double(i), ridge[i]);
    path.lineTo(width, height);
    path.closeSubpath();
    // The gradient starts at the ridge's highest point, the smallest y in the bounding box, so
    // `top` is the colour of the peaks whatever the ridge's heights.
    QLinearGradient fill(0, path.boundingRect().top(), 0, height);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(path, fill);
}

void DrawMist(QPainter& p, int width, double y, double thickness, int alpha)
{
    // The band is 2 * thickness tall and centred on y; it is transparent at both edges and reaches
    // `alpha` only at y.
    QLinearGradient mist(0, y - thickness, 0, y + thickness);
    mist.setColorAt(0, QColor(255, 190, 140, 0));
    mist.setColorAt(0.5, QColor(255, 190, 140, alpha));
    mist.setColorAt(1, QColor(255, 190, 140, 0));
    p.fillRect(QRectF(0, y - thickness, width, 2 * thickness), mist);
}

// A fortress on a crag: towers with pointed roofs and lit windows.
void DrawFortress(QPainter& p, double baseX, double baseY)
{
    const QColor stone(16, 12, 20);
    QPolygonF crag;
    crag << QPointF(baseX - 78, baseY + 48) << QPointF(baseX - 52, baseY + 6) << QPointF(baseX - 20, baseY)
         << QPointF(baseX + 40, baseY + 1) << QPointF(baseX + 56, baseY + 14) << QPointF(baseX + 80, baseY + 48);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 18, 34));
    p.drawPolygon(crag);

    QPainterPath castle;
    castle.addRect(baseX - 34, baseY - 22, 68, 24);     // wall
    castle.addRect(baseX - 44, baseY - 44, 14, 46);     // left tower
    castle.addRect(baseX + 30, baseY - 40, 13, 42);     // right tower
    castle.addRect(baseX - 9, baseY - 62, 18, 64);      // keep
    for (double x = baseX - 30; x < baseX + 30; x += 8) // battlements
        castle.addRect(x, baseY - 27, 4, 5);
    const auto roof = [&castle](double l, double r, double y, double h) {
        QPolygonF tri;
        tri << QPointF(l, y) << QPointF((l + r) / 2, y - h) << QPointF(r, y);
        castle.addPolygon(tri);
        castle.closeSubpath();
    };
    roof(baseX - 46, baseX - 28, baseY - 44, 18);
    roof(baseX + 28, baseX + 45, baseY - 40, 16);
    roof(baseX - 11, baseX + 11, baseY - 62, 26);
    // Winding fill makes the overlapping rectangles and roof triangles fill as one silhouette;
    // odd-even filling would leave holes where they overlap.
    castle.setFillRule(Qt::WindingFill);
    p.fillPath(castle, stone);

    const QColor lit(255, 196, 110);
    p.fillRect(QRectF(baseX - 2, baseY - 50, 4, 6), lit);
    p.fillRect(QRectF(baseX - 39, baseY - 34, 3, 5), lit);
    p.fillRect(QRectF(baseX + 35, baseY - 30, 3, 5), lit);
    p.fillRect(QRectF(baseX - 18, baseY - 14, 3, 4), Scale(lit, 0.8));
    p.fillRect(QRectF(baseX + 14, baseY - 14, 3, 4), Scale(lit, 0.8));
}

} // namespace

QImage DrawPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Dusk sky: deep indigo above, warm glow at the horizon.
    QLinearGradient sky(0, 0, 0, height * 0.75);
    sky.setColorAt(0.0, QColor(17, 14, 40));
    sky.setColorAt(0.45, QColor(62, 30, 72));
    sky.setColorAt(0.78, QColor(176, 72, 64));
    sky.setColorAt(1.0, QColor(255, 160, 84));
    p.fillRect(image.rect(), sky);

    Random random(0x5eed2026u);
    for (int i = 0; i < 140; ++i) {
        const double x = random.Range(0, width), y = random.Range(0, height * 0.45);
        // Brightness fades with height: a star at the top keeps its full random alpha, one halfway
        // to 0.45 * height keeps half, and one at that line is invisible.
        const int alpha = int(random.Range(40, 200) * (1.0 - y / (height * 0.45)));
        const double r = random.Next() < 0.1 ? 1.1 : 0.6;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 244, 220, alpha));
        p.drawEllipse(QPointF(x, y), r, r);
    }

    // The setting sun with its halo.
    const QPointF sun(width * 0.70, height * 0.60);
    QRadialGradient halo(sun, height * 0.85);
    halo.setColorAt(0.0, QColor(255, 226, 150, 190));
    halo.setColorAt(0.15, QColor(255, 172, 89, 110));
    halo.setColorAt(1.0, QColor(255, 120, 60, 0));
    p.fillRect(image.rect(), halo);
    // The pen is still NoPen from the star loop, so the sun is drawn without an outline.
    p.setBrush(QColor(255, 236, 180));
    p.drawEllipse(sun, 26, 26);

    // Ranges from far and hazy to near and dark.
    DrawRange(p, width, height, Ridge(random, 64, height * 0.56, 26), QColor(150, 78, 98), QColor(110, 60, 86));
    DrawMist(p, width, height * 0.66, 14, 70);
    DrawRange(p, width, height, Ridge(random, 64, height * 0.66, 30), QColor(84, 42, 72), QColor(58, 30, 56));
    // The fortress is drawn after the second range, so it stands in front of it, and before the
    // third range and the nearer mist, which cover its crag.
    DrawFortress(p, width * 0.28, height * 0.60);
    DrawMist(p, width, height * 0.78, 12, 50);
    DrawRange(p, width, height, Ridge(random, 32, height * 0.80, 22), QColor(40, 22, 40), QColor(26, 16, 30));
    DrawRange(p, width, height, Ridge(random, 16, height * 0.92, 14), QColor(16, 11, 20), QColor(10, 8, 14));

    // Darken the edges so the frame holds the picture.
    QRadialGradient vignette(QPointF(width / 2.0, height / 2.0), width * 0.62);
    vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 120));
    p.fillRect(image.rect(), vignette);
    return image;
}

} // namespace knbt::art
