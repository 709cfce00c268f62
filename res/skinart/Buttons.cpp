/*
 * Draws the main window's buttons from the skin image. Each ButtonArt ties a place on the skin, a
 * style, an outline and an icon painter to resource numbers. DrawButtons walks the list from
 * Buttons() and paints normal and hover images for each button, plus a disabled image where a
 * number is set, each over a copy of the skin under the button. It also makes a black-and-white
 * mask of the button's shape. DrawBody fills and outlines the shape by style; the content painter
 * then draws icon and text in the ink that Ink picks for the state.
 */
#include "Buttons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <functional>
#include <vector>

#include "ArtCommon.h"
#include "StrokeFont.h"

namespace knbt::art {

namespace {

enum class State { Normal, Hover, Disabled };
enum class Style { Primary, Secondary, Gem, Ribbon };

using IconPainter = std::function<void(QPainter&, const QColor&)>;

struct ButtonArt {
    // Gives both the crop taken from the skin and the size of every image. The shape and icons use
    // coordinates relative to its top-left corner.
    QRect place; // where the window puts the button
    Style style;
    QPainterPath shape;                     // outline in the button's own pixels
    IconPainter content;                    // icon and text
    // DrawButtons makes no disabled image when that number is 0. Every entry here has its own
    // normal, hover and mask numbers.
    unsigned normal, hover, disabled, mask; // resource numbers (0: same as normal)
};

// Round caps and joins, used for every icon line and label stroke.
QPen IconPen(const QColor& color, double width = 2.0)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// An arrow into a tray, about 14 pixels square, with `at` as its top-left corner.
void DownloadIcon(QPainter& p, QPointF at, const QColor& color)
{
    p.setPen(IconPen(color));
    p.drawLine(at + QPointF(7, 0), at + QPointF(7, 9));
    p.drawPolyline(QPolygonF{at + QPointF(3, 5.5), at + QPointF(7, 9.5), at + QPointF(11, 5.5)});
    p.drawPolyline(QPolygonF{at + QPointF(1, 10), at + QPointF(1, 13.5), at + QPointF(13, 13.5), at + QPointF(13, 10)});
}

// A folder outline with a line across below its tab, about 15 pixels square from `at`.
void FolderIcon(QPainter& p, QPointF at, const QColor& color)
{
    p.setPen(IconPen(color, 1.7));
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(QPolygonF{at + QPointF(1, 2), at + QPointF(5.5, 2), at + QPointF(7, 4), at + QPointF(14, 4),
                            at + QPointF(14, 13), at + QPointF(1, 13)});
    p.drawLine(at + QPointF(1, 6.5), at + QPointF(14, 6.5));
}

// Draws the strokes twice: first the shadow one pixel lower, then the text over it, so the shadow
// shows only below the text.
void Label(QPainter& p, QPointF at, const QString& text, double height, const QColor& color, const QColor& shadow)
{
    const QPainterPath strokes = StrokeText(text, height, height * 0.24);
    p.setBrush(Qt::NoBrush);
    p.setPen(IconPen(shadow, 1.8));
    p.drawPath(strokes.translated(at + QPointF(0, 1)));
    p.setPen(IconPen(color, 1.8));
    p.drawPath(strokes.translated(at));
}

// The bounds of the same strokes that Label draws, used for centring. The pen width is not
// included.
double LabelWidth(const QString& text, double height)
{
    return StrokeText(text, height, height * 0.24).boundingRect().width();
}

// Icon and text centred in a wide button.
IconPainter IconAndText(void (*icon)(QPainter&, QPointF, const QColor&), const QString& text, int width, int height,
                        bool onLight)
{
    // Captures by value, so the painter can run after this call returns. For a 103-wide button and
    // a label 50 wide, total = 15 + 7 + 50 = 72 and x = (103 − 72) / 2 = 15.5. The label starts 22
    // pixels right of x, and mid − 7.5 centres the 15-pixel icon.
    return [=](QPainter& p, const QColor& ink) {
        const double textHeight = 10;
        const double total = 15 + 7 + LabelWidth(text, textHeight);
        const double x = (width - total) / 2.0;
        const double mid = height / 2.0;
        icon(p, QPointF(x, mid - 7.5), ink);
        const QColor shadow = onLight ? QColor(255, 236, 190, 110) : QColor(0, 0, 0, 150);
        Label(p, QPointF(x + 22, mid - textHeight / 2.0), text, textHeight, ink, shadow);
    };
}

// Inset one pixel on every side, which keeps the antialiased edge and the pen inside the image.
QPainterPath RoundedShape(int w, int h, double radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(1, 1, w - 2, h - 2), radius, radius);
    return path;
}

QPainterPath HexShape(int w, int h)
{
    const double cx = w / 2.0, top = 1, bottom = h - 1, l = 1, r = w - 1;
    // The slanted shoulders take 24% of the inner height at top and bottom. For the 40-pixel menu
    // gem that is (39 − 1) × 0.24 = 9.12.
    const double shoulder = (bottom - top) * 0.24;
    QPainterPath path;
    path.addPolygon(QPolygonF{QPointF(cx, top), QPointF(r, top + shoulder), QPointF(r, bottom - shoulder),
                              QPointF(cx, bottom), QPointF(l, bottom - shoulder), QPointF(l, top + shoulder)});
    path.closeSubpath();
    return path;
}

QPainterPath CircleShape(int w, int h)
{
    QPainterPath path;
    path.addEllipse(QRectF(1, 1, w - 2, h - 2));
    return path;
}

QPainterPath RibbonShape(int w, int h)
{
    QPainterPath path;
    // A banner hanging from the top edge. The notch at the bottom is centred, and its point sits
    // 13 pixels above the bottom edge.
    path.addPolygon(QPolygonF{QPointF(1, 0), QPointF(w - 1, 0), QPointF(w - 1, h - 1), QPointF(w / 2.0, h - 13),
                              QPointF(1, h - 1)});
    path.closeSubpath();
    return path;
}

void DrawBody(QPainter& p, const ButtonArt& b, State state)
{
    // The box is the shape's bounds, so the gradients follow the shape rather than the image. Each
    // style sets a fill and a pen; hover brightens or swaps colours.
    const QRectF box = b.shape.boundingRect();
    const bool hover = state == State::Hover;
    switch (b.style) {
    case Style::Primary: {
        QLinearGradient g(0, box.top(), 0, box.bottom());
        // Hover lightens all three stops by 12%, e.g. the accent 255,172,89 becomes 255,193,100.
        const double k = hover ? 1.12 : 1.0;
        g.setColorAt(0.0, Scale(QColor(255, 214, 142), k));
        g.setColorAt(0.48, Scale(kAccent, k));
        g.setColorAt(1.0, Scale(QColor(190, 92, 28), k));
        p.fillPath(b.shape, g);
        p.setPen(QPen(hover ? kCream : QColor(104, 46, 10), 1.2));
        break;
    }
    case Style::Secondary: {
        QLinearGradient g(0, box.top(), 0, box.bottom());
        g.setColorAt(0.0, hover ? QColor(84, 92, 116) : QColor(60, 66, 86));
        g.setColorAt(1.0, hover ? QColor(38, 42, 58) : QColor(24, 27, 38));
        p.fillPath(b.shape, g);
        p.setPen(QPen(hover ? kCream : kAccent, 1.3));
        break;
    }
    case Style::Gem: {
        // The gradient's centre is raised by 18% of the height and spreads over 70% of it, so the
        // gem is lit from above its middle.
        QRadialGradient g(box.center() - QPointF(0, box.height() * 0.18), box.height() * 0.7);
        g.setColorAt(0.0, hover ? QColor(176, 96, 44) : QColor(72, 80, 102));
        g.setColorAt(1.0, hover ? QColor(52, 26, 12) : QColor(16, 18, 26));
        p.fillPath(b.shape, g);
        QLinearGradient rim(0, box.top(), 0, box.bottom());
        rim.setColorAt(0, kCream);
        rim.setColorAt(0.5, kAccent);
        rim.setColorAt(1, kBronze);
        p.setPen(QPen(QBrush(rim), hover ? 1.8 : 1.5));
        break;
    }
    case Style::Ribbon: {
        QLinearGradient g(box.left(), 0, box.right(), 0);
        g.setColorAt(0.0, hover ? QColor(150, 40, 30) : QColor(104, 22, 22));
        g.setColorAt(0.5, hover ? QColor(212, 74, 44) : QColor(158, 42, 32));
        g.setColorAt(1.0, hover ? QColor(150, 40, 30) : QColor(104, 22, 22));
        p.fillPath(b.shape, g);
        p.setPen(QPen(hover ? kCream : kAccent, 1.3));
        break;
    }
    }
    // The brush is cleared so drawPath only strokes the outline of what fillPath has already
    // filled.
    p.setBrush(Qt::NoBrush);
    p.drawPath(b.shape);

    // Gloss on the upper half, clipped to the shape.
    p.save();
    p.setClipPath(b.shape);
    QLinearGradient gloss(0, box.top(), 0, box.center().y());
    // Primary gets a stronger gloss: alpha 90 against 46.
    gloss.setColorAt(0, QColor(255, 255, 255, b.style == Style::Primary ? 90 : 46));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(box.left(), box.top(), box.width(), box.height() / 2), gloss);
    p.restore();
}

