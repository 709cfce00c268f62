// Quitting through the menu with the download controller and an engine stand-in: the question
// while a file is unfinished, and the released downloader's resume file on disk before the
// program ends.
#include <QAction>
#include <QFile>
#include <QMenu>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Fakes.h"
#include "GuiTestSupport.h"
#include "app/core/DownloadController.h"
#include "app/gui/PRXNDownloadDlg.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morv::downloader {
namespace {

using test::AnswerNextModal;

// An engine whose downloaders are in the state the test sets; releasing one writes its
// resume file, as the engine does.
class FakeEngine : public DownloadEngine {
public:
    // One state is shared by every downloader; tests change it to choose between the asking and
    // the silent exit.
    KNBT_DOWNLOADER_STATE state = KNBT_STATE_DOWNLOADING;
    // Maps each handle to the resume path it was given, so Release knows which file to write.
    std::map<KNBT_DOWNLOADER, QString> resumeFiles;
    // Handles in the order they were released; tests compare it with the single handle started.
    std::vector<KNBT_DOWNLOADER> released;

    void SetDownloadResultCallback(KNBT_RESULT_CALLBACK) override {}
    bool Startup(const KNBT_STARTUP_PARAM&) override { return true; }
    bool AddHoleServer(const std::string&, std::int32_t) override { return true; }
    void SetUploadSpeedLimit(std::int32_t) override {}
    void SetDownloadSpeedLimit(std::int32_t) override {}
    KNBT_DOWNLOADER Initialize(const DownloaderParams& params) override
    {
        // Each call adds a map entry, so handles are distinct and non-null: the first is 0x100,
        // the second 0x101.
        auto handle = reinterpret_cast<KNBT_DOWNLOADER>(static_cast<std::uintptr_t>(0x100 + resumeFiles.size()));
        resumeFiles[handle] = QString::fromStdU16String(params.resumeFile);
        return handle;
    }
    void Release(KNBT_DOWNLOADER handle) override
    {
        released.push_back(handle);
        QFile file(resumeFiles[handle]);
        // A small fixed content is enough, because the test checks only that the file exists.
        if (file.open(QIODevice::WriteOnly)) file.write("d4:type16:knbt resume filee");
    }
    KNBT_DOWNLOADER_STATE GetState(KNBT_DOWNLOADER) override { return state; }
    // Half of a 1 MiB file is done, which matches the 50 percent progress.
    std::uint64_t GetTotalFileSize(KNBT_DOWNLOADER) override { return 1 << 20; }
    std::uint64_t GetDownloadedBytes(KNBT_DOWNLOADER) override { return 1 << 19; }
    float GetProgress(KNBT_DOWNLOADER) override { return 50.0f; }
    std::int32_t GetDownloadSpeed(KNBT_DOWNLOADER) override { return 1024; }
};

// Declines both the question and the power-off, so no test can shut the machine down.
class NoPowerOff : public PowerOff {
public:
    bool ConfirmPowerOff() override { return false; }
    bool PowerOffNow() override { return false; }
};

// Records how the program would end.
class Window : public VUviz_OrArivodirOdi {
public:
    using VUviz_OrArivodirOdi::VUviz_OrArivodirOdi;
    // Stays -1 until the window ends the program, so -1 means the exit was called off.
    int endCode = -1;
    void EndProgram(int exitCode) override
    {
        endCode = exitCode;
        // Still runs the base behaviour, so the window hides and the tray icon is removed as in
        // the real program.
        VUviz_OrArivodirOdi::EndProgram(exitCode);
    }
};

struct Reported {
    int result;
    KNBT_DOWNLOADER handle;
};

class ExitPath : public ::testing::Test {
protected:
    // The settings store lives in the temporary folder, and the tray reports itself available. The
    // window is built before the controller, which takes a reference to it.
    ExitPath() : store(dir / "settings"), tray(true)
    {
        WindowServices ws;
        ws.tray = &tray;
        ws.desktop = &desktop;
        ws.settings = &settings;
        window = std::make_unique<Window>(ws);
        ControllerServices cs;
        cs.engine = &engine;
        cs.store = &store;
        cs.powerOff = &powerOff;
        cs.fetch = [](const std::string&, const std::string&, std::uint64_t) { return 1u; };
        // Collects each result report so tests can check its code and handle.
        cs.report = [this](int result, KNBT_DOWNLOADER h) { reports.push_back({result, h}); };
        // Reports the largest possible free space, so a space check never stops the exit.
        cs.freeSpace = [](const QString&) { return ~std::uint64_t(0); };
        // The resume wait is five seconds scaled by the test timing factor.
        cs.resumeWait =
            std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(std::chrono::seconds(5)));
        controller = std::make_unique<DownloadController>(context, *window, cs);
        // Quitting from the window goes through the controller's cancel path, which asks the
        // question and releases the downloader.
        QObject::connect(window.get(), &VUviz_OrArivodirOdi::exitRequested, controller.get(),
                         [this] { controller->OnCancel(); });
        window->show();
    }

