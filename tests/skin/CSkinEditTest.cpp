/*
 * Checks that CSkinEdit works as a display-only text box. The fixture puts a 200 x 80 edit holding
 * three lines of text into a shown window, with the cursor at position 0. Each test then sends
 * keys, a context-menu request or mouse clicks, and checks that the cursor, the selection and the
 * text stay as they were. The last test checks that painting uses the lilac colour and that only
 * one brush is made across many repaints.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "SkinTestSupport.h"
#include "skin/CSkinEdit.h"

namespace knbt {
namespace {

class SkinEditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        edit = new CSkinEdit(&window);
        edit->setGeometry(0, 0, 200, 80);
        edit->setPlainText(QStringLiteral("alpha beta gamma\nsecond line\nthird line"));
        window.resize(220, 100);
        window.show();
        // The cursor is placed at 0 so that the key test can see any movement.
        QTextCursor start = edit->textCursor();
        start.setPosition(0);
        edit->setTextCursor(start);
    }

    // A point on the word "beta" in the viewport.
    QPoint OnBeta() const
    {
        QTextCursor c(edit->document());
        // In "alpha beta", position 8 lies between the "e" and the "t" of "beta", so the point
        // falls inside that word.
        c.setPosition(8);
        return edit->cursorRect(c).center();
    }

    QWidget window;
    CSkinEdit* edit = nullptr;
};

TEST_F(SkinEditTest, IgnoresNavigationKeys)
{
    for (int key : {Qt::Key_Down, Qt::Key_Right, Qt::Key_End, Qt::Key_Delete, Qt::Key_PageDown}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(edit, &press);
        // Accepted, yet the cursor must still stay at 0.
        EXPECT_TRUE(press.isAccepted()) << key; // it goes no further either
        EXPECT_EQ(edit->textCursor().position(), 0) << key;
    }
    QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(edit, &selectAll);
    EXPECT_FALSE(edit->textCursor().hasSelection());
    // 16 + 1 + 11 + 1 + 10 = 39: the text is unchanged.
    EXPECT_EQ(edit->toPlainText().size(), 39);
}

TEST_F(SkinEditTest, ShowsNoContextMenu)
{
    bool menuShown = false;
    // Should a menu open, close it again so the test ends.
    QTimer::singleShot(0, [&menuShown] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuShown = true;
            popup->close();
        }
    });
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 10), edit->viewport()->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(edit->viewport(), &request);
    // menuShown can only be set once the zero-delay timer has fired.
    test::Flush();
    EXPECT_FALSE(menuShown);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(SkinEditTest, DoubleClickAndDragSelectNothing)
{
    QWidget* view = edit->viewport();
    const QPoint beta = OnBeta();
    test::Press(view, beta);
    test::Release(view, beta);
    // The double click follows the order Qt itself sends: press, release, double-click, release.
    test::Mouse(view, QEvent::MouseButtonDblClick, beta, Qt::LeftButton);
    test::Release(view, beta);
    EXPECT_FALSE(edit->textCursor().hasSelection());

    test::Press(view, QPoint(2, 4));
    test::Move(view, QPoint(150, 40), Qt::LeftButton);
    test::Release(view, QPoint(150, 40));
    EXPECT_FALSE(edit->textCursor().hasSelection());
}

TEST_F(SkinEditTest, PaintsLilacWithOneBrush)
{
    EXPECT_EQ(edit->BrushesMade(), 0); // made on the first paint, not before
    for (int i = 0; i < 25; ++i) {
        edit->appendPlainText(QStringLiteral("line %1").arg(i));
        // Each append gets its own repaint, so 25 paints happen but only one brush may be made.
        edit->viewport()->repaint();
    }
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
    const QImage shot = test::Grab(edit->viewport());
    EXPECT_EQ(edit->BrushesMade(), 1);
    EXPECT_EQ(test::Rgb(shot, shot.width() - 3, shot.height() - 3), qRgb(206, 191, 227) & 0xFFFFFF);
}

} // namespace
} // namespace knbt
