#include "Skin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include "ArtCommon.h"
#include "StrokeFont.h"

namespace knbt::art {

namespace {

// A gold rule that fades out at both ends.
void GoldRule(QPainter& p, double x1, double x2, double y, int alpha = 255)
{
    QLinearGradient g(x1, 0, x2, 0);
    QColor c = kAccent;
    c.setAlpha(0);
    g.setColorAt(0, c);
    c.setAlpha(alpha);
    g.setColorAt(0.5, c);
    c.setAlpha(0);
    g.setColorAt(1, c);
    p.fillRect(QRectF(x1, y, x2 - x1, 1), g);
}

void Diamond(QPainter& p, QPointF centre, double r, const QColor& fill)
{
    QPolygonF d;
    d << QPointF(centre.x(), centre.y() - r) << QPointF(centre.x() + r, centre.y())
      << QPointF(centre.x(), centre.y() + r) << QPointF(centre.x() - r, centre.y());
    p.setPen(QPen(Scale(kAccent, 0.7), 1));
    p.setBrush(fill);
    p.drawPolygon(d);
}

// A sunken, rounded field with a thin warm edge, where a text or the bar sits.
void Well(QPainter& p, const QRectF& r, double radius)
{
    QLinearGradient fill(0, r.top(), 0, r.bottom());
    fill.setColorAt(0, QColor(6, 7, 11));
    fill.setColorAt(1, QColor(18, 20, 28));
    p.setPen(QPen(QColor(kBronze.red(), kBronze.green(), kBronze.blue(), 200), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(r.left() + radius, r.top() + 1.5), QPointF(r.right() - radius, r.top() + 1.5));
}

// A round recess with a gold rim behind a title button.
void Socket(QPainter& p, const QRect& r)
{
    const QPointF c = QRectF(r).center();
    const double radius = std::max(r.width(), r.height()) / 2.0 + 4;
    QRadialGradient g(c, radius);
    g.setColorAt(0.0, QColor(0, 0, 0, 200));
    g.setColorAt(0.8, QColor(8, 9, 14, 220));
    g.setColorAt(1.0, QColor(8, 9, 14, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, radius, radius);
    p.setPen(QPen(QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 90), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, radius - 2.5, radius - 2.5);
}

void Crest(QPainter& p, QPointF c)
{
    // A faceted gem in a gold setting: the program's mark.
    QPolygonF outer;
    outer << QPointF(c.x(), c.y() - 24) << QPointF(c.x() + 20, c.y() - 6) << QPointF(c.x() + 12, c.y() + 22)
          << QPointF(c.x() - 12, c.y() + 22) << QPointF(c.x() - 20, c.y() - 6);
    QLinearGradient gold(c.x(), c.y() - 24, c.x(), c.y() + 22);
    gold.setColorAt(0, kCream);
    gold.setColorAt(0.5, kAccent);
    gold.setColorAt(1, kBronze);
    p.setPen(QPen(kDeepBronze, 1.2));
    p.setBrush(gold);
    p.drawPolygon(outer);
    QPolygonF inner;
    inner << QPointF(c.x(), c.y() - 15) << QPointF(c.x() + 12, c.y() - 4) << QPointF(c.x() + 7, c.y() + 14)
          << QPointF(c.x() - 7, c.y() + 14) << QPointF(c.x() - 12, c.y() - 4);
    QLinearGradient gem(c.x() - 12, c.y() - 15, c.x() + 12, c.y() + 14);
    gem.setColorAt(0, QColor(255, 120, 70));
    gem.setColorAt(1, QColor(120, 20, 30));
    p.setPen(QPen(QColor(60, 10, 10), 1));
    p.setBrush(gem);
    p.drawPolygon(inner);
    p.setPen(QPen(QColor(255, 230, 200, 150), 1));
    p.drawLine(QPointF(c.x(), c.y() - 15), QPointF(c.x(), c.y() + 14));
    p.drawLine(QPointF(c.x() - 12, c.y() - 4), QPointF(c.x() + 12, c.y() - 4));
}

} // namespace

QImage DrawSkin(const QImage& picture)
{
    QImage image(kSkinWidth, kSkinHeight, QImage::Format_RGB32);
    image.fill(kNight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Body: a cool dark gradient with a faint warm light from the top.
    const QPainterPath outline = WindowOutline();
    QLinearGradient body(0, 0, 0, kSkinHeight);
    body.setColorAt(0.0, QColor(32, 36, 50));
    body.setColorAt(0.35, QColor(20, 23, 33));
    body.setColorAt(1.0, QColor(10, 11, 17));
    p.fillPath(outline, body);
    QRadialGradient glow(QPointF(kSkinWidth / 2.0, -40), kSkinWidth * 0.6);
    glow.setColorAt(0, QColor(255, 172, 89, 38));
    glow.setColorAt(1, QColor(255, 172, 89, 0));
    p.fillPath(outline, glow);

    // Fine diagonal grain.
    p.save();
    p.setClipPath(outline);
    p.setPen(QPen(QColor(255, 255, 255, 6), 1));
    for (int x = -kSkinHeight; x < kSkinWidth; x += 5) p.drawLine(x, 0, x + kSkinHeight, kSkinHeight);
    p.restore();

    // Header: the crest, a rule under it, and sockets for the title buttons.
    Crest(p, QPointF(46, 44));
    const QPainterPath title = StrokeText(QStringLiteral("DOWNLOADER"), 13, 4);
    QLinearGradient titleInk(0, 30, 0, 43);
    titleInk.setColorAt(0, kCream);
    titleInk.setColorAt(1, kAccent);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 170), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(title.translated(82, 31));
    p.setPen(QPen(QBrush(titleInk), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(title.translated(82, 30));
    GoldRule(p, 90, 540, 78, 160);
    GoldRule(p, 140, 480, 16, 60);
    for (const QRect& r : {kMenuRect, kHideRect, kCloseRect}) Socket(p, r);

    // Picture frame: a bronze bevel around the banner, inside the picture's place so that
    // nothing reaches the status line below it.
    const QRect frame = kPictureRect.adjusted(-4, -4, 4, 4);
    QLinearGradient bevel(0, frame.top(), 0, frame.bottom());
    bevel.setColorAt(0, kCream);
    bevel.setColorAt(0.2, kAccent);
    bevel.setColorAt(1, kDeepBronze);
    p.setPen(Qt::NoPen);
    p.setBrush(bevel);
    p.drawRoundedRect(QRectF(frame).adjusted(0, 0, 0, -4), 5, 5);
    p.drawImage(kPictureRect.topLeft(), picture);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 170), 2));
    p.drawRect(QRectF(kPictureRect).adjusted(1, 1, -1, -1));
    p.setPen(QPen(QColor(255, 220, 170, 70), 1));
    p.drawRect(QRectF(kPictureRect).adjusted(2.5, 2.5, -2.5, -2.5));

    // Side ornament right of the picture.
    const double sx = (kPictureRect.right() + kSkinWidth) / 2.0 + 2;
    p.setPen(QPen(QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 90), 1));
    p.drawLine(QPointF(sx, 118), QPointF(sx, 292));
    for (double y : {140.0, 191.0, 242.0}) Diamond(p, QPointF(sx, y), 5, QColor(40, 30, 26));
    Diamond(p, QPointF(sx, 191), 2.5, kAccent);

