// The main window: its layout, outline, texts and colours, hiding to the tray (or minimising
// without one), the keys it ignores, the tray menu's commands and the controller's questions.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "Fakes.h"
#include "GuiTestSupport.h"
#include "app/gui/CDlgDownloadShow.h"
#include "app/gui/CDlgSavePathCheck.h"
#include "app/gui/CmvInformation.h"
#include "app/gui/CmvSettings.h"
#include "app/gui/MessageBox.h"
#include "app/gui/PRXNDownloadDlg.h"
#include "skin/CProgressCtrlST.h"
#include "skin/CxSkinButton.h"
#include "skin/SkinBitmap.h"

namespace morv::downloader {
namespace {

using test::AnswerNextModal;
using test::FakeDesktop;
using test::FakeTray;
using test::WaitUntil;
using Dlg = VUviz_OrArivodirOdi;

// One call of the report callback, kept in order so a test can check both the result code and the
// handle passed.
struct Reported {
    int result;
    KNBT_DOWNLOADER handle;
};

// Builds the window around fakes and counts its signals. Open must run before Label, Control or
// MenuAction, which all dereference window.
class MainWindow : public ::testing::Test {
protected:
    void Open(bool trayAvailable = true)
    {
        // The tray is made anew on each Open, so each test chooses whether a tray is available.
        tray = std::make_unique<FakeTray>(trayAvailable);
        WindowServices s;
        s.tray = tray.get();
        s.desktop = &desktop;
        s.settings = &settings;
        // Both callbacks capture this, so info filled after Open is what the information dialog
        // receives when it asks for the table.
        s.infoTable = [this] { return info; };
        s.report = [this](int result, KNBT_DOWNLOADER h) { reports.push_back({result, h}); };
        s.productTitle = QStringLiteral("Quelith");
        s.websiteUrl = QUrl(QStringLiteral("http://127.0.0.1:1/site"));
        s.feedbackUrl = QUrl(QStringLiteral("http://127.0.0.1:1/indexPage.do"));
        window = std::make_unique<Dlg>(s);
        // The counters are connected before show(), so an emission caused by showing is not
        // missed.
        QObject::connect(window.get(), &Dlg::initialised, [this] { ++initialised; });
        QObject::connect(window.get(), &Dlg::exitRequested, [this] { ++exits; });
        window->show();
    }

