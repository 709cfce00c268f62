// The application core with the real engine, inside the test network namespace: a local HTTP
// server serves the configuration and the zipped torrents and collects the usage reports, a
// tracker introduces the seeds, seeding knbt-peer processes serve the data.
#include "app/core/DownloadController.h"
#include "app/core/EngineStart.h"
#include "app/core/HttpDownload.h"
#include "app/core/Startup.h"
#include "app/core/Statistics.h"
#include "app/core/StatisticsSource.h"

#include "AppCoreFakes.h"
#include "support/Wait.h"
#include "ZipMaker.h"
#include "support/LocalHttpServer.h"
#include "support/TestTorrents.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace morv::downloader;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProtocolId = "knbt test proto"; // what knbt-peer speaks
constexpr int kPiece = 65536;

// A child process, ended with the test.
class Process {
public:
    explicit Process(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// "state done uploaded progress" of a knbt-peer status file.
struct PeerStatus {
    int state = -1;
    unsigned long long uploaded = 0;
};

PeerStatus ReadStatus(const std::string& path)
{
    PeerStatus s;
    unsigned long long done = 0;
    double progress = 0;
    const std::string text = knbt::test::ReadFile(path);
    if (std::sscanf(text.c_str(), "%d %llu %llu %lf", &s.state, &done, &s.uploaded, &progress) != 4) s.state = -1;
    return s;
}

// Listen ports of this process's seeds: each seed takes the first free one of 11 from here, and
// test processes that run side by side start far apart.
int SeedPort()
{
    return 20000 + static_cast<int>(::getpid() % 500) * 20;
}

struct Package {
    std::string stem;
    std::string data;
    std::string statusPath;
};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "app_engine_tests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
        static KnbtStatisticsSource source;
        SetStatisticsSource(&source);
        EngineStartOptions options;
        options.flags = 0;     // no discovery, port mapping or DHT: peers come from the tracker
        options.firstPort = 0; // ports of the system's choosing: tests run side by side
        options.lastPort = 10;
        options.protocolId = kProtocolId;
        options.resultCallback = &ReportStatisticsCallback;
        started_ = StartEngine(engine_, options);
    }

    void SetUp() override
    {
        ASSERT_TRUE(started_);
        SetStatisticsUrl(http.Url("/Vekolog.php?"));
        const std::string port = root / "tracker.port";
        tracker = std::make_unique<Process>(std::vector<std::string>{
            "python3", std::string(KNBT_SOURCE_DIR) + "/tools/http-tracker.py", "--port", "0", "--port-file", port});
        ASSERT_TRUE(knbt::test::WaitUntil([&] { return !knbt::test::ReadFile(port).empty(); }, 120s));
        trackerUrl = "http://127.0.0.1:" + std::to_string(std::atoi(knbt::test::ReadFile(port).c_str())) + "/announce";
    }

    // Makes the file, its torrent and its zip on the server.
    Package Make(const std::string& stem, std::size_t size, unsigned seed)
    {
        Package p{stem, knbt::test::Bytes(size, seed), root / (stem + ".status")};
        const std::string torrent = root / (stem + ".torrent");
        knbt::test::MakeTorrent(torrent, stem, {{stem, p.data}}, kPiece, {trackerUrl}, root / "seed");
        knbt::test::MakeZip(http.FilePath(stem + ".zip"), {{stem + ".torrent", knbt::test::ReadFile(torrent)}});
        return p;
    }

    // Starts a seed of the package from `folder` and waits until its files are checked (it
    // refuses peers while it checks): seeding, or downloading when it holds only a part.
    void Seed(const Package& p, const std::string& folder = std::string(), const std::string& status = std::string())
    {
        const std::string statusPath = status.empty() ? p.statusPath : status;
        seeds.push_back(std::make_unique<Process>(
            std::vector<std::string>{KNBT_PEER_PATH, "seed", "--torrent", root / (p.stem + ".torrent"), "--dir",
                                     folder.empty() ? root / "seed" : folder, "--port", std::to_string(SeedPort()),
                                     "--status", statusPath, "--timeout", "900"}));
        ASSERT_TRUE(knbt::test::WaitUntil(
            [&] {
                const int state = ReadStatus(statusPath).state;
                return state == KNBT_STATE_SEEDING || state == KNBT_STATE_DOWNLOADING;
            },
            60s))
            << p.stem << " does not seed";
    }

