/*
 * Tests DownloadController from start to finish against a fake engine, a recording view and a
 * fetch that copies files from a local server folder. Most tests first run the hand-over: the
 * controller fetches Info.ini, reads the file list, applies stored limits and emits
 * startDownloadFinished, which HandOver waits for while pumping the Qt event loop. A press on
 * start then runs torrent threads that take the files in turn. Each thread fetches a zip, unpacks
 * its torrent into the work folder and adds a downloader, and the test moves progress along by
 * setting the fake engine's state and calling PollProgress itself. TearDown wakes any waiting
 * torrent thread and waits for all workers before the controller is destroyed.
 */
#include "app/core/DownloadController.h"

#include "app/core/ServerConfig.h"
#include "app/core/Startup.h"
#include "app/core/TorrentArchive.h"
#include "AppCoreFakes.h"
#include "support/Wait.h"
#include "ZipMaker.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace morv::downloader;
using knbt::test::FakeEngine;
using namespace std::chrono_literals;

namespace {

// 9.5 x 2^30 bytes, which the size estimate and the free-space message show as 9.50 GB.
constexpr std::uint64_t kPackageSize = 10200547328ull; // 9.50 GB

// Each line is a key, then '=', then values each ending in ';'. CurUrl and TorrentUrl give one
// entry per file, in file order.
const char* kThreeFiles = "FileCount=3;\r\nDownLoaderVersion=1.0.0.34308;\r\nDownLoaderUrl=http://server/new.exe;\r\n"
                          "CurUrl=http://server/f1;http://server/f2;http://server/f3;\r\n"
                          "TorrentUrl=http://server/Game1.zip;http://server/Game2.zip;http://server/Game3.zip;\r\n";

class ControllerTest : public ::testing::Test {
protected:
    // Runs once for the suite. argc and argv are static because QCoreApplication keeps references
    // to them for as long as it lives.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        // Only one QCoreApplication may exist per process, so an existing one is reused.
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        std::filesystem::create_directories(server);
        QString error;
        context.workFolder = QString::fromStdString(dir / "work");
        // The work folder must exist before the controller is built, since the configuration copy,
        // the torrents and the resume files are written there.
        ASSERT_TRUE(PreparePrivateFolder(context.workFolder, &error));
        context.downPath = QString::fromStdString(dir / "save");
        context.defaults.productRegistryKey = "Software\\Morvane\\Test";
        context.defaults.configUrl = "http://server/Info.ini";
        context.defaults.installPacketSize = kPackageSize;
        context.settingKey = context.defaults.productRegistryKey + "\\Setting";
        store = std::make_unique<morv::platform::SettingsStore>(dir / "settings");
        // The engine writes the resume file when an unfinished download is released.
        engine.writeResumeOnRelease = [](FakeEngine::Downloader& d) {
            // Seeding files leave no resume file, so a test can tell a finished release from an
            // unfinished one by whether the .mvbt file is there.
            if (d.state != KNBT_STATE_SEEDING)
                knbt::test::WriteFile(std::string(d.params.resumeFile.begin(), d.params.resumeFile.end()),
                                      "d4:knbt1:xe");
        };
        MakeController();
    }