    QLabel* Label(int id) const { return qobject_cast<QLabel*>(window->ControlById(id)); }
    // A control that the window must have.
    QWidget& Control(int id) const
    {
        QWidget* w = window->ControlById(id);
        // Throws instead of asserting so it can return a reference; gtest reports the uncaught
        // exception as a failure of the test.
        if (!w) throw std::runtime_error("no control " + std::to_string(id));
        return *w;
    }
    QAction* MenuAction(const QString& text) const
    {
        // Compares the exact action text; no match gives null.
        for (QAction* a : window->TrayMenu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    }

    FakeDesktop desktop;
    test::StubSettings settings;
    DownloadInfoTable info;
    std::vector<Reported> reports;
    std::unique_ptr<FakeTray> tray;
    std::unique_ptr<Dlg> window;
    int initialised = 0;
    int exits = 0;
};

TEST_F(MainWindow, ControlsStandWhereTheLayoutPutsThem)
{
    Open();
    struct Place {
        int id;
        QRect rect;
        bool visible;
    };
    // The expected geometry of each control id relative to the window, and whether it is shown;
    // 1053 exists but stays hidden.
    const Place places[] = {
        {1002, QRect(515, 359, 103, 34), true}, {1009, QRect(515, 318, 103, 34), true},
        {1024, QRect(78, 70, 43, 70), true},    {1023, QRect(555, 21, 34, 40), true},
        {1013, QRect(589, 62, 36, 37), true},   {1014, QRect(629, 32, 38, 42), true},
        {1012, QRect(97, 370, 75, 17), true},   {1011, QRect(97, 330, 75, 17), true},
        {1006, QRect(84, 293, 499, 16), true},  {1016, QRect(196, 330, 279, 19), true},
        {1004, QRect(186, 367, 293, 19), true}, {1053, QRect(120, 46, 92, 36), false},
    };
    for (const Place& p : places) {
        QWidget* w = window->ControlById(p.id);
        ASSERT_NE(w, nullptr) << p.id;
        EXPECT_EQ(w->geometry(), p.rect) << p.id;
        EXPECT_EQ(w->isVisible(), p.visible) << p.id;
    }
    // The picture keeps its place but takes its bitmap's size; it is hidden, as is the text box.
    EXPECT_EQ(Control(1054).pos(), QPoint(21, 87));
    EXPECT_FALSE(Control(1054).isVisible());
    EXPECT_FALSE(Control(1021).isVisible());

    EXPECT_EQ(window->size(), QSize(669, 450));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quelithdownloader"));
    // initialised may come from a later event, so events are run until it has fired exactly once.
    EXPECT_TRUE(WaitUntil([&] { return initialised == 1; }));
}

TEST_F(MainWindow, TextsColoursAndProgressBar)
{
    Open();
    EXPECT_EQ(Label(1011)->text(), QStringLiteral("保存路径:"));
    EXPECT_EQ(Label(1012)->text(), QStringLiteral("下载进度:"));
    for (int id : {1011, 1012}) {
        EXPECT_TRUE(Label(id)->font().bold()) << id;
        EXPECT_EQ(Label(id)->palette().color(QPalette::WindowText), QColor(254, 249, 197)) << id;
    }
    for (int id : {1006, 1016}) {
        EXPECT_FALSE(Label(id)->font().bold()) << id;
        EXPECT_EQ(Label(id)->palette().color(QPalette::WindowText), QColor(255, 172, 89)) << id;
        EXPECT_FALSE(Label(id)->autoFillBackground()) << id;
    }
    auto* bar = qobject_cast<knbt::CProgressCtrlST*>(window->ControlById(1004));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->HasBitmap());
    EXPECT_EQ(bar->GetPos(), 0);
    EXPECT_EQ(bar->GetText(), QStringLiteral("0%"));