QColor Ink(const ButtonArt& b, State state)
{
    // Primary uses dark ink on its light body; the dark styles use cream, brighter on hover.
    // Disabled takes the normal colours and is greyed later.
    switch (b.style) {
    case Style::Primary: return QColor(66, 28, 6);
    case Style::Secondary: return state == State::Hover ? QColor(255, 255, 235) : kCream;
    case Style::Gem:
    case Style::Ribbon: return state == State::Hover ? QColor(255, 255, 235) : kCream;
    }
    // Reached only for a value outside the enum; it keeps every path returning a colour.
    return kCream;
}

QImage DrawState(const QImage& skin, const ButtonArt& b, State state)
{
    // The button is painted on its own transparent layer first, so the disabled state greys the
    // button without greying the skin under it.
    QImage layer(b.place.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        DrawBody(p, b, state);
        b.content(p, Ink(b, state));
    }
    // Desaturate dims the grey by 0.62 and returns plain ARGB32, which is converted back to
    // premultiplied here.
    if (state == State::Disabled) layer = Desaturate(layer, 0.62).convertToFormat(QImage::Format_ARGB32_Premultiplied);

    // The skin under the button, made opaque, is the background, so each state image is a complete
    // patch of the skin.
    QImage out = skin.copy(b.place).convertToFormat(QImage::Format_RGB32);
    QPainter p(&out);
    p.drawImage(0, 0, layer);
    return out;
}

