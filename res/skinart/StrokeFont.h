// A few capital letters drawn as strokes, so the art needs no installed font.
#ifndef KNBT_RES_SKINART_STROKEFONT_H
#define KNBT_RES_SKINART_STROKEFONT_H

#include <QPainterPath>
#include <QString>

namespace knbt::art {

// The strokes of `text` (letters A B D E L N O R S T W; others leave a gap), `height` pixels tall,
// with the baseline's left end at (0, height). Stroke it with a pen to draw it.
QPainterPath StrokeText(const QString& text, double height, double spacing);

} // namespace knbt::art

#endif
