// Draws the skin bitmaps and the program icon into the folder named by its argument:
// bitmaps/<number>.png and icons/<number>.png (the program's own resources), and the icon in
// each further size named, for the desktop's icon theme: hicolor/<n>x<n>/apps/knbt-downloader.png.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <map>
#include <vector>

#include "ArtCommon.h"
#include "Buttons.h"
#include "Picture.h"
#include "Skin.h"
#include "SmallArt.h"

using namespace knbt::art;

namespace {

// Reports a failed write on stderr and returns false, so the caller can go on writing the other
// files.
bool Save(const QImage& image, const QString& path)
{
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "skinart: cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Usage mistakes end with status 2; write and folder failures end with status 1.
    if (argc < 2) {
        std::fprintf(stderr, "usage: skinart OUTPUT-FOLDER [ICON-SIZE...]\n");
        return 2;
    }
    std::vector<int> themeSizes;
    for (int i = 2; i < argc; ++i) {
        bool number = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&number);
        // toInt leaves `number` false for text that is not a whole number; sizes must also lie
        // between 1 and 1024.
        if (!number || size < 1 || size > 1024) {
            std::fprintf(stderr, "skinart: not an icon size: %s\n", argv[i]);
            return 2;
        }
        themeSizes.push_back(size);
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath("bitmaps") || !out.mkpath("icons")) {
        std::fprintf(stderr, "skinart: cannot create folders under %s\n", argv[1]);
        return 1;
    }

    std::map<unsigned, QImage> bitmaps;
    // The picture is sized to its place in the skin, and the skin is drawn before the buttons,
    // which are painted over it.
    const QImage picture = DrawPicture(kPictureRect.width(), kPictureRect.height());
    const QImage skin = DrawSkin(picture);
    bitmaps[150] = skin;
    bitmaps[208] = DrawOutlineMask();
    bitmaps[218] = picture;
    bitmaps[242] = DrawProgressFill();
    // map::merge keeps an entry already present, so a button numbered 150, 208, 218 or 242 would
    // be dropped.
    bitmaps.merge(DrawButtons(skin));

    bool ok = true;
    // Save runs before `&& ok`, so every file is attempted even after an earlier failure.
    for (const auto& [id, image] : bitmaps)
        ok = Save(image.convertToFormat(QImage::Format_RGB888),
                  out.filePath(QStringLiteral("bitmaps/%1.png").arg(id))) &&
             ok;
    ok = Save(DrawIcon(256), out.filePath(QStringLiteral("icons/147.png"))) && ok;
    for (const int size : themeSizes) {
        const QString folder = QStringLiteral("hicolor/%1x%1/apps").arg(size);
        // If the folder cannot be created, the save is skipped and `ok` becomes false.
        ok = out.mkpath(folder) &&
             Save(DrawIcon(size), out.filePath(folder + QStringLiteral("/knbt-downloader.png"))) && ok;
    }
    return ok ? 0 : 1;
}
