/*
 * Builds Qt resource paths for numbered images, e.g. id 165 gives ":/bitmaps/165.png".
 */
#include "res/ResourceNames.h"

namespace knbt {

QString BitmapResource(unsigned id)
{
    return QStringLiteral(":/bitmaps/%1.png").arg(id);
}

QString IconResource(unsigned id)
{
    return QStringLiteral(":/icons/%1.png").arg(id);
}

} // namespace knbt
