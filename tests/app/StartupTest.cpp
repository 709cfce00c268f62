#include "AppCoreFakes.h"
#include "app/core/EngineStart.h"
#include "app/core/FreeSpace.h"
#include "app/core/SingleInstance.h"
#include "app/core/Startup.h"

#include "support/Wait.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace morv::downloader;
using namespace std::chrono_literals;

TEST(Startup, CommandLineCases)
{
    struct Case {
        const char* line;
        bool binStart;
        bool updateFailed;
        const char* url;
    };
    const Case cases[] = {
        {"", false, false, ""},
        {"bin_start;http://h/new.exe", true, false, "http://h/new.exe"},
        {"updateFailed;start", false, true, ""},
        {"xbin_start;u", true, false, "u"},    // the token stands directly before the ";"
        {"bin_start ;u", false, false, ""},    // ... and nothing else does
        {"a;b bin_start;u", false, false, ""}, // only the first ";" counts
        {"Bin_start;u", false, false, ""},     // case-sensitive
        {"updateFailed;", false, true, ""},
        {"bin_start;a;b", true, false, "a;b"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        const StartCase s = ParseCommandLine(k.line);
        EXPECT_EQ(s.binStart, k.binStart);
        EXPECT_EQ(s.updateFailed, k.updateFailed);
        EXPECT_EQ(s.updateUrl.toStdString(), k.url);
    }
    EXPECT_EQ(CommandLineOf({"prog", "bin_start;http://h/x"}).toStdString(), "bin_start;http://h/x");
    // An address longer than 260 characters is refused, not cut.
    const StartCase longUrl = ParseCommandLine("bin_start;" + QString(261, u'u'));
    EXPECT_TRUE(longUrl.binStart);
    EXPECT_TRUE(longUrl.updateUrl.isEmpty());
}

TEST(Startup, WorkFolderIsPrivateAndOwnedByTheUser)
{
    knbt::test::TempDir dir;
    QString error;
    const QString work = QString::fromStdString(dir / "cache/Veko");
    ASSERT_TRUE(PreparePrivateFolder(work, &error)) << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "cache/Veko").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod((dir / "cache/Veko").c_str(), 0755); // opened up: closed again
    ASSERT_TRUE(PreparePrivateFolder(work, &error));
    ASSERT_EQ(::stat((dir / "cache/Veko").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The user moved the folder to another disk and linked it back: the link is followed and
    // the folder that it names is closed.
    ::mkdir((dir / "disk").c_str(), 0755);
    ::mkdir((dir / "disk/Moved").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "disk/Moved").c_str(), (dir / "cache/Moved").c_str()), 0);
    EXPECT_TRUE(PreparePrivateFolder(QString::fromStdString(dir / "cache/Moved"), &error)) << error.toStdString();
    ASSERT_EQ(::stat((dir / "disk/Moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link into a folder that other users can write is refused, and nothing there changes.
    ::mkdir((dir / "shared").c_str(), 0777);
    ::chmod((dir / "shared").c_str(), 0777);
    ::mkdir((dir / "shared/Veko").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "shared/Veko").c_str(), (dir / "cache/Shared").c_str()), 0);
    EXPECT_FALSE(PreparePrivateFolder(QString::fromStdString(dir / "cache/Shared"), &error));
    ASSERT_EQ(::stat((dir / "shared/Veko").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    knbt::test::WriteFile(dir / "file", "x");
    EXPECT_FALSE(PreparePrivateFolder(QString::fromStdString(dir / "file"), &error));

    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir / "xdg"));
    EXPECT_EQ(WorkFolderFor("VekoDownloader").toStdString(), dir / "xdg/VekoDownloader");
    EXPECT_EQ(WorkFolderFor("..").toStdString(), dir / "xdg/RODovevedoro");
    EXPECT_EQ(WorkFolderFor("a/b").toStdString(), dir / "xdg/RODovevedoro");
    qunsetenv("XDG_CACHE_HOME");
}

// Relative paths in $XDG_CACHE_HOME and $HOME are ignored: the work folder never lands under the
// folder that the program was started from.
TEST(Startup, WorkFolderIgnoresRelativePaths)
{
    const QByteArray home = qgetenv("HOME");
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string databaseHome = user->pw_dir;
    struct Row {
        const char* home;
        const char* cache;
        std::string expected;
    };
    const Row rows[] = {
        {"/h", "/c", "/c/Veko"},
        {"/h", "rel/cache", "/h/.cache/Veko"},
        {"rel/home", "/c", "/c/Veko"},
        {"rel/home", "", databaseHome + "/.cache/Veko"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.home) + " " + r.cache);
        qputenv("HOME", r.home);
        qputenv("XDG_CACHE_HOME", r.cache);
        EXPECT_EQ(WorkFolderFor("Veko").toStdString(), r.expected);
    }
    qputenv("HOME", home);
    if (cache.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", cache);
}

// A refused work folder ends the start; the user is told which folder and why.
TEST(Startup, RefusedWorkFolderIsNamedWithItsReason)
{
    knbt::test::TempDir dir;
    // A link into a folder that other users can write: they could swap the folder behind it.
    ::mkdir((dir / "shared").c_str(), 0777);
    ::chmod((dir / "shared").c_str(), 0777);
    std::filesystem::create_directory(dir / "shared/elsewhere");
    std::filesystem::create_directory(dir / "xdg");
    std::filesystem::create_directory_symlink(dir / "shared/elsewhere", dir / "xdg/VekoDownloader");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir / "xdg"));
    AppContext context;
    QString error;
    EXPECT_FALSE(InitializeContext(context, {"prog"}, &error));
    qunsetenv("XDG_CACHE_HOME");
    ASSERT_EQ(context.workFolder.toStdString(), dir / "xdg/VekoDownloader");
    ASSERT_FALSE(error.isEmpty());

    const QStringList lines = WorkFolderRefusedText(context.workFolder, error).split(u'\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("工作文件夹无法使用, 程序将退出。"));
    EXPECT_EQ(lines[1], QStringLiteral("文件夹: ") + context.workFolder);
    EXPECT_EQ(lines[2], QStringLiteral("原因: ") + error);
}