    // A downloader in progress, as the torrent thread leaves it.
    KNBT_DOWNLOADER StartDownloader()
    {
        resumeFile = QString::fromStdString(dir / "Game1.mvbt");
        // A new run is opened and the downloader is created through the handoff, so it becomes the
        // handoff's current downloader.
        const std::uint64_t run = context.handoff->NewRun();
        KNBT_DOWNLOADER created = nullptr;
        DownloaderParams params;
        params.resumeFile = resumeFile.toStdU16String();
        EXPECT_TRUE(context.handoff->CreateUnlessStopped(
            run, [&] { return engine.Initialize(params); }, resumeFile, &created));
        return created;
    }

    // The last action of the tray menu is triggered.
    void Exit() { window->TrayMenu()->actions().last()->trigger(); }

    knbt::test::TempDir dir;
    platform::SettingsStore store;
    test::FakeTray tray;
    test::FakeDesktop desktop;
    test::StubSettings settings;
    FakeEngine engine;
    NoPowerOff powerOff;
    AppContext context;
    std::vector<Reported> reports;
    std::unique_ptr<Window> window;
    std::unique_ptr<DownloadController> controller;
    QString resumeFile;
};

// Answering No keeps everything as it was: the window is shown, the tray icon stays, nothing is
// released or reported, and the handoff still holds the downloader. Answering Yes releases it
// once, reports it, leaves its resume file and ends with code 0.
TEST_F(ExitPath, AnUnfinishedFileAsksFirstAndLeavesItsResumeFile)
{
    const KNBT_DOWNLOADER handle = StartDownloader();
    ASSERT_NE(handle, nullptr);

    QString asked;
    AnswerNextModal([&](QWidget* w) {
        asked = test::MessageText(w);
        test::ClickMessageButton(w, QMessageBox::No);
    });
    Exit();
    EXPECT_EQ(asked, QStringLiteral("下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(tray.added);
    EXPECT_TRUE(engine.released.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(window->endCode, -1);
    // The handoff still holds the same downloader after the question is declined.
    EXPECT_EQ(context.handoff->Current(), handle);

    AnswerNextModal([&](QWidget* w) { test::ClickMessageButton(w, QMessageBox::Yes); });
    Exit();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(tray.added);
    EXPECT_EQ(engine.released, std::vector<KNBT_DOWNLOADER>{handle});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, 2);
    EXPECT_EQ(reports[0].handle, handle);
    EXPECT_TRUE(QFile::exists(resumeFile));
    EXPECT_EQ(window->endCode, 0);
}

// No modal answer is set up in this test, so ending with code 0 shows that no question was shown.
TEST_F(ExitPath, ACompleteFileOrNoDownloaderEndsWithoutAQuestion)
{
    // Nothing started: no question, no report.
    Exit();
    EXPECT_EQ(window->endCode, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(tray.added);

    // The first exit ended the program and hid the window, so the code is reset and the window
    // shown again before the second round.
    window->endCode = -1;
    window->show();
    engine.state = KNBT_STATE_SEEDING;
    const KNBT_DOWNLOADER handle = StartDownloader();
    Exit();
    EXPECT_EQ(window->endCode, 0);
    ASSERT_EQ(reports.size(), 1u);
    // The seeding case reports 4, where the unfinished case reported 2.
    EXPECT_EQ(reports[0].result, 4);
    EXPECT_EQ(engine.released, std::vector<KNBT_DOWNLOADER>{handle});
}

} // namespace
} // namespace morv::downloader
