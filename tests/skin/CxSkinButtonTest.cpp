#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QFont>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "SkinTestSupport.h"
#include "skin/CxSkinButton.h"
#include "skin/DialogGroup.h"

namespace knbt {
namespace {

using test::Grab;
using test::PutBitmap;
using test::Rgb;
using test::Solid;

const QColor kRed(220, 30, 30), kGreen(30, 200, 60), kBlue(40, 60, 230), kGrey(90, 90, 90);
const QColor kBackground(0, 0, 255);

// Bitmap numbers used by these tests.
enum : unsigned { kNormal = 9201, kDown, kOver, kDisabled, kFocus, kMask, kPattern, kWhite, kMissing = 9299 };

class SkinButtonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        PutBitmap(kNormal, Solid(8, 8, kRed));
        PutBitmap(kDown, Solid(8, 8, kGreen));
        PutBitmap(kOver, Solid(8, 8, kBlue));
        PutBitmap(kDisabled, Solid(8, 8, kGrey));
        PutBitmap(kWhite, Solid(8, 8, Qt::white));
    }

    void SetUp() override
    {
        parent.resize(200, 120);
        parent.move(50, 50);
    }

    CxSkinButton* Make(CxSkinButton::Kind kind, QRect geometry)
    {
        auto* b = new CxSkinButton(kind, &parent);
        b->setGeometry(geometry);
        return b;
    }

    // Centre pixel of the button as it shows now.
    static QRgb Centre(CxSkinButton* b) { return Rgb(Grab(b), b->width() / 2, b->height() / 2); }

    QWidget parent;
};

// The bitmap from (x, y) with value (x*20, y*30, 77).
QImage Pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 20, y * 30, 77));
    return image;
}

TEST_F(SkinButtonTest, CompositesThroughTheMaskInEachMode)
{
    // Mask: left half black (bitmap shows), right half white (background stays).
    QImage mask = Solid(4, 2, Qt::white);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) mask.setPixel(x, y, 0xFF000000u);
    PutBitmap(kMask, mask);
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(0, 0, 20, 20));
    b->SetSkinBitmaps(kNormal, 0, 0, 0, 0, kMask, CxSkinButton::DrawStretch, 0, 0);

    const QImage bitmap = Pattern(4, 2);
    const auto draw = [&](int mode, QRect rect) {
        QImage target = Solid(12, 8, kBackground);
        QPainter painter(&target);
        b->DrawSkinBitmap(painter, bitmap, rect, mode);
        return target;
    };

    // Only `shown` shows the bitmap, `source` (x, y relative to `shown`) gives its pixel.
    const auto expectOnly = [](const QImage& image, QRect shown, auto source) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb want =
                    shown.contains(x, y) ? source(x - shown.left(), y - shown.top()) : kBackground.rgb() & 0xFFFFFF;
                ASSERT_EQ(Rgb(image, x, y), want) << x << "," << y;
            }
    };
    const auto at = [&bitmap](int x, int y) { return bitmap.pixel(x, y) & 0xFFFFFF; };

    // Mode 0: natural size from the bitmap's origin, through the mask (its left half).
    expectOnly(draw(CxSkinButton::DrawNormal, QRect(2, 3, 4, 2)), QRect(2, 3, 2, 2), at);
    // Mode 1: bitmap and mask both stretched (nearest pixel) onto 8 x 4.
    expectOnly(draw(CxSkinButton::DrawStretch, QRect(1, 1, 8, 4)), QRect(1, 1, 4, 4),
               [&](int x, int y) { return at(x / 2, y / 2); });
    // Mode 2: tiles at natural size from the rectangle's corner, cut at its edges; no mask.
    expectOnly(draw(CxSkinButton::DrawTile, QRect(1, 2, 10, 5)), QRect(1, 2, 10, 5),
               [&](int x, int y) { return at(x % 4, y % 2); });
}

