// The banner picture of the main window: a dusk landscape with mountains and a fortress.
#ifndef KNBT_RES_SKINART_PICTURE_H
#define KNBT_RES_SKINART_PICTURE_H

#include <QImage>

namespace knbt::art {

QImage DrawPicture(int width, int height);

} // namespace knbt::art

#endif
