// The main window's skinned buttons: their images by state, drawn over the part of the skin
// that they cover (so their smoothed edges blend into it), and their outline masks.
#ifndef KNBT_RES_SKINART_BUTTONS_H
#define KNBT_RES_SKINART_BUTTONS_H

#include <QImage>

#include <map>

namespace knbt::art {

// Every button bitmap and mask by resource number, drawn over `skin`.
std::map<unsigned, QImage> DrawButtons(const QImage& skin);

} // namespace knbt::art

#endif