    window->SetStatusText(QStringLiteral("正在进行版本更新检查...."));
    EXPECT_EQ(Label(1006)->text(), QStringLiteral("正在进行版本更新检查...."));
    window->SetSavePath(QStringLiteral("/home/user/Downloads"));
    EXPECT_EQ(Label(1016)->text(), QStringLiteral("/home/user/Downloads"));
    window->SetProgress(42, QStringLiteral("42%"));
    EXPECT_EQ(bar->GetPos(), 42);
    EXPECT_EQ(bar->GetText(), QStringLiteral("42%"));
    window->SetStartEnabled(false);
    window->SetBrowseEnabled(true);
    EXPECT_FALSE(Control(1002).isEnabled());
    EXPECT_TRUE(Control(1009).isEnabled());
}

TEST_F(MainWindow, OutlineCutsAwayThePureWhiteOfTheMask)
{
    // A mask that is white but for a black rectangle leaves exactly that rectangle.
    QImage mask(40, 30, QImage::Format_RGB32);
    mask.fill(Qt::white);
    for (int y = 5; y < 12; ++y)
        for (int x = 3; x < 20; ++x) mask.setPixel(x, y, qRgb(0, 0, 0));
    // The black block spans x 3..19 and y 5..11, so the region is 17 wide and 7 high, starting at
    // (3,5).
    EXPECT_EQ(Dlg::CreateSkinRegion(mask, 40, 30), QRegion(3, 5, 17, 7));
    // Near-white stays; pixels the mask does not cover stay.
    mask.fill(Qt::white);
    mask.setPixel(0, 0, qRgb(255, 255, 254));
    // With width 41 against a 40-wide mask, column x=40 lies outside the image and stays as a 1×30
    // strip, next to the single near-white pixel at the origin.
    EXPECT_EQ(Dlg::CreateSkinRegion(mask, 41, 30), QRegion(0, 0, 1, 1) + QRegion(40, 0, 1, 30));

    Open();
    // Bitmap 208 holds the outline art; it must be the window's size for the pixel-by-pixel
    // comparison below.
    const QImage outline = knbt::LoadSkinBitmap(208);
    ASSERT_EQ(outline.size(), QSize(669, 450));
    const QRegion region = window->mask();
    EXPECT_EQ(region, window->SkinRegion());
    int inside = 0;
    // Every third pixel each way gives 223×150 = 33450 samples, which equals 669*450/9; the
    // non-white count must lie between half of that and all of it.
    for (int y = 0; y < 450; y += 3)
        for (int x = 0; x < 669; x += 3) {
            // Only the low 24 bits are compared, so the image's alpha cannot change whether a
            // pixel counts as white.
            const bool white = (outline.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
            ASSERT_EQ(region.contains(QPoint(x, y)), !white) << x << "," << y;
            inside += white ? 0 : 1;
        }
    // The art has an outline: some of the window is cut away, most of it stays.
    EXPECT_GT(inside, 669 * 450 / 9 / 2);
    EXPECT_LT(inside, 669 * 450 / 9);
}

TEST_F(MainWindow, HidesToTheTrayAndComesBack)
{
    Open(true);
    ASSERT_TRUE(tray->added);
    EXPECT_EQ(tray->tip, QStringLiteral("Quelith DownLoader"));
    EXPECT_FALSE(tray->icon.isNull());
    EXPECT_EQ(tray->menu, window->TrayMenu());

    // Both 1013 and 1014 hide to the tray; show() first makes each round start from a visible
    // window.
    for (int id : {1013, 1014}) {
        window->show();
        qobject_cast<QAbstractButton*>(window->ControlById(id))->click();
        EXPECT_FALSE(window->isVisible()) << id;
        tray->DoubleClick();
        EXPECT_TRUE(window->isVisible()) << id;
    }
    // Closing hides as well instead of quitting, which is why exits is still 0 at the end.
    window->close();
    EXPECT_FALSE(window->isVisible());
    tray->DoubleClick();
    EXPECT_TRUE(window->isVisible());
    window->showMinimized();
    // The minimised window disappears from a later event, hence the wait; the tray icon stays
    // added.
    EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(tray->added);
    EXPECT_EQ(exits, 0);
}

TEST_F(MainWindow, WithoutATrayItMinimisesInsteadOfHiding)
{
    Open(false);
    EXPECT_FALSE(tray->added);
    qobject_cast<QAbstractButton*>(window->ControlById(1013))->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    // The window is restored before close, and is minimised again afterwards: without a tray,
    // close minimises too.
    window->RestoreWindow();
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
}

TEST_F(MainWindow, EnterAndEscDoNothing)
{
    Open();
    // Each key goes straight to the window; none may close it or emit exitRequested.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &press);
        EXPECT_TRUE(window->isVisible()) << key;
    }
    EXPECT_EQ(exits, 0);
}

TEST_F(MainWindow, TrayMenuCommands)
{
    Open();
    const QList<QAction*> actions = window->TrayMenu()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("设置"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("下载信息"));
    EXPECT_EQ(actions[2]->text(), QStringLiteral("反馈建议"));
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), QStringLiteral("退出"));

    // Settings and information open modally, with the window as parent, also while it is hidden.
    window->hide();
    QString opened;
    // Armed before trigger, because the settings dialog runs its own modal loop in which the timer
    // fires; trigger returns only once the callback has closed it.
    AnswerNextModal([&](QWidget* w) {
        // className carries the namespace, hence the qualified name compared below.
        opened = QString::fromLatin1(w->metaObject()->className());
        EXPECT_EQ(w->parentWidget(), window.get());
        w->close();
    });
    actions[0]->trigger();
    EXPECT_EQ(opened, QStringLiteral("morv::downloader::CmvSettings"));

    // Only the count and the first row are filled; the information dialog is expected to list
    // exactly count rows.
    info.count = 1;
    info.rows[0].url = QStringLiteral("http://127.0.0.1:1/a.zip");
    int rows = -1;
    AnswerNextModal([&](QWidget* w) {
        auto* dialog = qobject_cast<CmvInformation*>(w);
        ASSERT_NE(dialog, nullptr);
        rows = dialog->List()->rowCount();
        w->close();
    });
    actions[1]->trigger();
    EXPECT_EQ(rows, 1);

