/*
 * Checks that CxSkinButton::RegionFromMaskBitmap turns a mask image into a region covering exactly
 * its non-white pixels, and that a button given a mask bitmap takes that region as its widget
 * shape. MaskFromRows builds small masks from letter rows for table-driven cases, and a seeded
 * random mask is then checked pixel by pixel. A last test puts bitmaps under test numbers through
 * the support helpers and checks hit testing against a parent widget.
 */
#include <QImage>
#include <QRegion>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SkinTestSupport.h"
#include "skin/CxSkinButton.h"

namespace knbt {
namespace {

// 'W' white (outside), 'B' black, 'G' grey and 'N' near-white: everything but pure white is
// inside.
QImage MaskFromRows(const std::vector<std::string>& rows)
{
    // The width comes from the first row, so rows must not be empty and every row must be at least
    // as long as the first.
    QImage mask(int(rows.front().size()), int(rows.size()), QImage::Format_RGB32);
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            const char c = rows[std::size_t(y)][std::size_t(x)];
            // Any letter other than W, G or N gives opaque black. 'N' differs from white only in
            // the lowest blue bit, so it shows that only exact white counts as outside.
            mask.setPixel(x, y, c == 'W' ? 0xFFFFFFFFu : c == 'G' ? 0xFF808080u : c == 'N' ? 0xFFFFFFFEu : 0xFF000000u);
        }
    return mask;
}

// One table-driven case: the letter rows of a mask and the rectangles whose union the region must
// equal; an empty list means an empty region.
struct RowCase {
    const char* name;
    std::vector<std::string> rows;
    std::vector<QRect> expected;
};

TEST(RegionFromMaskBitmap, RowsGiveExactlyTheirRuns)
{
    const std::vector<RowCase> cases = {
        {"last pixel white", {"BBBBW"}, {QRect(0, 0, 4, 1)}},
        {"only the last pixel black", {"WWWWB"}, {QRect(4, 0, 1, 1)}},
        {"white row", {"BBBBB", "WWWWW", "BWWWB"}, {QRect(0, 0, 5, 1), QRect(0, 2, 1, 1), QRect(4, 2, 1, 1)}},
        {"runs do not join rows", {"WWWBB", "BBWWW"}, {QRect(3, 0, 2, 1), QRect(0, 1, 2, 1)}},
        {"grey and near-white are inside", {"GWNW"}, {QRect(0, 0, 1, 1), QRect(2, 0, 1, 1)}},
        {"all white", {"WWW", "WWW"}, {}},
    };
    for (const RowCase& c : cases) {
        // QRegion equality compares covered area, so the expected rectangles are united first; for
        // example "BWWWB" in row 2 gives the two 1x1 rectangles at x 0 and x 4.
        QRegion expected;
        for (const QRect& r : c.expected) expected += r;
        const QRegion region = CxSkinButton::RegionFromMaskBitmap(MaskFromRows(c.rows));
        EXPECT_EQ(region, expected) << c.name;
        EXPECT_EQ(region.isEmpty(), c.expected.empty()) << c.name;
    }
}

TEST(RegionFromMaskBitmap, RandomMaskCoversExactlyTheNonWhitePixels)
{
    QImage mask(53, 37, QImage::Format_RGB32);
    // A fixed-seed linear congruential generator makes the mask the same on every run, so a
    // failure always names the same pixel.
    std::uint32_t seed = 12345;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            seed = seed * 1103515245u + 12345u;
            // Bits 16 and up of the state pick one of four colours; two of the four entries are
            // white, so about half the pixels are outside.
            const unsigned pick = (seed >> 16) % 4;
            // Half white, the rest black, random colours and near-white.
            const QRgb colours[] = {0xFFFFFFFFu, 0xFF000000u, 0xFF000000u | (seed & 0xFFFFFF), 0xFFFFFFFFu};
            QRgb c = colours[pick];
            // About one pixel in 29 is replaced by a colour that differs from white only in the
            // green byte.
            if ((seed >> 8) % 29 == 0) c = 0xFFFFFEFFu;
            mask.setPixel(x, y, c);
        }
    const QRegion region = CxSkinButton::RegionFromMaskBitmap(mask);
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            ASSERT_EQ(region.contains(QPoint(x, y)), (mask.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) << x << "," << y;
    // The region must not reach past the 53x37 image.
    EXPECT_EQ(region.boundingRect().intersected(QRect(0, 0, 53, 37)), region.boundingRect());
}

TEST(RegionFromMaskBitmap, NoMaskGivesNoRegion)
{
    // A null image must give an empty region.
    EXPECT_TRUE(CxSkinButton::RegionFromMaskBitmap(QImage()).isEmpty());
}

// The button takes the mask's outline as its window shape; an all-white mask leaves nothing
// visible or clickable, and a missing or unreadable mask leaves the button rectangular.
TEST(CxSkinButtonMask, OutlineFollowsTheMask)
{
    using test::PutBitmap;
    // Numbers 9101 to 9103 go into the test folder that the loaders search first; 9101 is a 4x3
    // shape with white corners.
    PutBitmap(9101, MaskFromRows({"WBBW", "BBBB", "WBBW"}));
    PutBitmap(9102, MaskFromRows({"WWWW", "WWWW"}));
    test::PutGarbage(9103);

    QWidget parent;
    parent.resize(100, 100);
    // The three buttons sit side by side on a 100x100 parent so that childAt can probe each one's
    // hit area separately.
    CxSkinButton shaped(CxSkinButton::PushButton, &parent);
    shaped.setGeometry(10, 10, 20, 20);
    CxSkinButton blank(CxSkinButton::PushButton, &parent);
    blank.setGeometry(40, 10, 20, 20);
    CxSkinButton broken(CxSkinButton::PushButton, &parent);
    broken.setGeometry(70, 10, 20, 20);
    parent.show();

    // Mode 0 also takes the mask's size.
    shaped.SetSkinBitmaps(0, 0, 0, 0, 0, 9101, CxSkinButton::DrawNormal, 0, 0);
    EXPECT_EQ(shaped.size(), QSize(4, 3));
    EXPECT_EQ(shaped.mask(), shaped.SkinRegion());
    // (11,10) is the button's pixel (1,0), black in the top row "WBBW", so it belongs to the
    // button.
    EXPECT_EQ(parent.childAt(11, 10), &shaped);
    EXPECT_NE(parent.childAt(10, 10), &shaped); // a white corner belongs to the window below

    blank.SetSkinBitmaps(0, 0, 0, 0, 0, 9102, CxSkinButton::DrawStretch, 0, 0);
    EXPECT_TRUE(blank.SkinRegion().isEmpty());
    EXPECT_EQ(blank.size(), QSize(20, 20));
    // With an all-white mask the empty region leaves nothing of the 20x20 button, so its centre
    // finds no child.
    EXPECT_EQ(parent.childAt(45, 15), nullptr);

    broken.SetSkinBitmaps(0, 0, 0, 0, 0, 9103, CxSkinButton::DrawNormal, 0, 0);
    // Unreadable bytes give no mask at all, so the button keeps its full rectangle and even the
    // corner (70,10) hits it.
    EXPECT_TRUE(broken.mask().isEmpty());
    EXPECT_EQ(broken.size(), QSize(20, 20));
    EXPECT_EQ(parent.childAt(70, 10), &broken);
}

} // namespace
} // namespace knbt
