#include "AppCoreFakes.h"
#include "app/core/EngineStart.h"
#include "app/core/FreeSpace.h"
#include "app/core/SingleInstance.h"
#include "app/core/Startup.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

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

namespace {

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Sets (or, with nullptr, unsets) an environment variable until the end of the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        old_ = qgetenv(name);
        if (value != nullptr)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A temporary folder of the test's own stands in for /tmp, which other local users share
// ($TMPDIR, no $XDG_RUNTIME_DIR); it holds the user's work folder and a folder of the user
// elsewhere.
struct SharedTemporaryFolder {
    SharedTemporaryFolder()
    {
        ::mkdir(elsewhere.c_str(), 0700);
        QString error;
        workReady = PreparePrivateFolder(work, &error);
    }
    knbt::test::TempDir dir;
    const std::string fallback = dir / ("knbt-runtime-" + std::to_string(::geteuid()));
    const std::string elsewhere = dir / "elsewhere";
    const QString work = QString::fromStdString(dir / "work");
    const ScopedVariable runtime{"XDG_RUNTIME_DIR", nullptr};
    const ScopedVariable tmp{"TMPDIR", dir.path().c_str()};
    bool workReady = false;
};

// A second instance of the same work folder is told apart and asks the first to show itself.
void ExpectOneInstance(const QString& work, const std::function<void()>& betweenStarts = {},
                       const QString& name = QStringLiteral("Veko"))
{
    SingleInstance first(name, work);
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    if (betweenStarts) betweenStarts();
    {
        SingleInstance second(name, work);
        EXPECT_EQ(second.Claim(), SingleInstance::Role::Second);
    }
    EXPECT_TRUE(knbt::test::WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return shown == 1;
        },
        10s));
}

} // namespace

TEST(Startup, SecondInstanceAsksTheFirstToShowItself)
{
    EnsureApplication();
    knbt::test::TempDir dir;
    const QString work = QString::fromStdString(dir / "work");
    QString error;
    ASSERT_TRUE(PreparePrivateFolder(work, &error));
    struct stat st {};
    ExpectOneInstance(
        work,
        [&] {
            // The lock in the work folder names the socket, which only this user can reach.
            const std::string lock = knbt::test::ReadFile(dir / "work/Veko_Downloader_Mutex.lock");
            ASSERT_FALSE(lock.empty());
            const std::string socket = lock.substr(0, lock.find('\n'));
            ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 077, 0u);
        },
        QStringLiteral("Veko Downloader/Mutex"));

    // A runtime folder that others can enter is not used: the fallback, in a temporary folder of
    // this test's own, is private.
    ::mkdir((dir / "open").c_str(), 0755);
    ::chmod((dir / "open").c_str(), 0755);
    ::mkdir((dir / "tmp").c_str(), 0700);
    const ScopedVariable runtime("XDG_RUNTIME_DIR", (dir / "open").c_str());
    const ScopedVariable tmp("TMPDIR", (dir / "tmp").c_str());
    const QString fallback = SingleInstance::RuntimeFolder();
    EXPECT_EQ(fallback.toStdString(), dir / ("tmp/knbt-runtime-" + std::to_string(::geteuid())));
    ASSERT_EQ(::stat(fallback.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

namespace {

// Without $XDG_RUNTIME_DIR the socket goes to a folder under the temporary folder, which any
// local user may have made first. It gets the work folder's checks: an open folder of the user
// is closed, and one that cannot be made private gives way to the work folder. The lock is in
// the work folder, and the one-instance rule holds.
void CheckFallbackRuntimeFolder(const std::function<void(const std::string& fallback, const std::string& elsewhere)>& make,
                                bool used)
{
    EnsureApplication();
    const SharedTemporaryFolder tmp;
    ASSERT_TRUE(tmp.workReady);
    make(tmp.fallback, tmp.elsewhere);
    const QString folder = SingleInstance::RuntimeFolder(tmp.work);

    EXPECT_EQ(folder.toStdString(), used ? tmp.fallback : tmp.work.toStdString());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ExpectOneInstance(tmp.work);
    EXPECT_TRUE(knbt::test::FileExists(tmp.work.toStdString() + "/Veko.lock"));
    EXPECT_TRUE(knbt::test::ListFolder(tmp.elsewhere).empty());
}

} // namespace

TEST(Startup, FallbackRuntimeFolderIsPrivateOrGivesWay)
{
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckFallbackRuntimeFolder(c.make, c.used);
    }
}

TEST(Startup, FallbackRuntimeFolderOfAnotherUserGivesWay)
{
    {
        // Only real root can give a folder away (not even root inside a user namespace).
        knbt::test::TempDir probe;
        struct stat st {};
        if (::chown(probe.path().c_str(), 65534, 65534) != 0 || ::stat(probe.path().c_str(), &st) != 0 ||
            st.st_uid != 65534)
            GTEST_SKIP() << "only real root can give a folder to another user";
    }
    CheckFallbackRuntimeFolder(
        [](const std::string& f, const std::string&) {
            ::mkdir(f.c_str(), 0700);
            ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
        },
        false);
}

// Whatever other users do with the runtime folder's name under /tmp, before or between two
// starts, the second start is told apart and brings the first to the front.
TEST(Startup, OneInstanceWhateverOthersDoInTheTemporaryFolder)
{
    EnsureApplication();
    struct Case {
        const char* what;
        std::function<void(const std::string& fallback, const std::string& elsewhere)> before;
        std::function<void(const std::string& fallback)> between;
    };
    const Case cases[] = {
        {"a link, removed after the first start",
         [](const std::string& f, const std::string& elsewhere) { ::symlink(elsewhere.c_str(), f.c_str()); },
         [](const std::string& f) { ::unlink(f.c_str()); }},
        // Another user's folder, which this user cannot open (as root: given away where that is
        // possible; a folder closed to everyone stands in elsewhere).
        {"a folder that cannot be opened",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0);
             if (::chown(f.c_str(), 65534, 65534) == 0) ::chmod(f.c_str(), 0700);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedTemporaryFolder tmp;
        ASSERT_TRUE(tmp.workReady);
        c.before(tmp.fallback, tmp.elsewhere);
        ExpectOneInstance(tmp.work, [&] {
            if (c.between) c.between(tmp.fallback);
        });
        EXPECT_TRUE(knbt::test::ListFolder(tmp.elsewhere).empty());
    }
}

// A local socket's path holds at most 107 bytes. The lock lives in the work folder whatever its
// length; the socket in the runtime folder. When even that is too long, the rule still holds and
// the second start, which cannot reach the first, says why.
TEST(Startup, OneInstanceWithALongWorkFolderPath)
{
    EnsureApplication();
    knbt::test::TempDir dir;
    const std::string longName(120, 'w');
    const QString work = QString::fromStdString(dir / longName);
    QString error;
    ASSERT_TRUE(PreparePrivateFolder(work, &error));
    ::mkdir((dir / "run").c_str(), 0700);
    {
        const ScopedVariable runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
        ExpectOneInstance(work);
    }

    ::mkdir((dir / longName + "/run").c_str(), 0700);
    const ScopedVariable runtime("XDG_RUNTIME_DIR", (dir / longName + "/run").c_str());
    knbt::test::LogCapture log;
    SingleInstance first("Veko", work);
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    SingleInstance second("Veko", work);
    EXPECT_EQ(second.Claim(), SingleInstance::Role::Second);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, 0);
    EXPECT_NE(log.Text().find("cannot listen on " + dir / longName + "/run/"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("the running instance does not listen"), std::string::npos) << log.Text();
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
