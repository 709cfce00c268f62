// Draws the program's skin with every button state and the progress bar at several values,
// and writes it as a PNG into a temporary folder for a person to look at.
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "SkinTestSupport.h"
#include "skin/CDialogSK.h"
#include "skin/CProgressCtrlST.h"
#include "skin/CxSkinButton.h"
#include "skin/SkinBitmap.h"

namespace knbt {
namespace {

struct Skin {
    unsigned normal, down, over, disabled, mask;
    QRect place;
};

// The main window's buttons: bitmaps and places.
const std::vector<Skin>& MainButtons()
{
    static const std::vector<Skin> buttons = {
        {209, 209, 211, 209, 241, QRect(555, 21, 34, 40)},   {160, 160, 159, 160, 170, QRect(589, 62, 36, 37)},
        {163, 163, 162, 163, 240, QRect(629, 32, 38, 42)},   {165, 165, 164, 213, 171, QRect(515, 359, 103, 34)},
        {205, 205, 204, 214, 229, QRect(515, 318, 103, 34)}, {228, 228, 230, 228, 227, QRect(78, 70, 43, 70)},
    };
    return buttons;
}

// The skin painted as the main window paints it.
class SkinnedWindow : public CDialogSK {
public:
    SkinnedWindow() : CDialogSK(102), m_skin(LoadSkinBitmap(150)) { resize(669, 450); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, m_skin);
    }

private:
    QImage m_skin;
};

QLabel* Text(QWidget* parent, const QString& text, QRect place, QColor color)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(place);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    label->setFont(font);
    return label;
}

// The window with its controls in the given states; `hover`, `pressed`, `disabled` pick the
// state of every button at once.
QImage ShootWindow(int percent, bool hover, bool pressed, bool disabled)
{
    SkinnedWindow window;
    for (const Skin& s : MainButtons()) {
        auto* b = new CxSkinButton(CxSkinButton::PushButton, &window);
        b->setGeometry(s.place);
        b->SetSkinBitmaps(s.normal, s.down, s.over, s.disabled, 0, s.mask, CxSkinButton::DrawStretch, 0, 0);
        b->setEnabled(!disabled);
        if (hover) test::Move(b, QPoint(s.place.width() / 2, s.place.height() / 2), Qt::NoButton);
        b->setDown(pressed);
    }
    auto* bar = new CProgressCtrlST(&window);
    bar->setGeometry(186, 367, 293, 19);
    bar->SetBitmap(242u, false);
    bar->SetRange(0, 100);
    bar->SetPos(percent);
    bar->SetText(QStringLiteral("%1%").arg(percent));
    const QColor orange(255, 172, 89), cream(254, 249, 197);
    Text(&window, QStringLiteral("Downloading  2.41 MB/s   3.10 GB / 9.50 GB   1h 12m left"), QRect(84, 293, 499, 16),
         orange)
        ->setAlignment(Qt::AlignCenter);
    Text(&window, QStringLiteral("/home/player/Downloads/Game"), QRect(196, 330, 279, 19), orange);
    Text(&window, QStringLiteral("Folder:"), QRect(97, 330, 75, 17), cream);
    Text(&window, QStringLiteral("Progress:"), QRect(97, 370, 75, 17), cream);
    window.show();

    // Outside the outline mask the window is cut away: shown as a checkerboard.
    QImage shot = test::Grab(&window);
    const QImage outline = LoadSkinBitmap(208);
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if ((outline.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF)
                shot.setPixel(x, y, ((x / 8 + y / 8) % 2) ? 0xFFD0D0D0u : 0xFFF4F4F4u);
    return shot;
}

// Generic buttons without bitmaps, and the ordinary bar, for the fallback look.
QImage ShootFallbacks()
{
    QWidget panel;
    panel.resize(669, 60);
    const char* names[] = {"Normal", "Hover", "Pressed", "Disabled", "Checked"};
    for (int i = 0; i < 5; ++i) {
        auto* b = new CxSkinButton(i == 4 ? CxSkinButton::CheckBox : CxSkinButton::PushButton, &panel);
        b->setText(QString::fromLatin1(names[i]));
        b->setGeometry(10 + i * 100, 10, 90, 28);
        b->SetSkinBitmaps(0, 0, 0, 0, 0, 0, CxSkinButton::DrawStretch, 1, 3);
        if (i == 1) test::Move(b, QPoint(5, 5), Qt::NoButton);
        if (i == 2) b->setDown(true);
        if (i == 3) b->setEnabled(false);
        if (i == 4) b->SetCheck(1);
    }
    auto* plain = new CProgressCtrlST(&panel);
    plain->setGeometry(510, 14, 150, 20);
    plain->SetPos(60);
    panel.show();
    return test::Grab(&panel);
}

TEST(SkinScreenshot, WritesEveryStateAsPng)
{
    struct Shot {
        int percent;
        bool hover, pressed, disabled;
    };
    const Shot shots[] = {
        {0, false, false, false}, {37, true, false, false}, {64, false, true, false}, {100, false, false, true}};
    std::vector<QImage> images;
    for (const Shot& s : shots) images.push_back(ShootWindow(s.percent, s.hover, s.pressed, s.disabled));
    images.push_back(ShootFallbacks());

    // Two windows per row, the fallback strip below.
    const int w = 669, h = 450, gap = 10;
    QImage sheet(2 * w + 3 * gap, 2 * h + 60 + 4 * gap, QImage::Format_RGB32);
    sheet.fill(QColor(90, 90, 96));
    {
        QPainter p(&sheet);
        for (int i = 0; i < 4; ++i)
            p.drawImage(gap + (i % 2) * (w + gap), gap + (i / 2) * (h + gap), images[std::size_t(i)]);
        p.drawImage(gap, gap + 2 * (h + gap), images[4]);
    }

    // The skin shows where no control is, and each button state shows its own bitmap.
    const QImage skin = LoadSkinBitmap(150);
    ASSERT_FALSE(skin.isNull());
    EXPECT_EQ(test::Rgb(images[0], 300, 20), skin.pixel(300, 20) & 0xFFFFFF);
    const QPoint start(515 + 51, 359 + 17);
    EXPECT_EQ(test::Rgb(images[0], start.x(), start.y()), LoadSkinBitmap(165).pixel(51, 17) & 0xFFFFFF);
    EXPECT_EQ(test::Rgb(images[1], start.x(), start.y()), LoadSkinBitmap(164).pixel(51, 17) & 0xFFFFFF);
    EXPECT_EQ(test::Rgb(images[3], start.x(), start.y()), LoadSkinBitmap(213).pixel(51, 17) & 0xFFFFFF);

    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/knbt-skin-shot-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    folder.setAutoRemove(false);
    const QString path = folder.filePath(QStringLiteral("skin-states.png"));
    ASSERT_TRUE(sheet.save(path, "PNG"));
    std::printf("skin screenshot: %s\n", qPrintable(path));
}

} // namespace
} // namespace knbt