TEST_F(SkinButtonTest, MaskedButtonShowsTheWindowBehindItsWhiteParts)
{
    // A 6 x 6 mask with a white column on the right, stretched over a 12 x 6 button: the
    // outline stays unscaled, and inside it the stretched mask decides.
    QImage mask = Solid(6, 6, Qt::black);
    for (int y = 0; y < 6; ++y) mask.setPixel(5, y, 0xFFFFFFFFu);
    PutBitmap(kMask, mask);
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, kBackground);
    parent.setPalette(pal);
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(10, 10, 12, 6));
    b->SetSkinBitmaps(kNormal, 0, 0, 0, 0, kMask, CxSkinButton::DrawStretch, 0, 0);
    parent.show();

    const QImage shot = Grab(&parent);
    const QRgb red = kRed.rgb() & 0xFFFFFF, blue = kBackground.rgb() & 0xFFFFFF;
    for (int x = 0; x < 12; ++x) EXPECT_EQ(Rgb(shot, 10 + x, 12), x < 5 ? red : blue) << x;
}

TEST_F(SkinButtonTest, StateImagesFollowHoverPressAndDragOff)
{
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(20, 20, 30, 16));
    b->SetSkinBitmaps(kNormal, kDown, kOver, kDisabled, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    parent.show();
    const QRgb red = kRed.rgb() & 0xFFFFFF, green = kGreen.rgb() & 0xFFFFFF, blue = kBlue.rgb() & 0xFFFFFF,
               grey = kGrey.rgb() & 0xFFFFFF;
    const QPoint inside(15, 8), outside(45, 8);

    EXPECT_EQ(Centre(b), red);
    test::Move(b, inside, Qt::NoButton);
    EXPECT_TRUE(b->IsHover());
    EXPECT_EQ(Centre(b), blue);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(b, &leave);
    EXPECT_EQ(Centre(b), red);

    // Press, drag off, drag back, release off the button. The cursor goes along, since a
    // paint while pressed looks at where it is.
    test::Move(b, inside, Qt::NoButton);
    QCursor::setPos(b->mapToGlobal(inside));
    test::Press(b, inside);
    EXPECT_FALSE(b->IsHover());
    EXPECT_TRUE(b->IsPressed());
    EXPECT_EQ(Centre(b), green);
    QCursor::setPos(b->mapToGlobal(outside));
    test::Move(b, outside, Qt::LeftButton);
    EXPECT_EQ(Centre(b), red);
    QCursor::setPos(b->mapToGlobal(inside));
    test::Move(b, inside, Qt::LeftButton);
    EXPECT_EQ(Centre(b), green);
    QCursor::setPos(b->mapToGlobal(outside));
    test::Release(b, outside);
    EXPECT_FALSE(b->IsPressed());
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(Centre(b), red);

    b->setEnabled(false);
    EXPECT_EQ(Centre(b), grey);
}

