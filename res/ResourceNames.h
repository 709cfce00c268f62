// Names of the embedded images, which are numbered like the resources they stand for.
#ifndef KNBT_RES_RESOURCENAMES_H
#define KNBT_RES_RESOURCENAMES_H

#include <QString>

namespace knbt {

// ":/bitmaps/<id>.png"
QString BitmapResource(unsigned id);
// ":/icons/<id>.png"
QString IconResource(unsigned id);

} // namespace knbt

#endif