    void ServeConfig(const std::vector<std::string>& stems)
    {
        std::string cur, torrents;
        for (const std::string& s : stems) {
            cur += http.Url("/" + s) + ";";
            torrents += http.Url("/" + s + ".zip") + ";";
        }
        http.Serve("Info.ini", "FileCount=" + std::to_string(stems.size()) +
                                   ";\r\nDownLoaderVersion=1.0.0.34308;\r\nCurUrl=" + cur +
                                   "\r\nTorrentUrl=" + torrents + "\r\n");
    }

    // A fresh program run: context, view and controller over the one engine of the process.
    void Run(std::uint64_t packageSize = 1, int pollIntervalMs = 250)
    {
        controller.reset();
        context = std::make_unique<AppContext>();
        view = std::make_unique<knbt::test::RecordingView>();
        context->workFolder = QString::fromStdString(root / "work");
        QString error;
        ASSERT_TRUE(PreparePrivateFolder(context->workFolder, &error));
        context->downPath = QString::fromStdString(saveFolder);
        context->defaults.productRegistryKey = "Software\\Morvane\\Test";
        context->settingKey = "Software\\Morvane\\Test\\Setting";
        context->defaults.configUrl = QString::fromStdString(http.Url("/Info.ini"));
        context->defaults.installPacketSize = packageSize;
        ControllerServices services;
        services.engine = &engine_;
        services.store = &store;
        services.powerOff = &powerOff;
        services.fetch = [](const std::string& url, const std::string& path, std::uint64_t maxBytes) {
            DownloadPolicy quick;
            quick.attempts = 2;
            quick.pauseMs = 100;
            quick.timeoutSeconds = 20;
            return DownloadFile(url, path, maxBytes, quick);
        };
        services.pollIntervalMs = pollIntervalMs;
        services.resumeWait = std::chrono::duration_cast<std::chrono::milliseconds>(knbt::test::Scaled(20s));
        controller = std::make_unique<DownloadController>(*context, *view, services);
        controller->OnEngineStarted(); // the process's engine started with the suite
        controller->Start();
        bool finished = false;
        QObject::connect(
            controller.get(), &DownloadController::startDownloadFinished, controller.get(),
            [&](bool) { finished = true; }, Qt::SingleShotConnection);
        controller->ShowSizeEstimateAndStart();
        ASSERT_TRUE(Until([&] { return finished; }, 30s));
        ASSERT_TRUE(view->startEnabled);
        controller->OnBnClickedStart();
    }

    template <typename Condition> bool Until(Condition condition, std::chrono::seconds timeout)
    {
        return knbt::test::WaitUntil(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return condition();
            },
            timeout, 5ms);
    }

    std::vector<int> ReportedResults()
    {
        std::vector<int> results;
        for (const knbt::test::LoggedRequest& r : http.Requests()) {
            const std::size_t at = r.target.find("&result=");
            if (r.target.rfind("/Vekolog.php?", 0) == 0 && at != std::string::npos)
                results.push_back(std::atoi(r.target.c_str() + at + 8));
        }
        return results;
    }

    static inline bool started_ = false;
    static inline KnbtEngine engine_;
    knbt::test::TempDir root;
    std::string saveFolder = root / "save";
    knbt::test::LocalHttpServer http;
    std::unique_ptr<Process> tracker;
    std::string trackerUrl;
    std::vector<std::unique_ptr<Process>> seeds;
    morv::platform::SettingsStore store{root / "settings"};
    knbt::test::CountingPowerOff powerOff;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<knbt::test::RecordingView> view;
    std::unique_ptr<DownloadController> controller;
};

} // namespace

TEST_F(EndToEnd, ThreeFilesArriveWholeAndTheReportsComeInOrder)
{
    const Package a = Make("Game1", 3 << 20, 1);
    const Package b = Make("Game2", 2 << 20, 2);
    const Package c = Make("Game3", 1 << 20, 3);
    Seed(a);
    Seed(b);
    Seed(c);
    ServeConfig({"Game1", "Game2", "Game3"});
    Run();
    ASSERT_TRUE(Until([&] { return view->results == 1; }, 120s)) << view->Status().toStdString();
    for (const Package* p : {&a, &b, &c})
        EXPECT_TRUE(knbt::test::ReadFile(saveFolder + "/" + p->stem) == p->data) << p->stem;
    EXPECT_EQ(view->resultFiles.doneCount, 3u);
    EXPECT_EQ(view->resultFiles.savedPath[1].toStdString(), saveFolder + "/Game2");
    // start confirmed, created, the first completion (from the engine), created, created
    EXPECT_EQ(ReportedResults(), (std::vector<int>{8, 3, 0, 3, 3}));
}