TEST_F(SkinButtonTest, PaintWhilePressedFollowsTheCursor)
{
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(20, 20, 30, 16));
    b->SetSkinBitmaps(kNormal, kDown, 0, 0, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    parent.show();
    QCursor::setPos(b->mapToGlobal(QPoint(5, 5)));
    test::Press(b, QPoint(5, 5));
    // The cursor left without a move reaching the button: the next paint shows it released.
    QCursor::setPos(b->mapToGlobal(QPoint(-30, 5)));
    EXPECT_EQ(Centre(b), kRed.rgb() & 0xFFFFFF);
    EXPECT_FALSE(b->isDown());
    QCursor::setPos(b->mapToGlobal(QPoint(5, 5)));
    EXPECT_EQ(Centre(b), kGreen.rgb() & 0xFFFFFF);
    test::Release(b, QPoint(5, 5));

    // Losing the focus while pressed gives up the capture and the press.
    test::Press(b, QPoint(5, 5));
    ASSERT_EQ(QWidget::mouseGrabber(), b);
    QFocusEvent focusOut(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(b, &focusOut);
    EXPECT_FALSE(b->IsPressed());
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

TEST_F(SkinButtonTest, MissingBitmapsFallBack)
{
    // No disabled id: the normal bitmap stands in. No normal id, or an unreadable one: the
    // face colour.
    test::PutGarbage(9298);
    CxSkinButton* fallback = Make(CxSkinButton::PushButton, QRect(0, 0, 20, 10));
    fallback->SetSkinBitmaps(kNormal, kDown, 0, 0, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    CxSkinButton* none = Make(CxSkinButton::PushButton, QRect(0, 20, 20, 10));
    none->SetSkinBitmaps(0, kDown, kOver, 0, 0, kMissing, CxSkinButton::DrawStretch, 0, 0);
    CxSkinButton* garbage = Make(CxSkinButton::PushButton, QRect(0, 40, 20, 10));
    garbage->SetSkinBitmaps(9298, 9298, 9298, 9298, 9298, 9298, CxSkinButton::DrawStretch, 0, 0);
    parent.show();
    fallback->setEnabled(false);
    none->setEnabled(false);

    const QRgb face = none->palette().color(QPalette::Button).rgb() & 0xFFFFFF;
    EXPECT_EQ(Centre(fallback), kRed.rgb() & 0xFFFFFF);
    EXPECT_EQ(Centre(none), face);
    none->setEnabled(true);
    EXPECT_EQ(Centre(none), face);
    EXPECT_TRUE(none->mask().isEmpty());
    EXPECT_EQ(Centre(garbage), face);
}

// Bounding box of the pixels that differ from white, and the darkest of them.
struct Ink {
    QRect box;
    int darkest = 255;
};

Ink FindInk(const QImage& image)
{
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = Rgb(image, x, y);
            if (c != 0xFFFFFF) {
                ink.box |= QRect(x, y, 1, 1);
                ink.darkest = std::min(ink.darkest, qGray(c));
            }
        }
    return ink;
}

TEST_F(SkinButtonTest, CaptionMovesWithTheState)
{
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(10, 10, 60, 24));
    b->SetSkinBitmaps(kWhite, kWhite, kWhite, kWhite, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    b->setText(QStringLiteral("HH"));
    // Stems wider than a pixel, so some caption pixels are fully covered.
    QFont bold(QStringLiteral("DejaVu Sans"));
    bold.setPixelSize(18);
    bold.setBold(true);
    b->setFont(bold);
    parent.show();

    const Ink normal = FindInk(Grab(b));
    ASSERT_TRUE(normal.box.isValid());
    b->setDown(true);
    const Ink pressed = FindInk(Grab(b));
    EXPECT_EQ(pressed.box, normal.box.translated(1, 1));
    b->setDown(false);
    b->setEnabled(false);
    const QImage disabledShot = Grab(b);
    const Ink disabled = FindInk(disabledShot);
    EXPECT_EQ(disabled.box, normal.box.translated(-1, -1));
    // Fully covered caption pixels are exactly RGB(200, 200, 200), and none is darker.
    EXPECT_EQ(disabled.darkest, 200);
    bool exact = false;
    for (int y = 0; y < disabledShot.height(); ++y)
        for (int x = 0; x < disabledShot.width(); ++x) exact = exact || Rgb(disabledShot, x, y) == 0xC8C8C8;
    EXPECT_TRUE(exact);
}

TEST_F(SkinButtonTest, PushButtonIgnoresCheck)
{
    CxSkinButton* b = Make(CxSkinButton::PushButton, QRect(0, 0, 20, 10));
    b->SetSkinBitmaps(kNormal, kDown, 0, 0, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    parent.show();
    b->SetCheck(1);
    EXPECT_EQ(b->GetCheck(), 0);
    EXPECT_EQ(Centre(b), kRed.rgb() & 0xFFFFFF);
    QCursor::setPos(b->mapToGlobal(QPoint(3, 3)));
    test::Press(b, QPoint(3, 3));
    test::Release(b, QPoint(3, 3));
    EXPECT_EQ(b->GetCheck(), 0);
}

TEST_F(SkinButtonTest, RadioButtonsOfAGroupClearEachOther)
{
    CxSkinButton* r1 = Make(CxSkinButton::RadioButton, QRect(0, 0, 20, 10));
    CxSkinButton* r2 = Make(CxSkinButton::RadioButton, QRect(0, 20, 20, 10));
    CxSkinButton* r3 = Make(CxSkinButton::RadioButton, QRect(0, 40, 20, 10));
    CxSkinButton* other = Make(CxSkinButton::RadioButton, QRect(40, 0, 20, 10));
    SetDialogGroupStart(r1);
    SetDialogGroupStart(other);
    for (CxSkinButton* r : {r1, r2, r3, other})
        r->SetSkinBitmaps(kNormal, kDown, 0, 0, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    parent.show();

    other->SetCheck(1);
    r1->SetCheck(1);
    test::Flush();
    r3->SetCheck(1);
    test::Flush();
    EXPECT_EQ(r1->GetCheck(), 0);
    EXPECT_EQ(r2->GetCheck(), 0);
    EXPECT_EQ(r3->GetCheck(), 1);
    EXPECT_EQ(other->GetCheck(), 1); // another group
    EXPECT_EQ(Centre(r3), kGreen.rgb() & 0xFFFFFF);
    EXPECT_EQ(Centre(r1), kRed.rgb() & 0xFFFFFF);

    // Unchecking sends nothing; a click checks and clears the rest.
    r2->SetCheck(0);
    test::Flush();
    EXPECT_EQ(r3->GetCheck(), 1);
    QCursor::setPos(r2->mapToGlobal(QPoint(3, 3)));
    test::Press(r2, QPoint(3, 3));
    test::Release(r2, QPoint(3, 3));
    test::Flush();
    EXPECT_EQ(r2->GetCheck(), 1);
    EXPECT_EQ(r3->GetCheck(), 0);
}

TEST_F(SkinButtonTest, CheckBoxFollowsClicksAndSpace)
{
    CxSkinButton* box = Make(CxSkinButton::CheckBox, QRect(0, 0, 20, 10));
    box->SetSkinBitmaps(kNormal, kDown, 0, 0, 0, 0, CxSkinButton::DrawStretch, 0, 0);
    parent.show();
    const QPoint in(3, 3);
    QCursor::setPos(box->mapToGlobal(in));

    test::Press(box, in);
    test::Release(box, in);
    EXPECT_EQ(box->GetCheck(), 1);
    EXPECT_EQ(Centre(box), kGreen.rgb() & 0xFFFFFF);

    // A double click is two presses and two releases: the state ends where it started.
    test::Press(box, in);
    test::Release(box, in);
    test::Mouse(box, QEvent::MouseButtonDblClick, in, Qt::LeftButton);
    test::Release(box, in);
    EXPECT_EQ(box->GetCheck(), 1);

    // Releasing off the button changes nothing.
    test::Press(box, in);
    test::Release(box, QPoint(-10, -10));
    EXPECT_EQ(box->GetCheck(), 1);

    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(box, &space);
    EXPECT_EQ(box->GetCheck(), 0);
}

TEST(CxSkinButtonSettings, ClampsModeAndMarginAndReadsKinds)
{
    struct Case {
        short mode, border, margin;
        int wantMode, wantBorder, wantMargin;
    };
    const Case cases[] = {
        {5, 0, 0, 2, 0, 0},
        {-3, 0, 0, 0, 0, 0},
        {1, 0, 0, 1, 0, 0},
        {1, 0, -4, 1, 0, 0},
        {1, 0, 3, 1, 0, 3},
        {1, -1, 0, 1, -1, 0},
        {SHRT_MAX, 7, SHRT_MIN, 2, 7, 0},
    };
    for (const Case& c : cases) {
        CxSkinButton b;
        b.SetSkinBitmaps(0, 0, 0, 0, 0, 0, c.mode, c.border, c.margin);
        EXPECT_EQ(b.GetDrawMode(), c.wantMode) << c.mode;
        EXPECT_EQ(b.GetBorder(), c.wantBorder) << c.border;
        EXPECT_EQ(b.GetMargin(), c.wantMargin) << c.margin;
    }

    // Button type bits: 3 (auto check box, also with window style bits above) and 7 have both
    // low bits; 9 (auto radio) has bits 0 and 3; plain check box (2), radio (4), push (0) and
    // default push (1) are push buttons.
    const std::pair<unsigned, CxSkinButton::Kind> kinds[] = {
        {0x50010003, CxSkinButton::CheckBox}, {0x0007, CxSkinButton::CheckBox},   {0x0009, CxSkinButton::RadioButton},
        {0x0002, CxSkinButton::PushButton},   {0x0004, CxSkinButton::PushButton}, {0x0000, CxSkinButton::PushButton},
        {0x0001, CxSkinButton::PushButton}};
    for (const auto& [style, kind] : kinds) EXPECT_EQ(CxSkinButton::KindFromStyle(style), kind) << std::hex << style;
}

} // namespace
} // namespace knbt
