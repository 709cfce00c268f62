// Shared pieces of the skin tests (the offscreen QApplication comes from tests/support): bitmaps
// put under numbers of their own, and synthetic mouse input.
#ifndef KNBT_TESTS_SKIN_SKINTESTSUPPORT_H
#define KNBT_TESTS_SKIN_SKINTESTSUPPORT_H

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QPoint>
#include <QString>

class QWidget;

namespace knbt::test {

// Makes bitmap `id` the image `image` for the loaders (a folder searched before the
// embedded bitmaps). Returns the file's path.
QString PutBitmap(unsigned id, const QImage& image);
// Puts bytes that are no image at all under `id`.
void PutGarbage(unsigned id);

// A solid image.
QImage Solid(int w, int h, QColor color);

// Left-button input at `pos` in `w`'s coordinates, delivered straight to `w`.
void Mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons held = Qt::NoButton);
void Press(QWidget* w, QPoint pos);
void Release(QWidget* w, QPoint pos);
void Move(QWidget* w, QPoint pos, Qt::MouseButtons held);

// The pixels of `w` as it is on screen (ARGB32).
QImage Grab(QWidget* w);
// Colour of pixel (x, y) without alpha.
QRgb Rgb(const QImage& image, int x, int y);

// Runs posted events until none are left.
void Flush();

} // namespace knbt::test

#endif