    void TearDown() override
    {
        context.handoff->NewRun(); // a torrent thread waiting for the next file ends
        // Waiting for the workers before reset keeps a torrent thread from touching the controller
        // or fixture members after they are gone.
        ASSERT_TRUE(
            controller->WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(10s))));
        controller.reset();
    }

    void MakeController()
    {
        ControllerServices services;
        services.engine = &engine;
        services.store = store.get();
        services.powerOff = &powerOff;
        // fetchGate, when set, runs on the fetching thread before each fetch, so a test can hold a
        // worker inside a download.
        services.fetch = [this](const std::string& url, const std::string& path, std::uint64_t maxBytes) {
            if (fetchGate) fetchGate();
            return fetch(url, path, maxBytes);
        };
        // Reports can come from worker threads, so the list is guarded by reportMutex.
        services.report = [this](int result, KNBT_DOWNLOADER handle) {
            std::lock_guard<std::mutex> lock(reportMutex);
            reports.emplace_back(result, handle);
        };
        // The free-space hook ignores the folder and returns freeBytes, which tests lower to
        // trigger the space check.
        services.freeSpace = [this](const QString&) { return freeBytes.load(); };
        services.settleDelayMs = 10;
        // resumeWait is scaled like the other test timeouts.
        services.resumeWait = std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(5s));
        controller = std::make_unique<DownloadController>(context, view, services);
    }

    void AddArchive(const std::string& stem)
    {
        // Each archive holds one torrent entry named after it, so Game1.zip unpacks to
        // Game1.torrent.
        knbt::test::MakeZip(server + "/" + stem + ".zip", {{stem + ".torrent", "d4:info" + stem + "e"}});
    }

    // Pumps the event loop until `condition` holds.
    template <typename Condition> bool Until(Condition condition, std::chrono::seconds timeout = 10s)
    {
        return knbt::test::WaitUntil(
            [&] {
                // Events are processed on every check so that queued signals from worker threads
                // reach the controller and the view.
                QCoreApplication::processEvents();
                return condition();
            },
            timeout, 5ms);
    }

    // The engine's start, then the hand-over, as the program runs them.
    bool HandOver(const char* config, bool startEngine = true)
    {
        if (startEngine) controller->OnEngineStarted();
        knbt::test::WriteFile(server + "/Info.ini", config);
        bool finished = false;
        bool ok = false;
        // The connection is single-shot, so it records only this hand-over's result.
        QObject::connect(
            controller.get(), &DownloadController::startDownloadFinished, controller.get(),
            [&](bool result) {
                finished = true;
                ok = result;
            },
            Qt::SingleShotConnection);
        // The configuration is fetched off the main thread and the result comes back as a signal,
        // hence the wait below.
        controller->ShowSizeEstimateAndStart();
        EXPECT_TRUE(Until([&] { return finished; }));
        return ok;
    }

    // Starts the sequence and waits until the poll follows the n-th downloader.
    void StartAndWaitFor(std::size_t n)
    {
        controller->OnBnClickedStart();
        WaitForDownloader(n);
    }
    void WaitForDownloader(std::size_t n)
    {
        ASSERT_TRUE(Until([&] {
            // Downloader n has handle n-1, counted from 0 across the whole test, so a run that
            // skips a file still waits for the right downloader.
            return engine.Count() >= n && context.appState == kAppRunning &&
                   context.handoff->Current() == FakeEngine::HandleOf(n - 1);
        })) << "downloader "
            << n;
    }

    // Completes the file of downloader n: the tick that sees it seeding, and the tick after.
    void Complete(std::size_t n)
    {
        // The first poll sees seeding and shows the finished text. The second moves the sequence
        // on to the next file or to the result.
        engine.SetState(n, KNBT_STATE_SEEDING);
        controller->PollProgress();
        EXPECT_EQ(view.Status().toStdString(), "完成...");
        controller->PollProgress();
    }

    std::vector<int> ReportResults()
    {
        // Copies only the result codes, under the lock, because workers may still be appending.
        std::lock_guard<std::mutex> lock(reportMutex);
        std::vector<int> results;
        for (const auto& r : reports) results.push_back(r.first);
        return results;
    }

    knbt::test::TempDir dir;
    std::string server = dir / "server";
    AppContext context;
    knbt::test::RecordingView view;
    FakeEngine engine;
    knbt::test::CountingPowerOff powerOff;
    std::unique_ptr<morv::platform::SettingsStore> store;
    knbt::test::FolderFetch fetch{server};
    std::function<void()> fetchGate;
    std::mutex reportMutex;
    std::vector<std::pair<int, KNBT_DOWNLOADER>> reports;
    std::atomic<std::uint64_t> freeBytes{UINT64_MAX};
    std::unique_ptr<DownloadController> controller;
};

} // namespace

TEST_F(ControllerTest, HandOverReadsTheListAppliesStoredLimitsAndEnablesStart)
{
    const morv::platform::RegKey key = morv::platform::RegKey::Create(*store, context.settingKey);
    const std::uint8_t on = 1;
    key.SetDword("UploadLimit", 3000000); // more than the engine's range in bytes
    key.SetBinary("IsUploadLimit", &on, 1);
    key.SetDword("DownLoadLimit", 100);
    key.SetBinary("IsDownLoadLimit", &on, 1);
    // The current version is stored so that the version check does not reset the stored limits.
    morv::platform::RegKey::Create(*store, context.defaults.productRegistryKey).SetString("Version", u"1.0.0.34308");

    ASSERT_TRUE(HandOver(kThreeFiles));
    // The first status text is the size estimate built from installPacketSize.
    EXPECT_EQ(view.statusTexts.front().toStdString(),
              "预计下载包大小为9.50 GB，请选择足够的磁盘空间！下载时长视您的带宽而定！");
    EXPECT_TRUE(view.startEnabled);
    EXPECT_TRUE(view.browseEnabled);
    EXPECT_EQ(context.fileList.fileCount, 3u);
    EXPECT_EQ(context.fileList.TorrentUrl[2].toStdString(), "http://server/Game3.zip");
    // 3000000 KB x 1024 exceeds INT32_MAX, so the upload limit is clamped, while 100 KB becomes
    // 100 x 1024 bytes.
    EXPECT_EQ(engine.uploadLimits, std::vector<std::int32_t>{INT32_MAX});
    EXPECT_EQ(engine.downloadLimits, std::vector<std::int32_t>{100 * 1024});
    // The configuration's local copy is in the private work folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "work/Info.ini"));
}

