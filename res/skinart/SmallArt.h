// The progress bar's fill tile and the program icon.
#ifndef KNBT_RES_SKINART_SMALLART_H
#define KNBT_RES_SKINART_SMALLART_H

#include <QImage>

namespace knbt::art {

// A bright, seamlessly tiling strip as tall as the bar's inside.
QImage DrawProgressFill();

// The program icon, `size` pixels square, transparent around its rounded square.
QImage DrawIcon(int size);

} // namespace knbt::art

#endif