    // Lower panel with the two wells for the save folder and the progress bar.
    const QRectF panel(66, 314, 574, 92);
    QLinearGradient panelFill(0, panel.top(), 0, panel.bottom());
    panelFill.setColorAt(0, QColor(26, 30, 42, 230));
    panelFill.setColorAt(1, QColor(14, 16, 23, 230));
    p.setPen(QPen(QColor(kBronze.red(), kBronze.green(), kBronze.blue(), 170), 1));
    p.setBrush(panelFill);
    p.drawRoundedRect(panel, 8, 8);
    p.setPen(QPen(QColor(255, 200, 140, 40), 1));
    p.drawLine(QPointF(panel.left() + 8, panel.top() + 1.5), QPointF(panel.right() - 8, panel.top() + 1.5));
    Well(p, QRectF(kFolderTextRect).adjusted(-6, -4, 6, 4), 4);
    Well(p, QRectF(kProgressRect).adjusted(-3, -3, 3, 3), 4);
    for (double y : {338.5, 376.5}) Diamond(p, QPointF(84, y), 3.5, kAccent);

    // Footer ornament.
    GoldRule(p, 120, 549, 424, 150);
    Diamond(p, QPointF(kSkinWidth / 2.0, 424.5), 4.5, QColor(40, 30, 26));

    // Rim: a gold line just inside the cut outline, with a dark line inside it.
    p.setBrush(Qt::NoBrush);
    QLinearGradient rim(0, 0, 0, kSkinHeight);
    rim.setColorAt(0, kCream);
    rim.setColorAt(0.3, kAccent);
    rim.setColorAt(1, kBronze);
    p.setPen(QPen(QBrush(rim), 2));
    p.drawPath(WindowOutline(1.5));
    p.setPen(QPen(QColor(0, 0, 0, 180), 1));
    p.drawPath(WindowOutline(3.5));
    return image;
}

QImage DrawOutlineMask()
{
    QImage mask(kSkinWidth, kSkinHeight, QImage::Format_RGB32);
    mask.fill(Qt::white);
    QPainter p(&mask);
    // No antialiasing: the mask holds only pure white and black.
    p.fillPath(WindowOutline(), Qt::black);
    return mask;
}

} // namespace knbt::art