TEST(Startup, SecondInstanceAsksTheFirstToShowItself)
{
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

    knbt::test::TempDir dir;
    const QString runtime = QString::fromStdString(dir.path());
    SingleInstance first("Veko Downloader/Mutex", runtime);
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    {
        SingleInstance second("Veko Downloader/Mutex", runtime);
        EXPECT_EQ(second.Claim(), SingleInstance::Role::Second);
    }
    EXPECT_TRUE(knbt::test::WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return shown == 1;
        },
        10s));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Veko_Downloader_Mutex.socket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u); // only this user can ask

    // A runtime folder that others can enter is not used: the fallback is private.
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path()));
    ::chmod(dir.path().c_str(), 0755);
    const QString fallback = SingleInstance::RuntimeFolder();
    EXPECT_NE(fallback.toStdString(), dir.path());
    ASSERT_FALSE(fallback.isEmpty());
    ASSERT_EQ(::stat(fallback.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    qunsetenv("XDG_RUNTIME_DIR");
}

// The introduction server that the engine start registers is the one the build names.
TEST(Startup, EngineStartRegistersTheBuildsIntroductionServer)
{
    struct Engine : knbt::test::FakeEngine {
        bool AddHoleServer(const std::string& address, std::int32_t port) override
        {
            servers.push_back(address + ":" + std::to_string(port));
            return true;
        }
        std::vector<std::string> servers;
    } engine;
    ASSERT_TRUE(StartEngine(engine, EngineStartOptions{}));
    EXPECT_EQ(engine.servers, std::vector<std::string>{std::string(BUILD_INTRODUCTION_SERVER) + ":8080"});
}

// Without $XDG_RUNTIME_DIR the lock goes to a folder under the temporary folder, which any
// local user may have made first. It gets the work folder's checks: an open folder of the user
// is closed, and one that cannot be made private gives way to the work folder. In every case
// the one-instance rule holds.
TEST(Startup, FallbackRuntimeFolderIsPrivateOrGivesWay)
{
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

    struct Case {
        const char* what;
        std::function<void(const std::string& fallback, const std::string& elsewhere)> make;
        bool used; // the fallback itself is used, else the work folder
    };
    const Case cases[] = {
        {"missing", [](const std::string&, const std::string&) {}, true},
        {"open folder of the user",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0777);
             ::chmod(f.c_str(), 0777);
         },
         true},
        {"link to a folder of the user",
         [](const std::string& f, const std::string& elsewhere) { ::symlink(elsewhere.c_str(), f.c_str()); }, false},
        {"file", [](const std::string& f, const std::string&) { knbt::test::WriteFile(f, "x"); }, false},
        // Root can give the folder away; for anyone else it is a private folder of the user.
        {"folder of another user",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0700);
             if (::geteuid() == 0) ::chown(f.c_str(), 65534, 65534);
         },
         ::geteuid() != 0},
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmp = qgetenv("TMPDIR");
    const auto RestoreTmp = [&tmp] {
        if (tmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmp);
    };
    qunsetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knbt::test::TempDir dir;
        const std::string fallback = dir / ("knbt-runtime-" + std::to_string(::geteuid()));
        const std::string elsewhere = dir / "elsewhere";
        ::mkdir(elsewhere.c_str(), 0700);
        const QString work = QString::fromStdString(dir / "work");
        QString error;
        ASSERT_TRUE(PreparePrivateFolder(work, &error));
        c.make(fallback, elsewhere);
        qputenv("TMPDIR", QByteArray::fromStdString(dir.path()));
        const QString folder = SingleInstance::RuntimeFolder(work);
        const QString again = SingleInstance::RuntimeFolder(work);
        RestoreTmp();

        EXPECT_EQ(folder.toStdString(), c.used ? fallback : work.toStdString());
        struct stat st {};
        ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        SingleInstance first("Veko", folder);
        EXPECT_EQ(first.Claim(), SingleInstance::Role::First);
        SingleInstance second("Veko", again);
        EXPECT_EQ(second.Claim(), SingleInstance::Role::Second);
        EXPECT_TRUE(knbt::test::ListFolder(elsewhere).empty());
    }
    if (!runtime.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtime);
}