TEST_F(ControllerTest, StartWaitsForTheEngineAndStoredLimitsReachItOnlyOnceItHasStarted)
{
    const morv::platform::RegKey key = morv::platform::RegKey::Create(*store, context.settingKey);
    const std::uint8_t on = 1;
    key.SetDword("UploadLimit", 50);
    key.SetBinary("IsUploadLimit", &on, 1);
    key.SetDword("DownLoadLimit", 100);
    key.SetBinary("IsDownLoadLimit", &on, 1);
    morv::platform::RegKey::Create(*store, context.defaults.productRegistryKey).SetString("Version", u"1.0.0.34308");
    AddArchive("Game1");

    // The hand-over runs without the engine started: the list is read and browse is enabled, but
    // start stays off.
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n", false));
    EXPECT_TRUE(view.browseEnabled);
    EXPECT_FALSE(view.startEnabled);
    EXPECT_TRUE(engine.uploadLimits.empty());
    EXPECT_TRUE(engine.downloadLimits.empty());
    // Neither a press that arrives now nor a chosen folder starts anything.
    controller->OnBnClickedStart();
    view.chosenFolder = QString::fromStdString(dir / "elsewhere");
    controller->OnBnClickedBrowse();
    EXPECT_FALSE(view.startEnabled);
    EXPECT_EQ(view.savePathQuestions, 0);

    // Starting the engine enables start and sends each stored limit exactly once.
    controller->OnEngineStarted();
    EXPECT_TRUE(view.startEnabled);
    EXPECT_EQ(engine.uploadLimits, std::vector<std::int32_t>{50 * 1024});
    EXPECT_EQ(engine.downloadLimits, std::vector<std::int32_t>{100 * 1024});
    StartAndWaitFor(1);
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3}));
}

TEST_F(ControllerTest, AfterAFailedUpdateStartAndBrowseWaitForTheConfigurationAndOneRunAtATime)
{
    AddArchive("Game1");
    knbt::test::WriteFile(server + "/Info.ini", "N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n");
    // With updateFailed, the start case fetches the configuration itself, and the gate holds that
    // fetch until configServed is set.
    context.startCase.updateFailed = true;
    view.startEnabled = true; // as the window comes up
    view.browseEnabled = true;
    std::atomic<bool> configServed{false};
    fetchGate = [&] { knbt::test::WaitUntil([&] { return configServed.load(); }, 10s); };
    controller->OnEngineStarted();
    controller->BeginStartCase();
    // The estimate shows at once, and both buttons stay off while the configuration is still being
    // read.
    EXPECT_EQ(view.Status().toStdString(), "预计下载包大小为9.50 GB，请选择足够的磁盘空间！下载时长视您的带宽而定！");
    EXPECT_FALSE(view.startEnabled);
    EXPECT_FALSE(view.browseEnabled);
    controller->OnBnClickedStart(); // a press before the configuration is read starts nothing
    EXPECT_EQ(view.savePathQuestions, 0);

    configServed = true;
    ASSERT_TRUE(Until([&] { return view.startEnabled; }));
    EXPECT_TRUE(view.browseEnabled);
    // A second press while the first run's save-folder question is open starts no second run.
    view.whileSavePathQuestion = [&] {
        if (view.savePathQuestions == 1) controller->OnBnClickedStart();
    };
    StartAndWaitFor(1);
    EXPECT_EQ(view.savePathQuestions, 1);
    EXPECT_FALSE(view.startEnabled);
    EXPECT_FALSE(view.browseEnabled);
    // Only the first run's workers exist, so exactly one downloader is created.
    EXPECT_TRUE(
        controller->WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(10s))));
    EXPECT_EQ(engine.Count(), 1u);
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3}));
}

