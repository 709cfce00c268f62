// Bitmaps of the skin, named by their resource numbers.
#ifndef KNBT_SKIN_SKINBITMAP_H
#define KNBT_SKIN_SKINBITMAP_H

#include <QImage>

namespace knbt {

// Search-path prefix under which the bitmaps are looked up ("bitmaps:150.png"). Unless someone
// has set it, it names the resource folder ":/bitmaps"; a caller may put its own folders first.
inline constexpr const char kSkinBitmapPrefix[] = "bitmaps";

// The bitmap with number `id` in 32-bit RGB, or a null image when `id` is 0 or the bitmap is
// missing or unreadable.
QImage LoadSkinBitmap(unsigned id);

} // namespace knbt

#endif