namespace {

std::uint64_t FreeBytesOf(const std::string& folder)
{
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Whether GetFreeDiskSpace(path) measures the file system of `folder`. Others write to it
// meanwhile, so its free space moves between readings: a reading taken between two of the
// folder's own lies between them, unless space was taken and given back in the short time
// between; a few tries make that rare. Another file system's figure fails every try.
bool MeasuresTheFileSystemOf(const std::string& path, const std::string& folder)
{
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t before = FreeBytesOf(folder);
        const std::uint64_t got = GetFreeDiskSpace(QString::fromStdString(path));
        const std::uint64_t after = FreeBytesOf(folder);
        if (got > 0 && got >= std::min(before, after) && got <= std::max(before, after)) return true;
    }
    return false;
}

} // namespace

TEST(FreeSpace, MeasuredAtTheNearestFolderThatExists)
{
    knbt::test::TempDir dir;
    struct Case {
        std::string path;
        std::string folder; // the one to be measured
    };
    std::vector<Case> cases = {{dir / "not/yet/there", dir.path()}, {dir.path(), dir.path()}};
    // A mount point as the nearest folder that exists: a walk that went one folder too far
    // would measure the file system above it.
    struct stat shm {};
    struct stat dev {};
    if (::stat("/dev/shm", &shm) == 0 && ::stat("/dev", &dev) == 0 && shm.st_dev != dev.st_dev)
        cases.push_back({"/dev/shm/knbt-missing-" + std::to_string(::getpid()) + "/sub", "/dev/shm"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(MeasuresTheFileSystemOf(c.path, c.folder));
    }
    EXPECT_EQ(GetFreeDiskSpace(QString()), 0u);
}