TEST_F(ControllerTest, FailedConfigurationDownloadReportsAndEndsTheProgram)
{
    bool finished = false;
    QObject::connect(
        controller.get(), &DownloadController::startDownloadFinished, controller.get(),
        [&](bool ok) { finished = !ok; }, Qt::SingleShotConnection);
    controller->ShowSizeEstimateAndStart(); // no Info.ini on the server
    ASSERT_TRUE(Until([&] { return finished; }));
    EXPECT_EQ(ReportResults(), std::vector<int>{6});
    ASSERT_EQ(view.messages.size(), 1);
    EXPECT_EQ(view.messages[0].toStdString(), "warning:  从服务器获取下载信息失败，程序退出！");
    // The program is told to end with code 0, and start stays disabled.
    EXPECT_EQ(view.endCode, 0);
    EXPECT_FALSE(view.startEnabled);
}

TEST_F(ControllerTest, ThreeFilesAreTakenOneAfterAnotherAndEndWithTheResult)
{
    AddArchive("Game1");
    AddArchive("Game2");
    AddArchive("Game3");
    ASSERT_TRUE(HandOver(kThreeFiles));
    StartAndWaitFor(1);
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3}));
    // Copies the first downloader's record so its parameters can be checked while the engine moves
    // on.
    const FakeEngine::Downloader first = engine.Nth(0);
    EXPECT_EQ(QString::fromStdU16String(first.params.torrentFile), context.workFolder + "/Game1.torrent");
    EXPECT_EQ(QString::fromStdU16String(first.params.resumeFile), context.workFolder + "/Game1.mvbt");
    EXPECT_EQ(QString::fromStdU16String(first.params.saveFolder), context.downPath);
    EXPECT_TRUE(first.params.customProtocol);
    EXPECT_TRUE(first.params.compression);
    EXPECT_EQ(first.params.storageMode, 1);
    // Each file's saved path is the save folder plus the archive's stem.
    EXPECT_EQ(context.fileList.savedPath[0], context.downPath + "/Game1");
    EXPECT_EQ(context.infoTable.count, 3);
    // Rows for files that have not started show the text NULL.
    EXPECT_EQ(context.infoTable.rows[2].status.toStdString(), "NULL");

    // Progress 100, with 5 MiB verified of a 5 MiB total and no speed, so the row's total shows as
    // 5.00 MB.
    engine.SetFigures(0, 100, 5 << 20, 5 << 20, 0);
    Complete(0);
    // After the second poll in Complete the status text is cleared.
    EXPECT_EQ(view.Status().toStdString(), "");
    EXPECT_EQ(view.progress, 100);
    EXPECT_EQ(context.fileList.result[0], kFileSucceeded);
    EXPECT_EQ(context.infoTable.rows[0].status.toStdString(), "Finished");
    EXPECT_EQ(context.infoTable.rows[0].total.toStdString(), "5.00 MB");
    WaitForDownloader(2);
    EXPECT_FALSE(engine.Nth(0).released); // finished files stay in the engine, seeding
    Complete(1);
    WaitForDownloader(3);
    // The result is shown only after the last file, and only once.
    EXPECT_EQ(view.results, 0);
    Complete(2);
    EXPECT_EQ(view.results, 1);
    EXPECT_EQ(view.resultFiles.doneCount, 3u);
    EXPECT_EQ(view.resultFiles.savedPath[2], context.downPath + "/Game3");
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3, 3, 3}));
    // Three downloaders in all, one per file, and none added after the result.
    EXPECT_EQ(engine.Count(), 3u);
}

TEST_F(ControllerTest, EveryEngineStateHasItsStatusText)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver("FileCount=1;\nCurUrl=http://server/f1;\nTorrentUrl=http://server/Game1.zip;\n"));
    StartAndWaitFor(1);
    struct Case {
        KNBT_DOWNLOADER_STATE state;
        float progress;
        std::uint64_t done;
        std::uint64_t total;
        std::int32_t speed;
        const char* text;
        int bar; // -1: not moved
    };
    const Case cases[] = {
        {KNBT_STATE_QUEUED, 0, 0, 0, 0, "已填加", -1},
        {KNBT_STATE_DOWNLOADING_METADATA, 0, 0, 0, 0, "请求下载种子", -1},
        {KNBT_STATE_CHECKING, 12.344f, 0, 0, 0, "文件校验...进度 12.34%...", 12},
        {KNBT_STATE_DOWNLOADING, 4.88f, 500ull << 20, 10ull << 30, 3 << 19,
         "速度：1.50 MB/s,  大小：500.00 MB/10.00 GB,  百分比：4.9%,  剩余时间：01:48:13", 4},
        {KNBT_STATE_DOWNLOADING, 0.1f, 1000, 10ull << 30, 0,
         "速度：0 Byte/s,  大小：0.00 MB/10.00 GB,  百分比：0.1%,  剩余时间：00:00:00", 0},
        // more verified than the total: no wrapped time left
        {KNBT_STATE_DOWNLOADING, 100.0f, 11ull << 30, 10ull << 30, 100,
         "速度：100 Byte/s,  大小：11.00 GB/10.00 GB,  百分比：100.0%,  剩余时间：00:00:00", 100},
        {KNBT_STATE_PAUSED, 0, 0, 0, 0, "暂停", -1},
        {KNBT_STATE_ALLOCATING, 0, 0, 0, 0, "空间计算", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // Setting the bar to -1 first shows whether this state moved it.
        view.progress = -1;
        engine.SetState(0, k.state);
        engine.SetFigures(0, k.progress, k.done, k.total, k.speed);
        controller->PollProgress();
        EXPECT_EQ(view.Status().toStdString(), k.text);
        EXPECT_EQ(view.progress, k.bar);
        if (k.bar >= 0) {
            EXPECT_EQ(view.progressText.toStdString(), std::to_string(k.bar) + "%");
        }
    }
}