TEST_F(EndToEnd, QuitMidFileAndRestartContinueFromTheResumeFile)
{
    constexpr std::size_t size = 8 << 20;
    const Package a = Make("Game1", size, 4);
    // The first seed holds only the first 40 %: the quit comes part-way with certainty.
    std::string part = a.data;
    std::fill(part.begin() + static_cast<std::ptrdiff_t>(size * 4 / 10), part.end(), '\0');
    knbt::test::WriteFile(root / "partial/Game1", part);
    Seed(a, root / "partial", root / "partial.status");
    ServeConfig({"Game1"});
    Run();
    std::uint64_t had = 0;
    ASSERT_TRUE(Until(
        [&] {
            const KNBT_DOWNLOADER h = context->handoff->Current();
            had = h ? KNBT_Downloader_GetDownloadedBytes(h) : 0;
            return had >= size * 3 / 10;
        },
        60s));
    ASSERT_TRUE(controller->OnCancel());
    EXPECT_EQ(view->quitQuestions, 1);
    EXPECT_EQ(view->endCode, 0);
    // The resume file is on disk when the exit path returns.
    EXPECT_NE(knbt::test::ReadFile(root / "work/Game1.mvbt").find("knbt resume file"), std::string::npos);
    seeds.clear();

    Seed(a); // the whole file
    Run();
    ASSERT_TRUE(Until([&] { return view->results == 1; }, 120s)) << view->Status().toStdString();
    EXPECT_TRUE(knbt::test::ReadFile(saveFolder + "/Game1") == a.data);
    // Pieces in flight at the quit may come twice; what was had must not.
    const unsigned long long uploaded = ReadStatus(a.statusPath).uploaded;
    EXPECT_LE(uploaded, size - had + 8 * kPiece) << "had " << had;
}

TEST_F(EndToEnd, FileWithoutArchiveFailsVisiblyAfterTheFirst)
{
    const Package a = Make("Game1", 1 << 20, 5);
    Seed(a);
    ServeConfig({"Game1", "Game2"}); // Game2.zip is not on the server
    Run();
    ASSERT_TRUE(Until([&] { return context->fileList.result[1] == kFileFailed; }, 120s))
        << view->Status().toStdString();
    EXPECT_EQ(context->fileList.result[0], kFileSucceeded);
    EXPECT_EQ(view->Status().toStdString(), "失败...");
    EXPECT_EQ(view->results, 0);
    EXPECT_TRUE(knbt::test::ReadFile(saveFolder + "/Game1") == a.data);
}

// The save folder on a 2 MiB file system: the first downloading tick stops the sequence, also
// when the seed's first pieces are verified before it. Runs in a user and mount namespace of its
// own (the next test starts it there).
TEST_F(EndToEnd, DISABLED_TooSmallFileSystemInside)
{
    const char* mounted = std::getenv("KNBT_E2E_TMPFS");
    ASSERT_NE(mounted, nullptr) << "runs inside the namespace that TooSmallFileSystemStopsTheSequence makes";
    saveFolder = std::string(mounted) + "/save";
    const Package a = Make("Game1", 8 << 20, 6);
    // The seed holds the first 512 KiB only: they arrive well within the program's 2 s poll,
    // and no more than that ever lands on the small file system.
    std::string part = a.data;
    std::fill(part.begin() + (512 << 10), part.end(), '\0');
    knbt::test::WriteFile(root / "partial/Game1", part);
    Seed(a, root / "partial", root / "partial.status");
    ServeConfig({"Game1"});
    Run(64 << 20, 2000);
    ASSERT_TRUE(Until([&] { return view->Status().startsWith(QString::fromUtf8("空间不足")); }, 60s))
        << view->statusTexts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(view->Status().toStdString(), "空间不足, 请选择大于 64.00 MB 空间");
    EXPECT_FALSE(view->startEnabled);
    EXPECT_TRUE(view->browseEnabled);
    EXPECT_EQ(context->handoff->Current(), nullptr);
    EXPECT_FALSE(QFile::exists(context->workFolder + "/Game1.mvbt"));
}

TEST_F(EndToEnd, TooSmallFileSystemStopsTheSequence)
{
    const std::string mountPoint = root / "small";
    std::filesystem::create_directory(mountPoint);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (std::system(("unshare -r -m true 2>/dev/null")) != 0)
        GTEST_SKIP() << "no user and mount namespace can be made here, so no small file system";
    const std::string command =
        "KNBT_E2E_TMPFS='" + mountPoint +
        "' unshare -r -m --propagation private sh -c "
        "'mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$1\" --gtest_also_run_disabled_tests "
        "--gtest_filter=EndToEnd.DISABLED_TooSmallFileSystemInside' '" +
        mountPoint + "' '" + self + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
