// The version check and the self-update, in process where nothing is replaced, and with a
// stand-in program at two versions that really replaces and restarts itself.
#include "UpdateTestSupport.h"

#include "support/ChildDescriptors.h"
#include "support/LocalHttpServer.h"
#include "app/core/update/ProgramFiles.h"
#include "app/core/update/SelfUpdate.h"
#include "app/core/update/SignedBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace morv::downloader;
using knbt::test::ExtraDescriptors;
using knbt::test::FileExists;
using knbt::test::InheritableDescriptors;
using knbt::test::LocalHttpServer;
using knbt::test::ReadFile;
using knbt::test::Scaled;
using knbt::test::SignWith;
using knbt::test::TempDir;
using knbt::test::WaitUntil;
using knbt::test::WriteDescriptorLister;
using knbt::test::WriteFile;

namespace {

const char kFailedText[] = "更新检查失败!";

class RecordingHost : public UpdateHost {
public:
    void SetStatusText(const QString& text) override { statuses.push_back(text.toStdString()); }
    void ShowSizeEstimateAndStart() override { ++handOvers; }
    bool AcquireInstanceLock(int) override { return true; }
    void ReleaseInstanceLock() override {}
    [[noreturn]] void EndProcess() override { throw std::runtime_error("the process would end"); }

    std::vector<std::string> statuses;
    int handOvers = 0;
};

struct CheckCase {
    const char* name;
    const char* config;      // nullptr: the server has no configuration file
    const char* programPath; // under the test folder
    int handOvers;
    bool failed; // "更新检查失败!"
};

// The running test program carries no signature, so a newer version on the server is never
// fetched; every road here ends in this process.
const CheckCase kChecks[] = {
    {"NoVersionItem", "1=a;\nDownLoaderUrl=http://127.0.0.1:1/x;\n", "prog", 1, false},
    {"NoSemicolonAfterVersion", "1=a;\nDownLoaderVersion=1.0.0.2\n", "prog", 1, false},
    {"SameVersion", "1=a;\nDownLoaderVersion=1.0.0.1;\n", "prog", 1, false},
    {"OlderVersion", "1=a;\nDownLoaderVersion=1.0.0.0;\n", "prog", 1, false},
    {"VersionWithoutDot", "1=a;\nDownLoaderVersion=2;\n", "prog", 1, false},
    {"NewerButThisBuildUnsigned", "1=a;\nDownLoaderVersion=1.0.0.2;\n", "prog", 1, false},
    {"NoConfiguration", nullptr, "prog", 0, true},
};

// One server for the whole table: each case is quick, the server's start is not.
TEST(VersionCheck, HandsOverOrFailsWithoutCopyingTheProgram)
{
    LocalHttpServer server;
    for (const CheckCase& c : kChecks) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        if (c.config != nullptr)
            server.Serve("config.txt", c.config);
        else
            std::remove(server.FilePath("config.txt").c_str());
        UpdateSettings settings;
        settings.programVersion = "1.0.0.1";
        settings.configUrl = QString::fromStdString(server.Url("/config.txt"));
        settings.configFolder = folder.path();
        settings.programPath = folder / c.programPath;
        settings.download.attempts = 1;
        settings.download.pauseMs = 0;
        RecordingHost host;

        EXPECT_EQ(VersionCheckThread(&host, settings), 0);
        EXPECT_EQ(host.handOvers, c.handOvers);
        EXPECT_EQ(!host.statuses.empty() && host.statuses.back() == kFailedText, c.failed);
        EXPECT_FALSE(FileExists(settings.programPath + ".bin"));
    }
}

// The update copy and the restarted program get standard input, output and error only: the
// old engine's sockets, the lock and anything else of the starting process stay behind.
TEST(ProgramFiles, StartedProgramHoldsOnlyStandardDescriptors)
{
    TempDir folder;
    const std::string lister = folder / "prog";
    WriteDescriptorLister(lister);
    const InheritableDescriptors inheritable;
    for (const std::string commandLine : {"bin_start;http://127.0.0.1:1/new.bin", ""}) {
        SCOPED_TRACE(commandLine);
        std::remove((lister + ".fds").c_str());
        pid_t pid = -1;
        ASSERT_EQ(StartProgram(lister, commandLine, pid), 0);
        const bool listed = WaitUntil([&] { return FileExists(lister + ".fds"); }, std::chrono::seconds(10));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(listed);
        EXPECT_EQ(ReadFile(lister + ".args"), commandLine.empty() ? "\n" : commandLine + "\n");
        EXPECT_EQ(ExtraDescriptors(ReadFile(lister + ".fds")), std::vector<std::string>{});
        EXPECT_TRUE(inheritable.Unchanged());
    }
}