TEST_F(ControllerTest, EngineErrorEndsTheSequence)
{
    AddArchive("Game1");
    AddArchive("Game2");
    AddArchive("Game3");
    ASSERT_TRUE(HandOver(kThreeFiles));
    StartAndWaitFor(1);
    // An error state shows the failure text on the first poll and ends the run on the second.
    engine.SetState(0, KNBT_STATE_ERROR);
    controller->PollProgress();
    EXPECT_EQ(view.Status().toStdString(), "失败...");
    controller->PollProgress();
    EXPECT_EQ(context.appState, kAppIdle);
    EXPECT_EQ(context.fileList.result[0], kFileFailed);
    // Files after the failed one stay marked as not started.
    EXPECT_EQ(context.fileList.result[1], kFileNotStarted);
    EXPECT_TRUE(engine.Nth(0).released);
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3, 2}));
    EXPECT_TRUE(
        controller->WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(10s))));
    // No downloader is created for the remaining files.
    EXPECT_EQ(engine.Count(), 1u);
    EXPECT_EQ(view.results, 0);
}

TEST_F(ControllerTest, TooLittleSpaceStopsAndARunInAnotherFolderSkipsCompleteFiles)
{
    AddArchive("Game1");
    AddArchive("Game2");
    ASSERT_TRUE(HandOver("N=2;\nCurUrl=a;b;\nTorrentUrl=http://server/Game1.zip;http://server/Game2.zip;\n"));
    StartAndWaitFor(1);
    Complete(0);
    WaitForDownloader(2);

    // 5 GiB free is less than the 9.5 GiB package, so the check fails when the second file starts
    // downloading.
    freeBytes = 5ull << 30;
    engine.SetState(1, KNBT_STATE_DOWNLOADING);
    controller->PollProgress();
    EXPECT_EQ(view.Status().toStdString(), "空间不足, 请选择大于 9.50 GB 空间");
    // The failing file is released and its resume file deleted. Start stays off until another
    // folder is chosen, and no downloader is current.
    EXPECT_TRUE(engine.Nth(1).released);
    EXPECT_FALSE(QFile::exists(context.workFolder + "/Game2.mvbt")); // written on release, deleted
    EXPECT_FALSE(view.startEnabled);
    EXPECT_TRUE(view.browseEnabled);
    EXPECT_EQ(context.appState, kAppIdle);
    EXPECT_EQ(context.handoff->Current(), nullptr);

    // The trailing space of the chosen folder is trimmed, and choosing a folder enables start
    // again.
    view.chosenFolder = QString::fromStdString(dir / "elsewhere ");
    controller->OnBnClickedBrowse();
    EXPECT_EQ(context.downPath.toStdString(), dir / "elsewhere");
    EXPECT_TRUE(view.startEnabled);
    freeBytes = UINT64_MAX;
    // Downloader 3 belongs to the second file: the complete first file is skipped, so only one
    // downloader is added.
    StartAndWaitFor(3);
    // The complete first file is not fetched or added again (the engine would refuse it).
    EXPECT_EQ(QString::fromStdU16String(engine.Nth(2).params.torrentFile), context.workFolder + "/Game2.torrent");
    EXPECT_EQ(QString::fromStdU16String(engine.Nth(2).params.saveFolder), context.downPath);
    Complete(2);
    EXPECT_EQ(view.results, 1);
    // Both files count as done, the first from the earlier run.
    EXPECT_EQ(view.resultFiles.doneCount, 2u);
}