    // Feedback opens no dialog; the fake desktop records the feedback URL it is asked to open.
    actions[2]->trigger();
    ASSERT_EQ(desktop.urls.size(), 1u);
    EXPECT_EQ(desktop.urls[0], QUrl(QStringLiteral("http://127.0.0.1:1/indexPage.do")));

    EXPECT_EQ(exits, 0);
    actions[4]->trigger();
    EXPECT_EQ(exits, 1);
}

TEST_F(MainWindow, MenuAndWebsiteButtons)
{
    Open();
    // The cursor is placed first so the menu's position can be checked against it: 13 px to the
    // left and 14 px below.
    QCursor::setPos(300, 200);
    qobject_cast<QAbstractButton*>(window->ControlById(1023))->click();
    // The menu appears through later events, hence the wait before checking its position.
    ASSERT_TRUE(WaitUntil([&] { return window->TrayMenu()->isVisible(); }));
    EXPECT_EQ(window->TrayMenu()->pos(), QCursor::pos() + QPoint(-13, 14));
    window->TrayMenu()->hide();

    qobject_cast<QAbstractButton*>(window->ControlById(1024))->click();
    ASSERT_EQ(desktop.urls.size(), 1u);
    EXPECT_EQ(desktop.urls[0], QUrl(QStringLiteral("http://127.0.0.1:1/site")));
}

// A second start while a dialog is open brings that dialog in front, where the input goes: the
// window under it is blocked.
TEST_F(MainWindow, SecondStartBringsAnOpenDialogToTheFront)
{
    Open();
    // Runs once with the window shown and once hidden to the tray; ShowMessage opens the box in
    // both rounds.
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "window in the tray" : "window shown");
        if (hidden) window->HideWindow();
        QWidget* dialog = nullptr;
        bool otherActive = false;
        bool dialogActive = false;
        AnswerNextModal([&](QWidget* w) {
            dialog = w;
            // The user has gone on in another window when the second start comes.
            QWidget other;
            other.show();
            other.activateWindow();
            otherActive = WaitUntil([&] { return QApplication::activeWindow() == &other; });
            // Called from inside the box's modal loop, as a second start would arrive while the
            // box is open.
            window->BringToFront();
            dialogActive = WaitUntil([&] { return QApplication::activeWindow() == w; });
            w->close();
        });
        window->ShowMessage(QStringLiteral("x"), QStringLiteral("提示"));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(otherActive);
        EXPECT_TRUE(dialogActive);
        // Even in the hidden round the window is expected to be visible once the box has closed
        // and ShowMessage has returned.
        EXPECT_TRUE(window->isVisible());
    }
    // Without a dialog the window itself comes to the front.
    window->HideWindow();
    window->BringToFront();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == window.get(); }));
}

