// Draws the skin bitmaps and the program icon into the folder named by its argument:
// bitmaps/<number>.png and icons/<number>.png.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <map>

#include "ArtCommon.h"
#include "Buttons.h"
#include "Picture.h"
#include "Skin.h"
#include "SmallArt.h"

using namespace knbt::art;

namespace {

bool Save(const QImage& image, const QString& path)
{
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "skinart: cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: skinart OUTPUT-FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath("bitmaps") || !out.mkpath("icons")) {
        std::fprintf(stderr, "skinart: cannot create folders under %s\n", argv[1]);
        return 1;
    }

    std::map<unsigned, QImage> bitmaps;
    const QImage picture = DrawPicture(kPictureRect.width(), kPictureRect.height());
    const QImage skin = DrawSkin(picture);
    bitmaps[150] = skin;
    bitmaps[208] = DrawOutlineMask();
    bitmaps[218] = picture;
    bitmaps[242] = DrawProgressFill();
    bitmaps.merge(DrawButtons(skin));

    bool ok = true;
    for (const auto& [id, image] : bitmaps)
        ok = Save(image.convertToFormat(QImage::Format_RGB888),
                  out.filePath(QStringLiteral("bitmaps/%1.png").arg(id))) &&
             ok;
    ok = Save(DrawIcon(256), out.filePath(QStringLiteral("icons/147.png"))) && ok;
    return ok ? 0 : 1;
}
