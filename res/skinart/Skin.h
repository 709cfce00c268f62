// The main window's skin and its outline mask.
#ifndef KNBT_RES_SKINART_SKIN_H
#define KNBT_RES_SKINART_SKIN_H

#include <QImage>

namespace knbt::art {

// The background at the window's size, framing `picture` at the picture's place.
QImage DrawSkin(const QImage& picture);

// Black inside the window's outline, pure white where the window is cut away.
QImage DrawOutlineMask();

} // namespace knbt::art

#endif
