/*
 * Implements the skin tests' helpers. A global gtest environment creates a temporary folder and
 * registers it, ahead of the embedded bitmaps, under the skin bitmap search prefix; PutBitmap and
 * PutGarbage write files named by number into it. The mouse helpers build QMouseEvents and deliver
 * them synchronously to one widget, and Grab, Rgb and Flush read back what was drawn.
 */
#include "SkinTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "skin/SkinBitmap.h"

namespace knbt::test {

namespace {

// The bitmaps that tests put under numbers of their own, in a folder searched before the
// embedded ones. (The offscreen QApplication comes from tests/support.)
class BitmapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        bitmaps = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(bitmaps->isValid());
        // The temporary folder is listed before ":/bitmaps", so a file put under a number hides an
        // embedded bitmap of the same number.
        QDir::setSearchPaths(QString::fromLatin1(kSkinBitmapPrefix), {bitmaps->path(), QStringLiteral(":/bitmaps")});
    }
    // Resetting the pointer deletes the QTemporaryDir, which removes the folder and every file the
    // tests put there.
    void TearDown() override { bitmaps.reset(); }

    std::unique_ptr<QTemporaryDir> bitmaps;
};

// Registered during static initialisation; gtest owns the environment and runs SetUp before any
// test, so g_env->bitmaps exists when a test calls PutBitmap.
BitmapEnvironment* g_env = static_cast<BitmapEnvironment*>(::testing::AddGlobalTestEnvironment(new BitmapEnvironment));

} // namespace

QString PutBitmap(unsigned id, const QImage& image)
{
    // The file is named by number, for example 9101.png; putting the same number again overwrites
    // the earlier bitmap.
    const QString path = g_env->bitmaps->filePath(QStringLiteral("%1.png").arg(id));
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    return path;
}

void PutGarbage(unsigned id)
{
    QFile file(g_env->bitmaps->filePath(QStringLiteral("%1.png").arg(id)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A .png name with non-image content gives the loaders a file they find but cannot decode.
    file.write("this is not a picture");
}

QImage Solid(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

void Mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons held)
{
    // Press and release report the left button as the one that changed; a move reports none.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, held, Qt::NoModifier);
    // sendEvent delivers at once and skips hit testing, so the event reaches w even where another
    // widget covers pos.
    QApplication::sendEvent(w, &event);
}

void Press(QWidget* w, QPoint pos)
{
    Mouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton);
}

void Release(QWidget* w, QPoint pos)
{
    // The held set is empty because after a release the left button is no longer down.
    Mouse(w, QEvent::MouseButtonRelease, pos, Qt::NoButton);
}

void Move(QWidget* w, QPoint pos, Qt::MouseButtons held)
{
    Mouse(w, QEvent::MouseMove, pos, held);
}

QImage Grab(QWidget* w)
{
    // Converting gives every grab the same format, whatever the backing store uses.
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QRgb Rgb(const QImage& image, int x, int y)
{
    return image.pixel(x, y) & 0xFFFFFF;
}

void Flush()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace knbt::test
