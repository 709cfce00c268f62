// Every text of the windows is drawn with real glyphs: no character falls back to the empty box
// of a font that lacks it. The windows are written as PNGs into a temporary folder for a person
// to look at.
#include <QAbstractButton>
#include <QDir>
#include <QGlyphRun>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cstdio>

#include "Fakes.h"
#include "GuiTestSupport.h"
#include "app/gui/CDlgDownloadShow.h"
#include "app/gui/CDlgSavePathCheck.h"
#include "app/gui/CmvInformation.h"
#include "app/gui/CmvSettings.h"
#include "app/gui/PRXNDownloadDlg.h"
#include "app/gui/PowerOffCountdown.h"

namespace morv::downloader {
namespace {

// Characters of `text` that `font` draws as the missing-glyph box (glyph 0), fallbacks included.
QString MissingGlyphs(const QString& text, const QFont& font)
{
    // Each missing character is added once, in the order it first appears.
    QString missing;
    // Each character on its own, so that a box names the character it stands for.
    for (const uint ucs4 : text.toUcs4()) {
        // Builds a one-character string from the code point; characters outside the BMP become a
        // surrogate pair.
        const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&ucs4), 1);
        // Blank characters are skipped because they draw nothing to check.
        if (one.trimmed().isEmpty()) continue;
        // Laying out one line resolves font fallback, so glyph runs name the font that really
        // draws the character.
        QTextLayout layout(one, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        // A fallback font appears as its own run, so a 0 in any run means no font drew the
        // character.
        for (const QGlyphRun& run : layout.glyphRuns())
            for (const quint32 glyph : run.glyphIndexes())
                if (glyph == 0 && !missing.contains(one)) missing += one;
    }
    return missing;
}

// Every visible text of `root` and its children, with the font it is drawn in.
void ExpectAllGlyphs(QWidget* root)
{
    // A failure names the window class, the child class and the whole text.
    auto check = [](const QString& text, const QFont& font, const QString& where) {
        EXPECT_EQ(MissingGlyphs(text, font), QString()) << qPrintable(where) << ": " << qPrintable(text);
    };
    const QString name = QString::fromLatin1(root->metaObject()->className());
    check(root->windowTitle(), root->font(), name + QStringLiteral(" caption"));
    // findChildren searches recursively, so nested widgets are checked too.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        const QString where = name + QLatin1Char('/') + QString::fromLatin1(w->metaObject()->className());
        if (auto* label = qobject_cast<QLabel*>(w))
            check(label->text(), label->font(), where);
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            check(button->text(), button->font(), where);
        else if (auto* box = qobject_cast<QGroupBox*>(w))
            check(box->title(), box->font(), where);
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            check(edit->text(), edit->font(), where);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            check(plain->toPlainText(), plain->font(), where);
        else if (auto* table = qobject_cast<QTableWidget*>(w))
            for (int c = 0; c < table->columnCount(); ++c)
                check(table->horizontalHeaderItem(c)->text(), table->horizontalHeader()->font(), where);
        else if (auto* menu = qobject_cast<QMenu*>(w))
            for (QAction* a : menu->actions()) check(a->text(), menu->font(), where);
    }
}

// The folder is never removed, so the PNGs stay after the test for a person to look at.
class Shots {
public:
    Shots() : m_folder(QDir::tempPath() + QStringLiteral("/knbt-gui-shot-XXXXXX")) { m_folder.setAutoRemove(false); }
    bool Valid() const { return m_folder.isValid(); }
    void Save(QWidget* w, const QString& name)
    {
        QImage image = w->grab().toImage();
        // Outside the mask, 8-pixel squares alternate between two greys: at x=9, y=0, (1+0)%2 is
        // 1, which gives the darker one.
        if (!w->mask().isEmpty()) {
            // Cut-away parts of the window as a checkerboard.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (!w->mask().contains(QPoint(x, y)))
                        image.setPixel(x, y, ((x / 8 + y / 8) % 2) ? 0xFFD0D0D0u : 0xFFF4F4F4u);
        }
        // A failed save ends only this Save call, not the test.
        ASSERT_TRUE(image.save(m_folder.filePath(name + QStringLiteral(".png")), "PNG"));
    }
    QString Path() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
};