TEST_F(ControllerTest, FreshFileSeenCheckingStillGetsTheFreeSpaceCheck)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    StartAndWaitFor(1);
    // With no free space and the file first seen checking, the space check must still happen once
    // the file downloads.
    freeBytes = 0;
    engine.SetState(0, KNBT_STATE_CHECKING); // nothing of the file is there
    controller->PollProgress();
    engine.SetState(0, KNBT_STATE_DOWNLOADING);
    controller->PollProgress();
    EXPECT_TRUE(engine.Nth(0).released);
    EXPECT_EQ(view.Status().toStdString(), "空间不足, 请选择大于 9.50 GB 空间");
}

TEST_F(ControllerTest, FileWhoseCheckFoundDataGetsNoFreeSpaceCheck)
{
    // Verified bytes at the first downloading tick are the same figure whether the engine's
    // check found them on disk or the first pieces arrived before the tick; only what was on
    // disk before the downloader was created tells the two apart.
    struct Case {
        const char* what;
        bool dataOnDisk;
        bool checked;
    };
    const Case cases[] = {
        {"the file's data was in the save folder", true, false},
        {"a fresh file whose first pieces came before the first tick", false, true},
    };
    AddArchive("Game1");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        controller.reset();
        // Each case starts from a fresh controller and file list but keeps the same engine and
        // store, so downloader numbers go on counting.
        context.fileList = {};
        context.appState = kAppPreparing;
        MakeController();
        // The save folder is emptied, so only the case's own data file decides the outcome.
        std::filesystem::remove_all(dir / "save");
        if (k.dataOnDisk) knbt::test::WriteFile(dir / "save/Game1", "the first pieces of Game1");
        freeBytes = UINT64_MAX;
        ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
        // The fake engine keeps the downloaders of earlier cases, so this run's downloader is the
        // next one.
        const std::size_t n = engine.Count() + 1;
        StartAndWaitFor(n);
        freeBytes = 0;
        // Both cases show 4 MiB of 10 MiB already verified at the first downloading tick.
        engine.SetFigures(n - 1, 40, 4 << 20, 10 << 20, 0);
        engine.SetState(n - 1, KNBT_STATE_DOWNLOADING);
        controller->PollProgress();
        EXPECT_EQ(engine.Nth(n - 1).released, k.checked);
        EXPECT_EQ(view.Status().startsWith(QString::fromUtf8("空间不足")), k.checked) << view.Status().toStdString();
    }
}

TEST_F(ControllerTest, FileThatResumesGetsNoFreeSpaceCheck)
{
    AddArchive("Game1");
    // A resume file in the work folder, named after the archive, marks the file as resuming.
    knbt::test::WriteFile(dir / "work/Game1.mvbt", "d4:knbt1:xe");
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    StartAndWaitFor(1);
    freeBytes = 0;
    engine.SetState(0, KNBT_STATE_DOWNLOADING);
    controller->PollProgress();
    EXPECT_FALSE(engine.Nth(0).released);
    // The status begins with the speed text, so the download went on.
    EXPECT_EQ(view.Status().toStdString().rfind("速度：", 0), 0u);
}

TEST_F(ControllerTest, FileWithoutArchiveFailsVisiblyAndEndsTheSequence)
{
    AddArchive("Game1"); // Game2.zip is missing on the server
    ASSERT_TRUE(HandOver("N=2;\nCurUrl=a;b;\nTorrentUrl=http://server/Game1.zip;http://server/Game2.zip;\n"));
    StartAndWaitFor(1);
    Complete(0);
    // The second file fails on its worker thread, so the test waits for it.
    ASSERT_TRUE(Until([&] { return context.fileList.result[1] == kFileFailed; }));
    EXPECT_EQ(view.Status().toStdString(), "失败...");
    EXPECT_EQ(context.appState, kAppIdle);
    // Only the first file counts as done, and no second downloader exists.
    EXPECT_EQ(context.fileList.doneCount, 1u);
    EXPECT_EQ(engine.Count(), 1u);
    EXPECT_EQ(view.results, 0);
}

TEST_F(ControllerTest, BadArchivesAndRefusedTorrentsFailVisibly)
{
    struct Case {
        const char* what;
        const char* config;
        bool refuse;
    };
    // The first three cases fail before any torrent is added. The last fetches a valid archive,
    // but the fake engine refuses it.
    const Case cases[] = {
        {"no slash", "N=1;\nCurUrl=a;\nTorrentUrl=Game1.zip;\n", false},
        {"no torrent address", "N=1;\nCurUrl=a;\nTorrentUrl=;\n", false},
        {"not a zip name", "N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.exe;\n", false},
        {"engine refuses", "N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n", true},
    };
    AddArchive("Game1");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        controller.reset();
        context.fileList = {};
        context.appState = kAppPreparing;
        // The refusal flag is set before the controller is built, so this case's run sees it.
        engine.refuse = k.refuse;
        MakeController();
        ASSERT_TRUE(HandOver(k.config));
        controller->OnBnClickedStart();
        ASSERT_TRUE(Until([&] { return context.fileList.result[0] == kFileFailed; }));
        EXPECT_EQ(view.Status().toStdString(), "失败...");
        // Workers must end soon after the failure.
        EXPECT_TRUE(controller->WaitForWorkers(1000ms));
    }
}