QImage DrawMask(const ButtonArt& b)
{
    // Drawn with antialiasing, so edge pixels get partial alpha; ARGB32 keeps that alpha readable
    // by qAlpha.
    QImage coverage(b.place.size(), QImage::Format_ARGB32);
    coverage.fill(Qt::transparent);
    {
        QPainter p(&coverage);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(b.shape, Qt::black);
    }
    // Every pixel the shape touches belongs to the button; its image blends that edge into the
    // skin, so the cut is not seen.
    QImage mask(b.place.size(), QImage::Format_RGB32);
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            mask.setPixel(x, y, qAlpha(coverage.pixel(x, y)) > 0 ? 0xFF000000u : 0xFFFFFFFFu);
    return mask;
}

std::vector<ButtonArt> Buttons()
{
    // Wraps a centred icon function so that it draws around the middle of a button of the given
    // size.
    const auto gemIcon = [](std::function<void(QPainter&, QPointF, const QColor&)> icon, QSize size) -> IconPainter {
        return [=](QPainter& p, const QColor& ink) { icon(p, QPointF(size.width() / 2.0, size.height() / 2.0), ink); };
    };
    // Three bars 12 pixels wide and 5 pixels apart, centred on `c`.
    const auto menu = [](QPainter& p, QPointF c, const QColor& ink) {
        p.setPen(IconPen(ink));
        for (double dy : {-5.0, 0.0, 5.0}) p.drawLine(c + QPointF(-6, dy), c + QPointF(6, dy));
    };
    const auto minimise = [](QPainter& p, QPointF c, const QColor& ink) {
        p.setPen(IconPen(ink, 2.4));
        p.drawLine(c + QPointF(-6, 3), c + QPointF(6, 3));
    };
    const auto close = [](QPainter& p, QPointF c, const QColor& ink) {
        p.setPen(IconPen(ink, 2.4));
        p.drawLine(c + QPointF(-5.5, -5.5), c + QPointF(5.5, 5.5));
        p.drawLine(c + QPointF(-5.5, 5.5), c + QPointF(5.5, -5.5));
    };
    // Uses fixed coordinates fitted to kWebsiteRect, 43 by 70. The globe is centred at 21.5, 22,
    // the label is centred on x 21.5 at y 38, and an accent line runs near the top.
    const IconPainter website = [](QPainter& p, const QColor& ink) {
        const QPointF c(21.5, 22);
        p.setPen(IconPen(ink, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 10, 10);
        p.drawEllipse(c, 4.5, 10);
        p.drawLine(c + QPointF(-10, 0), c + QPointF(10, 0));
        p.drawLine(c + QPointF(-8.5, -5), c + QPointF(8.5, -5));
        p.drawLine(c + QPointF(-8.5, 5), c + QPointF(8.5, 5));
        Label(p, QPointF(21.5 - LabelWidth("WEB", 8) / 2, 38), "WEB", 8, ink, QColor(0, 0, 0, 150));
        p.setPen(QPen(QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 160), 1));
        p.drawLine(QPointF(6, 3.5), QPointF(37, 3.5));
    };

    // Start and browse share this size; kBrowseRect is also 103 by 34.
    const int sw = kStartRect.width(), sh = kStartRect.height();
    // Each entry gives place, style, shape and content, then the normal, hover, disabled and mask
    // numbers. Only start and browse have disabled images.
    return {
        {kMenuRect, Style::Gem, HexShape(kMenuRect.width(), kMenuRect.height()), gemIcon(menu, kMenuRect.size()), 209,
         211, 0, 241},
        {kHideRect, Style::Gem, CircleShape(kHideRect.width(), kHideRect.height()), gemIcon(minimise, kHideRect.size()),
         160, 159, 0, 170},
        {kCloseRect, Style::Gem, HexShape(kCloseRect.width(), kCloseRect.height()), gemIcon(close, kCloseRect.size()),
         163, 162, 0, 240},
        {kStartRect, Style::Primary, RoundedShape(sw, sh, 9), IconAndText(DownloadIcon, "START", sw, sh, true), 165,
         164, 213, 171},
        {kBrowseRect, Style::Secondary, RoundedShape(sw, sh, 9), IconAndText(FolderIcon, "BROWSE", sw, sh, false), 205,
         204, 214, 229},
        {kWebsiteRect, Style::Ribbon, RibbonShape(kWebsiteRect.width(), kWebsiteRect.height()), website, 228, 230, 0,
         227},
    };
}

} // namespace

// Each resource number keys one image. The numbers in Buttons() are all distinct, giving four
// images each for start and browse and three for the other four buttons, 20 in all.
std::map<unsigned, QImage> DrawButtons(const QImage& skin)
{
    std::map<unsigned, QImage> images;
    for (const ButtonArt& b : Buttons()) {
        images[b.normal] = DrawState(skin, b, State::Normal);
        images[b.hover] = DrawState(skin, b, State::Hover);
        if (b.disabled != 0) images[b.disabled] = DrawState(skin, b, State::Disabled);
        images[b.mask] = DrawMask(b);
    }
    return images;
}

} // namespace knbt::art
