/*
 * Converts dialog units to pixels with fixed base units of 6 by 13, and gives dialogs the 11-pixel
 * font those units assume.
 */
#include "app/gui/DialogUnits.h"

#include <QWidget>

namespace morv::downloader {

namespace {

constexpr int kBaseX = 6;
constexpr int kBaseY = 13;

// Rounded like the system's own conversion.
int X(int units)
{
    return (units * kBaseX + 2) / 4;
}
int Y(int units)
{
    return (units * kBaseY + 4) / 8;
}

} // namespace

QRect DialogRect(int left, int top, int width, int height)
{
    const int x = X(left);
    const int y = Y(top);
    // The far edges are converted, not the sizes, so touching rectangles stay touching: left 1,
    // width 1 gives x = 2 and a width of X(2) - 2 = 1.
    return QRect(x, y, X(left + width) - x, Y(top + height) - y);
}

QSize DialogSize(int width, int height)
{
    return QSize(X(width), Y(height));
}

void UseDialogFont(QWidget* dialog)
{
    QFont font = dialog->font();
    font.setPixelSize(11);
    dialog->setFont(font);
}

} // namespace morv::downloader