// Each download is capped by what its kind of file may hold.
TEST_F(ControllerTest, DownloadsAreCappedByKind)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    StartAndWaitFor(1);
    // FolderFetch records the byte cap each URL was fetched with.
    EXPECT_EQ(fetch.CapOf("http://server/Info.ini"), kConfigDownloadMaxBytes);
    EXPECT_EQ(fetch.CapOf("http://server/Game1.zip"), kArchiveMaxBytes);
}

// An archive that is refused, also one whose torrent was unpacked before a later entry was
// refused, leaves neither itself nor the torrent in the work folder.
TEST_F(ControllerTest, RefusedArchiveLeavesNothingBehind)
{
    // The second entry's name climbs out of the target folder with '..', so the archive is refused
    // after its torrent has already been unpacked.
    knbt::test::MakeZip(server + "/Game1.zip", {{"Game1.torrent", "d4:infoe"}, {"../evil", "x"}});
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    controller->OnBnClickedStart();
    ASSERT_TRUE(Until([&] { return context.fileList.result[0] == kFileFailed; }));
    EXPECT_TRUE(controller->WaitForWorkers(1000ms));
    EXPECT_EQ(engine.Count(), 0u);
    // Only the configuration copy remains: neither the zip nor the unpacked torrent is left.
    EXPECT_EQ(knbt::test::ListFolder(dir / "work"), std::vector<std::string>{"Info.ini"});
}

TEST_F(ControllerTest, QuitAsksWhileAFileDownloadsAndLeavesItsResumeFile)
{
    AddArchive("Game1");
    AddArchive("Game2");
    ASSERT_TRUE(HandOver("N=2;\nCurUrl=a;b;\nTorrentUrl=http://server/Game1.zip;http://server/Game2.zip;\n"));
    StartAndWaitFor(1);
    engine.SetState(0, KNBT_STATE_DOWNLOADING);
    // Declining the quit question leaves everything running and makes OnCancel return false.
    view.confirmQuit = false;
    EXPECT_FALSE(controller->OnCancel());
    EXPECT_FALSE(engine.Nth(0).released);
    EXPECT_EQ(view.endCode, -1);

    view.confirmQuit = true;
    EXPECT_TRUE(controller->OnCancel());
    // Two questions in all: the declined one and this one.
    EXPECT_EQ(view.quitQuestions, 2);
    EXPECT_TRUE(view.hidden);
    EXPECT_TRUE(engine.Nth(0).released);
    // The release during a download made the fake write the resume file, and quitting keeps it.
    EXPECT_TRUE(QFile::exists(context.workFolder + "/Game1.mvbt"));
    EXPECT_EQ(ReportResults().back(), 2);
    EXPECT_EQ(view.endCode, 0);
    // The torrent thread that waited for the next file has ended without creating it.
    EXPECT_TRUE(
        controller->WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(10s))));
    EXPECT_EQ(engine.Count(), 1u);
}

TEST_F(ControllerTest, QuitWhileAnArchiveDownloadsCreatesNoDownloaderAfterwards)
{
    AddArchive("Game1");
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    // The gate parks the torrent thread inside the archive fetch, signals that it got there, and
    // waits for go.
    fetchGate = [&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    controller->OnBnClickedStart();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, knbt::test::Scaled(10s), [&] { return inside; }));
    }
    EXPECT_TRUE(controller->OnCancel()); // no downloader yet: no question
    EXPECT_EQ(view.quitQuestions, 0);
    {
        // The fetch finishes only after the cancel, and the thread must then end without adding a
        // downloader.
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(
        controller->WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(10s))));
    EXPECT_EQ(engine.Count(), 0u);
}

TEST_F(ControllerTest, PowerOffInsteadOfTheResultWhenChosenForThisRun)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    // Auto shutdown is turned on for this run before it starts.
    EXPECT_TRUE(controller->SetAutoShutdown(true));
    StartAndWaitFor(1);
    Complete(0);
    // With power-off chosen, the finished file is released instead of seeding.
    EXPECT_TRUE(engine.Nth(0).released);
    EXPECT_EQ(ReportResults().back(), 4);
    // Power-off comes after the confirmation and on another path than this call, so the test waits
    // for it.
    ASSERT_TRUE(Until([&] { return powerOff.calls == 1; }));
    EXPECT_EQ(powerOff.confirmations, 1);
    EXPECT_EQ(view.results, 0);
}

