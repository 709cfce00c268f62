#include <QPushButton>

#include <gtest/gtest.h>

#include "SkinTestSupport.h"
#include "skin/CDialogSK.h"

namespace knbt {
namespace {

class CountingDialog : public CDialogSK {
public:
    CountingDialog() : CDialogSK(102) {}
    int inits = 0;

protected:
    bool OnInitDialog() override
    {
        ++inits;
        return CDialogSK::OnInitDialog();
    }
};

TEST(CDialogSK, DragOnItsOwnAreaMovesTheWindow)
{
    CountingDialog dialog;
    dialog.resize(300, 200);
    QPushButton child(QStringLiteral("child"), &dialog);
    child.setGeometry(10, 10, 80, 30);
    dialog.move(100, 100);
    dialog.show();
    const QPoint start = dialog.pos();

    // Empty area: the window follows the drag until the button is released.
    test::Press(&dialog, QPoint(150, 120));
    test::Move(&dialog, QPoint(180, 140), Qt::LeftButton);
    EXPECT_EQ(dialog.pos(), start + QPoint(30, 20));
    test::Release(&dialog, QPoint(180, 140));
    const QPoint after = dialog.pos();
    test::Move(&dialog, QPoint(10, 10), Qt::NoButton);
    EXPECT_EQ(dialog.pos(), after);

    // A child control takes the press; a press that it passes on does not move either.
    test::Press(&child, QPoint(5, 5));
    test::Move(&child, QPoint(40, 40), Qt::LeftButton);
    test::Release(&child, QPoint(40, 40));
    test::Press(&dialog, QPoint(20, 20));
    test::Move(&dialog, QPoint(60, 60), Qt::LeftButton);
    test::Release(&dialog, QPoint(60, 60));
    EXPECT_EQ(dialog.pos(), after);

    dialog.hide();
    dialog.show();
    EXPECT_EQ(dialog.inits, 1);
    EXPECT_EQ(dialog.TemplateId(), 102u);
}

} // namespace
} // namespace knbt
