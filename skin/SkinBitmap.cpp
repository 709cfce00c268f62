#include "skin/SkinBitmap.h"

#include <QDir>
#include <QString>

namespace knbt {

QImage LoadSkinBitmap(unsigned id)
{
    if (id == 0) return {};
    const QString prefix = QString::fromLatin1(kSkinBitmapPrefix);
    if (QDir::searchPaths(prefix).isEmpty()) QDir::setSearchPaths(prefix, {QStringLiteral(":/bitmaps")});
    QImage image(prefix + QLatin1Char(':') + QString::number(id) + QStringLiteral(".png"));
    if (image.isNull()) return {};
    // One pixel format for every blit and pixel comparison.
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace knbt