TEST_F(ControllerTest, CancelledPowerOffShowsTheResultAsWithoutIt)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver("N=1;\nCurUrl=a;\nTorrentUrl=http://server/Game1.zip;\n"));
    EXPECT_TRUE(controller->SetAutoShutdown(true));
    powerOff.confirm = false; // the user cancels the countdown
    StartAndWaitFor(1);
    Complete(0);
    // The result shows once the countdown is cancelled, just as in a run without power-off.
    ASSERT_TRUE(Until([&] { return view.results == 1; }, 2s));
    EXPECT_EQ(view.resultFiles.doneCount, 1u);
    // The file's downloader goes on seeding, and the installer's report names it.
    EXPECT_EQ(view.resultHandle, FakeEngine::HandleOf(0));
    EXPECT_FALSE(engine.Nth(0).released);
    EXPECT_EQ(ReportResults(), (std::vector<int>{8, 3}));
    EXPECT_EQ(powerOff.confirmations, 1);
    EXPECT_EQ(powerOff.calls, 0);
}

TEST_F(ControllerTest, InformationRows)
{
    AddArchive("Game1");
    ASSERT_TRUE(HandOver(kThreeFiles));
    DownloadInfoTable table;
    // A count of 8 and a filled row 5 check that ResetInfoTable takes the count from the file list
    // and leaves rows past it untouched.
    table.count = 8;
    table.rows[5].url = "kept";
    controller->ResetInfoTable(table);
    EXPECT_EQ(table.count, 3);
    EXPECT_EQ(table.rows[1].url.toStdString(), "http://server/f2");
    EXPECT_EQ(table.rows[1].speed.toStdString(), "0KB");
    EXPECT_EQ(table.rows[5].url.toStdString(), "kept");

    StartAndWaitFor(1);
    engine.SetFigures(0, 50, 60ull << 20, 120ull << 20, 3 << 19);
    // Rows are read live from the engine: a checking file still shows NULL, and a downloading one
    // shows its figures.
    engine.SetState(0, KNBT_STATE_CHECKING);
    EXPECT_EQ(controller->GetDownloadInfoTable().rows[0].status.toStdString(), "NULL");
    engine.SetState(0, KNBT_STATE_DOWNLOADING);
    const DownloadInfoTable live = controller->GetDownloadInfoTable();
    EXPECT_EQ(live.rows[0].status.toStdString(), "Downloading");
    EXPECT_EQ(live.rows[0].done.toStdString(), "60.00 MB");
    // A speed of 3 << 19 bytes per second is 1.5 MiB, shown as 1.50 MB.
    EXPECT_EQ(live.rows[0].speed.toStdString(), "1.50 MB");

    // 120 MiB that took two minutes: an average of 1 MiB per second.
    context.infoTable.rows[0].start = std::chrono::steady_clock::now() - 2min;
    // FinishInfoRow fills total, done, elapsed time and average speed from the downloader and the
    // row's start time.
    controller->FinishInfoRow(context.infoTable, 0, context.handoff->Current());
    const DownloadInfoRow& row = context.infoTable.rows[0];
    EXPECT_EQ(row.status.toStdString(), "Finished");
    EXPECT_EQ(row.total.toStdString(), "120.00 MB");
    EXPECT_EQ(row.done.toStdString(), "120.00 MB");
    EXPECT_EQ(row.elapsed.toStdString(), "00:02:00");
    EXPECT_EQ(row.speed.toStdString(), "1.00 MB");
    controller->FinishInfoRow(context.infoTable, 3, context.handoff->Current()); // beyond count
    EXPECT_EQ(context.infoTable.rows[3].status.toStdString(), "");
}

TEST_F(ControllerTest, FailedUpdateCheckTextReportsEveryTimeFromAnyThread)
{
    // The text is set once from a worker thread and twice from the main thread, and all three
    // reach the view through the event loop.
    std::thread worker([&] { controller->SetStatusText(QString::fromUtf8("更新检查失败!")); });
    worker.join();
    controller->SetStatusText(QString::fromUtf8("更新检查失败!"));
    controller->SetStatusText(QString::fromUtf8("正在下载最新版本..."));
    ASSERT_TRUE(Until([&] { return view.statusTexts.size() == 3; }));
    // Each update-check failure text reports 6, every time it is set, while the download text
    // reports nothing.
    EXPECT_EQ(ReportResults(), (std::vector<int>{6, 6}));
}
