// Small dialogs are laid out in dialog units of their font, as their templates give them.
#ifndef KNBT_APP_GUI_DIALOGUNITS_H
#define KNBT_APP_GUI_DIALOGUNITS_H

#include <QRect>
#include <QSize>

class QWidget;

namespace morv::downloader {

// Pixels of a rectangle given in dialog units of "MS Shell Dlg" 8 points, whose base units are
// 6 by 13 pixels at 96 dpi: a unit is a quarter of the base width and an eighth of its height.
QRect DialogRect(int left, int top, int width, int height);
QSize DialogSize(int width, int height);

// Gives `dialog` the size of the templates' font, 8 points (11 pixels at 96 dpi), so that the
// texts fit the places the templates give them.
void UseDialogFont(QWidget* dialog);

} // namespace morv::downloader

#endif