TEST(GlyphScreenshot, EveryTextHasItsGlyphs)
{
    Shots shots;
    ASSERT_TRUE(shots.Valid());

    test::FakeTray tray(true);
    test::FakeDesktop desktop;
    test::StubSettings settings;
    // Gives the settings dialog fixed values to show.
    settings.values = {300, true, 2048, false, false};
    DownloadInfoTable table;
    // Two rows are shown, one finished and one still downloading.
    table.count = 2;
    table.rows[0] = {QStringLiteral("http://127.0.0.1:8089/pkg/setup.exe"),
                     QStringLiteral("Finished"),
                     QStringLiteral("75.00 MB"),
                     QStringLiteral("75.00 MB"),
                     QStringLiteral("00:00:12"),
                     QStringLiteral("6.25 MB"),
                     {}};
    table.rows[1] = {QStringLiteral("http://127.0.0.1:8089/pkg/data1.pak"),
                     QStringLiteral("Downloading"),
                     QStringLiteral("150.00 MB"),
                     QStringLiteral("12.50 MB"),
                     QStringLiteral("00:00:03"),
                     QStringLiteral("4.10 MB"),
                     {}};
    WindowServices s;
    s.tray = &tray;
    s.desktop = &desktop;
    s.settings = &settings;
    s.infoTable = [&] { return table; };
    s.productTitle = QStringLiteral("Quelith");
    VUviz_OrArivodirOdi window(s);
    window.show();
    // A folder name in Chinese characters, so the path text needs CJK glyphs.
    window.SetSavePath(QStringLiteral("/home/player/Downloads/游戏"));
    window.SetStatusText(QStringLiteral("正在进行版本更新检查...."));
    // This shot is taken before the glyph check, showing the first status text.
    shots.Save(&window, QStringLiteral("1-main-start"));
    window.SetStatusText(
        QStringLiteral("速度：6.25 MB/s,  大小：87.50 MB/150.00 GB,  百分比：58.3%,  剩余时间：00:00:10"));
    window.SetProgress(58, QStringLiteral("58%"));
    ExpectAllGlyphs(&window);
    ExpectAllGlyphs(window.TrayMenu());
    shots.Save(&window, QStringLiteral("2-main-downloading"));
    // Only the current text is on screen, so the other status texts are checked directly in that
    // control's font.
    for (const QString& status :
         {QStringLiteral("正在下载最新版本..."), QStringLiteral("准备..."), QStringLiteral("已填加"),
          QStringLiteral("文件校验...进度 12.34%..."), QStringLiteral("请求下载种子"), QStringLiteral("暂停"),
          QStringLiteral("完成..."), QStringLiteral("空间计算"), QStringLiteral("失败..."),
          QStringLiteral("空间不足, 请选择大于 9.50 GB 空间"), QStringLiteral("更新检查失败!")})
        EXPECT_EQ(MissingGlyphs(status, window.ControlById(1006)->font()), QString());

    CmvSettings settingsDialog(settings, &window);
    settingsDialog.show();
    ExpectAllGlyphs(&settingsDialog);
    shots.Save(&settingsDialog, QStringLiteral("3-settings"));

    // The information dialog reads the same two-row table the window uses.
    CmvInformation information([&] { return table; }, &window);
    information.show();
    ExpectAllGlyphs(&information);
    shots.Save(&information, QStringLiteral("4-information"));

    const QString folder = QStringLiteral("/home/player/Downloads/游戏");
    CDlgSavePathCheck check(&folder);
    check.show();
    ExpectAllGlyphs(&check);
    shots.Save(&check, QStringLiteral("5-save-folder"));

    DownloadFileList files;
    // Three files, two done; result holds an entry per slot.
    files.fileCount = 3;
    files.doneCount = 2;
    files.result = {0, 0, 1, 4, 4, 4, 4, 4};
    files.savedPath[0] = QStringLiteral("/home/player/Downloads/游戏/setup.exe");
    files.savedPath[1] = QStringLiteral("/home/player/Downloads/游戏/data1.pak");
    files.savedPath[2] = QStringLiteral("/home/player/Downloads/游戏/data2.pak");
    // No parent is given here, unlike the dialogs above.
    CDlgDownloadShow result(&files, desktop, nullptr);
    result.show();
    ExpectAllGlyphs(&result);
    shots.Save(&result, QStringLiteral("6-result"));

    // 30 is passed to the countdown dialog's constructor.
    PowerOffCountdownDialog countdown(30);
    countdown.show();
    ExpectAllGlyphs(&countdown);
    shots.Save(&countdown, QStringLiteral("7-power-off"));

    // The question before quitting uses the window's font too.
    EXPECT_EQ(
        MissingGlyphs(QStringLiteral("下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?"), window.font()),
        QString());
    // The folder is printed so the PNGs can be found after the run.
    std::printf("window screenshots: %s\n", qPrintable(shots.Path()));
}

// U+0378 is an unassigned code point, so no font should draw it. A non-empty result shows that
// MissingGlyphs can fail at all.
TEST(GlyphScreenshot, TheCheckSeesABox)
{
    // A character that no font here has shows as glyph 0: the check above can fail.
    EXPECT_FALSE(MissingGlyphs(QString(QChar(0x0378)) + QStringLiteral("x"), QFont()).isEmpty());
}

} // namespace
} // namespace morv::downloader
