#include <QFont>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include "SkinTestSupport.h"
#include "skin/CProgressCtrlST.h"

namespace knbt {
namespace {

using test::Grab;
using test::Rgb;

// Records what the bar hands to the text hook.
class RecordingBar : public CProgressCtrlST {
public:
    int percentage = -1;
    QRect client, filled;
    bool vertical = false;

protected:
    void OnDrawText(QPainter*, int p, const QRect& c, const QRect& f, bool v) override
    {
        percentage = p;
        client = c;
        filled = f;
        vertical = v;
    }
};

// A 3 x 2 fill with a different colour per pixel, so the tiling is visible.
QImage Tile()
{
    QImage tile(3, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) tile.setPixel(x, y, qRgb(60 + x * 60, 100 + y * 100, 20));
    return tile;
}

struct FillCase {
    const char* name;
    QSize size;
    bool border;
    bool vertical;
    int position;
    QRect filled; // what must show the tiles; everything else is black
};

TEST(CProgressCtrlST, PaintsTheFilledPartAndBlackElsewhere)
{
    const FillCase cases[] = {
        {"250 x 8 at 50%", {250, 8}, false, false, 50, QRect(1, 1, 124, 6)},
        {"with a border", {250, 8}, true, false, 50, QRect(2, 2, 123, 4)},
        {"full", {40, 6}, false, false, 100, QRect(1, 1, 38, 4)},
        {"empty", {40, 6}, false, false, 0, QRect()},
        {"vertical grows upward", {8, 102}, false, true, 25, QRect(1, 76, 6, 25)},
    };
    const QImage tile = Tile();
    for (const FillCase& c : cases) {
        QWidget window;
        RecordingBar bar;
        bar.setParent(&window);
        bar.resize(c.size);
        bar.SetBorder(c.border);
        bar.setOrientation(c.vertical ? Qt::Vertical : Qt::Horizontal);
        EXPECT_EQ(bar.SetBitmap(tile, true), 0);
        bar.SetRange(0, 100);
        bar.SetPos(c.position);
        window.show();
        const QImage shot = Grab(&bar);
        ASSERT_EQ(shot.size(), c.size) << c.name;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                // Tiles are anchored at the filled part's top-left corner.
                const QRgb want = c.filled.contains(x, y)
                                      ? tile.pixel((x - c.filled.left()) % 3, (y - c.filled.top()) % 2) & 0xFFFFFF
                                      : 0u;
                ASSERT_EQ(Rgb(shot, x, y), want) << c.name << " at " << x << "," << y;
            }
        EXPECT_EQ(bar.percentage, c.position) << c.name;
        EXPECT_EQ(bar.client, QRect(QPoint(0, 0), c.size)) << c.name;
        EXPECT_EQ(bar.vertical, c.vertical) << c.name;
        if (!c.filled.isEmpty()) {
            EXPECT_EQ(bar.filled, c.filled) << c.name;
        }
    }
}

TEST(CProgressCtrlST, RangeAndPosition)
{
    RecordingBar bar;
    bar.resize(60, 10);
    bar.SetBitmap(Tile(), false);

    bar.SetRange(0, 0);
    EXPECT_EQ(bar.GetRange(), 1);
    bar.SetPos(0);
    Grab(&bar);
    EXPECT_EQ(bar.percentage, 0);
    EXPECT_TRUE(bar.filled.isEmpty());

    bar.SetRange(0, 100);
    bar.SetPos(30);
    EXPECT_EQ(bar.SetPos(150), 30); // the previous position
    EXPECT_EQ(bar.GetPos(), 100);
    bar.SetPos(-5);
    EXPECT_EQ(bar.GetPos(), 0);

    bar.SetRange(20, 10);
    EXPECT_EQ(bar.GetRange(), 10);
    bar.SetRange(10, 20);
    bar.SetPos(15);
    Grab(&bar);
    EXPECT_EQ(bar.percentage, 50);
}

TEST(CProgressCtrlST, CaptionIsWhiteCentredAndOptional)
{
    CProgressCtrlST bar;
    bar.resize(120, 20);
    bar.SetBitmap(Tile(), false);
    bar.SetPos(0);

    // An empty caption draws nothing: an empty bar stays black.
    const QImage blank = Grab(&bar);
    for (int y = 0; y < blank.height(); ++y)
        for (int x = 0; x < blank.width(); ++x) ASSERT_EQ(Rgb(blank, x, y), 0u);

    // A caption is drawn on an empty bar too, white and centred.
    bar.SetText(QStringLiteral("0%"));
    QFont bold(QStringLiteral("DejaVu Sans"));
    bold.setPixelSize(16);
    bold.setBold(true);
    bar.setFont(bold);
    const QImage shot = Grab(&bar);
    QRect ink;
    bool white = false;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (Rgb(shot, x, y) != 0) {
                ink |= QRect(x, y, 1, 1);
                white = white || Rgb(shot, x, y) == 0xFFFFFF;
            }
    ASSERT_TRUE(ink.isValid());
    EXPECT_TRUE(white);
    EXPECT_LE(std::abs(ink.center().x() - 60), 2);
    EXPECT_LE(std::abs(ink.center().y() - 10), 2);
}

TEST(CProgressCtrlST, MissingBitmapKeepsTheOrdinaryLook)
{
    test::PutGarbage(9401);
    CProgressCtrlST bar;
    bar.resize(100, 12);
    EXPECT_EQ(bar.SetBitmap(9499u, true), 0); // not there
    EXPECT_FALSE(bar.HasBitmap());
    EXPECT_EQ(bar.SetBitmap(9401u, true), 0); // not an image
    EXPECT_FALSE(bar.HasBitmap());
    bar.SetText(QStringLiteral("50%"));
    bar.SetPos(50);
    EXPECT_EQ(bar.value(), 50);
    // The ordinary bar paints itself: not the black background of the bitmap look.
    const QImage shot = Grab(&bar);
    EXPECT_NE(Rgb(shot, 98, 6), 0u);

    // A bitmap, then none again, returns to the ordinary look.
    bar.SetBitmap(Tile(), false);
    EXPECT_TRUE(bar.HasBitmap());
    EXPECT_EQ(bar.SetBitmap(QImage(), true), 0);
    EXPECT_FALSE(bar.HasBitmap());
}

} // namespace
} // namespace knbt