// The buttons of every message box read in the program's language, never in Qt's English.
TEST_F(MainWindow, MessageBoxesNameTheirButtonsInTheProgramsLanguage)
{
    Open();
    // These local subclasses only make the protected ShowIntegerMessage and ShowLaunchFailure
    // callable from the test.
    struct IntegerMessage : CmvSettings {
        using CmvSettings::CmvSettings;
        using CmvSettings::ShowIntegerMessage;
    } settingsDialog(settings, window.get());
    struct LaunchFailure : CDlgDownloadShow {
        using CDlgDownloadShow::CDlgDownloadShow;
        using CDlgDownloadShow::ShowLaunchFailure;
    };
    DownloadFileList files;
    LaunchFailure result(&files, desktop, [] {});

    const QStringList ok{QStringLiteral("确定")};
    const struct {
        const char* name;
        std::function<void()> show;
        QStringList buttons;
    } boxes[] = {
        {"message", [&] { window->ShowMessage(QStringLiteral("x"), QStringLiteral("提示")); }, ok},
        {"quit question", [&] { window->ConfirmQuitUnfinished(); }, {QStringLiteral("否"), QStringLiteral("是")}},
        {"settings", [&] { settingsDialog.ShowIntegerMessage(); }, ok},
        {"installer", [&] { result.ShowLaunchFailure(QStringLiteral("/g/setup.exe"), QStringLiteral("x")); }, ok},
        {"with cancel",
         [&] {
             ShowMessageBox(nullptr, QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("x"),
                            QMessageBox::Ok | QMessageBox::Cancel);
         },
         {QStringLiteral("取消"), QStringLiteral("确定")}},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.name);
        QStringList texts;
        AnswerNextModal([&](QWidget* w) {
            auto* messageBox = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(messageBox, nullptr);
            for (QAbstractButton* button : messageBox->buttons()) texts << button->text();
            // Sorted so the result does not depend on how the box lays out its buttons; each
            // expected list is already in that order.
            texts.sort();
            // Any button closes the box, which lets show() return.
            messageBox->buttons().first()->click();
        });
        box.show();
        // Compared as std::string so that gtest prints the button texts when they differ.
        EXPECT_EQ(texts.join(u' ').toStdString(), box.buttons.join(u' ').toStdString());
    }
}

TEST_F(MainWindow, QuestionsOfTheController)
{
    Open();
    // Yes must make ConfirmQuitUnfinished return true, No false.
    for (auto [button, expected] : {std::pair{QMessageBox::Yes, true}, {QMessageBox::No, false}}) {
        QString text, caption;
        // b = button copies the structured binding, because C++17 lambdas cannot capture
        // structured bindings.
        AnswerNextModal([&, b = button](QWidget* w) {
            text = test::MessageText(w);
            caption = w->windowTitle();
            test::ClickMessageButton(w, b);
        });
        EXPECT_EQ(window->ConfirmQuitUnfinished(), expected);
        EXPECT_EQ(text, QStringLiteral("下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?"));
        EXPECT_EQ(caption, QStringLiteral("提示"));
    }

    QString folder;
    AnswerNextModal([&](QWidget* w) {
        auto* check = qobject_cast<CDlgSavePathCheck*>(w);
        ASSERT_NE(check, nullptr);
        folder = check->FolderText();
        // Cancelling the check dialog makes ConfirmSavePath return false; accepting it below gives
        // true.
        check->CancelButton()->click();
    });
    EXPECT_FALSE(window->ConfirmSavePath(QStringLiteral("/srv/games")));
    EXPECT_EQ(folder, QStringLiteral("/srv/games"));
    AnswerNextModal([&](QWidget* w) { qobject_cast<QDialog*>(w)->accept(); });
    EXPECT_TRUE(window->ConfirmSavePath(QStringLiteral("/srv/games")));

    // The result dialog's Install reports the installer's start with the current downloader.
    DownloadFileList files;
    files.fileCount = 1;
    files.doneCount = 1;
    files.result[0] = kFileSucceeded;
    files.savedPath[0] = QStringLiteral("/srv/games/setup.exe");
    // The handle is only compared with what the report callback receives.
    auto handle = reinterpret_cast<KNBT_DOWNLOADER>(0x1234);
    AnswerNextModal([&](QWidget* w) {
        auto* result = qobject_cast<CDlgDownloadShow*>(w);
        ASSERT_NE(result, nullptr);
        // Unlike the settings and information dialogs, the result dialog has no parent widget.
        EXPECT_EQ(result->parentWidget(), nullptr);
        result->InstallButton()->click();
    });
    window->ShowResult(files, handle);
    // The install click opens the saved file through the fake desktop once and reports result 9
    // with the handle given to ShowResult.
    ASSERT_EQ(desktop.files.size(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, 9);
    EXPECT_EQ(reports[0].handle, handle);
}

TEST_F(MainWindow, QuittingHidesTheWindowAndRemovesTheTrayIcon)
{
    Open();
    // HideForQuit alone hides the window and removes the tray icon; no exit signal is involved.
    window->HideForQuit();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(tray->added);
}

} // namespace
} // namespace morv::downloader