// The stand-in installed as <folder>/bin/prog at version 1.0.0.1, and a server that announces
// 1.0.0.2.
class StandIn {
public:
    StandIn()
    {
        mkdir((folder_ / "bin").c_str(), 0700);
        mkdir((folder_ / "tmp").c_str(), 0700);
        v1_ = ReadFile(STANDIN_V1); // signed by the build
        v2Raw_ = ReadFile(STANDIN_V2);
        v2_ = SignWith(v2Raw_, "1.0.0.2", TEST_KEY, TEST_CERT);
        Install(v1_);
        server_.Serve("config.txt", "1=a;\nDownLoaderVersion=1.0.0.2;\nDownLoaderUrl=" + server_.Url("/new.bin") +
                                        ";\nCurUrl=a;\nTorrentUrl=b;\n");
    }

    void Install(const std::string& bytes) const
    {
        WriteFile(Program(), bytes);
        chmod(Program().c_str(), 0750);
    }
    void Publish(const std::string& bytes) const { server_.Serve("new.bin", bytes); }

    // Runs the program and everything it starts, until all of them have ended.
    bool Run(const std::string& commandLine = "", const std::string& stopAt = "", const std::string& program = "",
             const std::string& programPath = "") const
    {
        std::vector<std::string> env = {
            "KNBT_STANDIN_PROGRAM_PATH=" + programPath,
            "TMPDIR=" + folder_ / "tmp",
            "KNBT_STANDIN_LOG=" + folder_ / "log",
            "KNBT_STANDIN_LOCK=" + folder_ / "lock",
            "KNBT_STANDIN_CONFIG_URL=" + server_.Url("/config.txt"),
            "KNBT_STANDIN_STOP_AT=" + stopAt,
            // Long enough that a build which fails is seen failing on a loaded machine; a good
            // build ends by itself much sooner.
            "KNBT_STANDIN_START_CHECK_MS=" +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(std::chrono::seconds(30))).count()),
        };
        return knbt::test::RunProgramTree(program.empty() ? Program() : program, commandLine, env, folder_ / "output",
                                          Scaled(std::chrono::seconds(180)));
    }

    std::string Program() const { return folder_ / "bin/prog"; }
    std::string Log() const { return ReadFile(folder_ / "log"); }
    std::string Trace() const { return "log:\n" + Log() + "output:\n" + ReadFile(folder_ / "output"); }
    void ClearLog() const { WriteFile(folder_ / "log", ""); }
    bool Has(const std::string& line) const { return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos; }
    unsigned Mode() const
    {
        struct stat st {};
        return stat(Program().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    TempDir folder_;
    LocalHttpServer server_;
    std::string v1_, v2Raw_, v2_;
};

TEST(SelfUpdate, NewerSignedBuildReplacesTheProgramAndRuns)
{
    StandIn s;
    s.Publish(s.v2_);
    ASSERT_TRUE(s.Run()) << s.Trace();

    EXPECT_TRUE(ReadFile(s.Program()) == s.v2_) << s.Trace();
    EXPECT_TRUE(ReadFile(s.Program() + ".bak") == s.v1_);
    EXPECT_EQ(s.Mode(), 0750u);
    EXPECT_FALSE(FileExists(s.Program() + ".new"));
    EXPECT_TRUE(s.Has("start 1.0.0.1 [bin_start;" + s.server_.Url("/new.bin") + "]")) << s.Trace();
    EXPECT_TRUE(s.Has("status 更新成功...")) << s.Trace();
    // The new build starts normally, finds itself current and goes on to the download.
    EXPECT_TRUE(s.Has("start 1.0.0.2 []")) << s.Trace();
    EXPECT_TRUE(s.Has("ready 1.0.0.2")) << s.Trace();
    EXPECT_FALSE(s.Has("ready 1.0.0.1")) << s.Trace();
}

// A signed build that could update but whose folder it cannot write to (an installation that
// the system manages) stays as it is and goes on to the download, without a copy or a failure.
TEST(SelfUpdate, NewerButFolderNotWritable)
{
    StandIn s;
    s.Publish(s.v2_);
    const std::string program = s.folder_ / "missing/prog";
    ASSERT_TRUE(s.Run("", "", "", program)) << s.Trace();

    EXPECT_TRUE(s.Has("ready 1.0.0.1")) << s.Trace();
    EXPECT_NE(ReadFile(s.folder_ / "output").find("missing is not writable"), std::string::npos) << s.Trace();
    EXPECT_FALSE(s.Has("status 非最新版本，需要更新...!")) << s.Trace();
    EXPECT_FALSE(s.Has("status " + std::string(kFailedText))) << s.Trace();
    EXPECT_EQ(s.Log().find("bin_start"), std::string::npos) << s.Trace();
    EXPECT_FALSE(FileExists(program + ".bin"));
    EXPECT_TRUE(ReadFile(s.Program()) == s.v1_);
}

// The copy touches no file while another instance holds the lock: the instance that started it
// runs from the program file until it has exited.
TEST(SelfUpdate, CopyWaitsForTheInstanceLockBeforeReplacingAnything)
{
    StandIn s;
    s.Publish(s.v2_);
    const std::string copy = s.Program() + ".bin";
    WriteFile(copy, s.v1_);
    chmod(copy.c_str(), 0750);
    const int lock = open((s.folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    // Holds the lock until the copy has started and waited a moment, then looks at what it did.
    bool copyStarted = false;
    std::string beforeRelease;
    std::thread holder([&] {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(60));
        while (!s.Has("status 正在下载最新版本...") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        copyStarted = s.Has("status 正在下载最新版本...");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        beforeRelease = s.Log();
        close(lock);
    });
    const bool ended = s.Run("bin_start;" + s.server_.Url("/new.bin"), "", copy);
    holder.join();
    ASSERT_TRUE(ended) << s.Trace();

    ASSERT_TRUE(copyStarted) << s.Trace();
    EXPECT_EQ(beforeRelease.find("locked"), std::string::npos) << beforeRelease;
    EXPECT_EQ(beforeRelease.find("step"), std::string::npos) << beforeRelease;
    EXPECT_TRUE(ReadFile(s.Program()) == s.v2_) << s.Trace();
    EXPECT_TRUE(s.Has("ready 1.0.0.2")) << s.Trace();
}

struct Refusal {
    const char* name;
    std::string (*make)(const StandIn& s);
};
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

std::string FlipAt(std::string bytes, std::size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
}

// Each fetched file is (or would run) the 1.0.0.2 stand-in, so it must never log a start.
const Refusal kRefusals[] = {
    {"Unsigned", [](const StandIn& s) { return s.v2Raw_; }},
    {"OtherKey", [](const StandIn& s) { return SignWith(s.v2Raw_, "1.0.0.2", OTHER_KEY, OTHER_CERT); }},
    {"SignedAsOlderVersion", [](const StandIn& s) { return SignWith(s.v2Raw_, "1.0.0.0", TEST_KEY, TEST_CERT); }},
    {"SignedAsSameVersion", [](const StandIn& s) { return SignWith(s.v2Raw_, "1.0.0.1", TEST_KEY, TEST_CERT); }},
    {"Truncated", [](const StandIn& s) { return s.v2_.substr(0, s.v2_.size() / 2); }},
    {"ChangedAfterSigning", [](const StandIn& s) { return FlipAt(s.v2_, s.v2Raw_.size() / 3); }},
};

class SelfUpdateRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(SelfUpdateRefused, OldProgramStaysAndStartsAfterFailedUpdate)
{
    StandIn s;
    s.Publish(GetParam().make(s));
    ASSERT_TRUE(s.Run()) << s.Trace();

    EXPECT_TRUE(ReadFile(s.Program()) == s.v1_) << s.Trace();
    EXPECT_EQ(s.Mode(), 0750u);
    EXPECT_FALSE(FileExists(s.Program() + ".new"));
    EXPECT_FALSE(s.Has("step verified")) << s.Trace();
    EXPECT_TRUE(s.Has("status 更新下载失败...")) << s.Trace();
    EXPECT_TRUE(s.Has("start 1.0.0.1 [updateFailed;start]")) << s.Trace();
    EXPECT_TRUE(s.Has("ready 1.0.0.1")) << s.Trace();
    EXPECT_EQ(s.Log().find("start 1.0.0.2"), std::string::npos) << s.Trace();
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfUpdateRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(SelfUpdate, SignedBuildThatDoesNotStartIsReplacedByTheOldOne)
{
    StandIn s;
    s.Publish(SignWith("#!/bin/sh\nexit 3\n", "1.0.0.2", TEST_KEY, TEST_CERT));
    ASSERT_TRUE(s.Run()) << s.Trace();

    EXPECT_TRUE(s.Has("step replaced")) << s.Trace();
    EXPECT_TRUE(ReadFile(s.Program()) == s.v1_) << s.Trace();
    EXPECT_TRUE(ReadFile(s.Program() + ".bak") == s.v1_);
    EXPECT_EQ(s.Mode(), 0750u);
    EXPECT_TRUE(s.Has("start 1.0.0.1 [updateFailed;start]")) << s.Trace();
    EXPECT_TRUE(s.Has("ready 1.0.0.1")) << s.Trace();
}

class SelfUpdateKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(SelfUpdateKilled, ProgramFileIsAlwaysAWholeVerifiedBuildThatStarts)
{
    StandIn s;
    s.Publish(s.v2_);
    ASSERT_TRUE(s.Run("", GetParam())) << s.Trace();
    ASSERT_TRUE(s.Has(std::string("step ") + GetParam())) << s.Trace();

    const std::string program = ReadFile(s.Program());
    const bool replaced = std::string(GetParam()) == "replaced" || std::string(GetParam()) == "started";
    EXPECT_TRUE(program == (replaced ? s.v2_ : s.v1_)) << s.Trace();
    EXPECT_EQ(s.Mode(), 0750u);

    // Whatever is in place starts (without a second version check).
    s.ClearLog();
    ASSERT_TRUE(s.Run("updateFailed;start")) << s.Trace();
    EXPECT_TRUE(s.Has(replaced ? "ready 1.0.0.2" : "ready 1.0.0.1")) << s.Trace();
}

INSTANTIATE_TEST_SUITE_P(Steps, SelfUpdateKilled,
                         ::testing::Values("downloaded", "verified", "prepared", "backup-kept", "replaced", "started"),
                         [](const auto& c) {
                             std::string name = c.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
