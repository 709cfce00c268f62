// A download whose files cannot be written (no access, a folder that cannot be made, a
// read-only file system, a full disk, a folder in a file's place) goes into the error state as
// soon as a peer sends data, fires the failure result, and the peer log names the cause, by
// the time the state query reports the error.
//
// Each case runs in its own process (one result callback per process). main() puts the process
// into a user and mount namespace of its own before anything else starts, mounts a read-only
// folder and a small tmpfs there, and then gives up its effective capabilities, so that even
// the namespace's root meets the folder's permission bits. The data comes from a stock session
// of the library in the same process, which connects to the engine on loopback.
#include "engine/BTKernel.h"
#include "engine/knbt.h"

#include "support/TempDir.h"
#include "support/TestEnvironment.h"
#include "support/TestTorrents.h"
#include "support/Wait.h"
#include "tools/loopback_settings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "libtorrent/session.hpp"
#include "libtorrent/torrent_info.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

struct Sandbox {
    bool ready = false;
    std::string reason;            // why it is not ready
    std::unique_ptr<TempDir> root; // holds the two mount points
    std::string readOnly;          // a read-only bind mount of an empty folder
    std::string full;              // a tmpfs of 256 KiB
};

Sandbox g_sandbox;

bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool SetEffectiveCapabilities(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& d : data) d.effective = on ? d.permitted : 0;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs single-threaded, before the engine or any session exists.
void EnterSandbox()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        g_sandbox.reason = std::string("cannot create a user and mount namespace: ") + std::strerror(errno);
        return;
    }
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        g_sandbox.reason = std::string("cannot map the user into its namespace: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_sandbox.reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    g_sandbox.root = std::make_unique<TempDir>();
    g_sandbox.readOnly = *g_sandbox.root / "read-only";
    g_sandbox.full = *g_sandbox.root / "full";
    ::mkdir(g_sandbox.readOnly.c_str(), 0755);
    ::mkdir(g_sandbox.full.c_str(), 0755);
    if (::mount("knbt-test", g_sandbox.full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0) {
        g_sandbox.reason = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
        return;
    }
    if (::mount(g_sandbox.readOnly.c_str(), g_sandbox.readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, g_sandbox.readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        g_sandbox.reason = std::string("cannot make a read-only bind mount: ") + std::strerror(errno);
        return;
    }
    if (!SetEffectiveCapabilities(false)) {
        g_sandbox.reason = std::string("cannot give up the capabilities: ") + std::strerror(errno);
        return;
    }
    g_sandbox.ready = true;
}

void LeaveSandbox()
{
    if (g_sandbox.root == nullptr) return;
    SetEffectiveCapabilities(true);
    ::umount2(g_sandbox.full.c_str(), MNT_DETACH);
    ::umount2(g_sandbox.readOnly.c_str(), MNT_DETACH);
    g_sandbox.root.reset();
}

std::vector<std::pair<int, KNBT_DOWNLOADER>> g_results;

void Record(int32_t result, KNBT_DOWNLOADER handle)
{
    g_results.emplace_back(result, handle);
}

enum class Folder { Locked, MissingUnderLocked, ReadOnly, Full, FolderInPlaceOfTheFile };

struct Case {
    const char* name;
    Folder folder;
    const char* cause; // the system's text for the error
    unsigned seed;     // of the data: every case its own torrent, as the engines' local
                       // discovery would otherwise bring them together
    // The library puts the torrent in error itself, which the state query sees at once. The
    // case holds the kernel lock until then, so that the alert thread, which looks every
    // 100 ms, has not handled the error's alert yet, as a caller may well ask first.
    bool libraryError = false;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

class FileError : public testing::TestWithParam<Case> {};

TEST_P(FileError, PutsTheDownloadIntoErrorAndLogsTheCause)
{
    const Case& c = GetParam();
    const TempDir tempDir;
    const std::string& dir = tempDir.path();
    std::string save;
    switch (c.folder) {
    case Folder::Locked:
    case Folder::MissingUnderLocked: {
        const std::string locked = dir + "/locked";
        ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
        ::chmod(locked.c_str(), 0555); // whatever the umask left
        const std::string probe = locked + "/probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            ::chmod(locked.c_str(), 0755);
            GTEST_SKIP() << "a folder without write permission is still writable here (" << g_sandbox.reason << ")";
        }
        save = c.folder == Folder::Locked ? locked : locked + "/sub/folder";
        break;
    }
    case Folder::ReadOnly:
    case Folder::Full:
        if (!g_sandbox.ready) GTEST_SKIP() << g_sandbox.reason;
        save = c.folder == Folder::ReadOnly ? g_sandbox.readOnly : g_sandbox.full;
        break;
    case Folder::FolderInPlaceOfTheFile:
        save = dir + "/save";
        ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((save + "/big.bin").c_str(), 0755), 0);
        break;
    }

    // 1 MiB: four times what the small tmpfs holds.
    const auto made =
        MakeTorrent(dir + "/big.torrent", "big.bin", {{"big.bin", Bytes(1 << 20, c.seed)}}, 16384, {}, dir + "/seed");

    lt::session seed(lt::session_params(
        knbt::tools::loopback_settings(0, knbt::tools::encryption::library_default, lt::alert_category::error)));
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(made.torrentPath);
    params.save_path = dir + "/seed";
    params.flags |= lt::torrent_flags::seed_mode;
    const lt::torrent_handle seeding = seed.add_torrent(std::move(params));

    KNBT_SetDownloadResultCallback(Record);
    KNBT_STARTUP_PARAM start{};
    start.firstPort = 9845;
    start.lastPort = 9875;
    ASSERT_EQ(KNBT_Startup(start), 1);
    const int port = knbt::BTKernel::GetInstance(false)->Session().listen_port();
    ASSERT_GT(port, 0);

    const std::u16string torrent = W(made.torrentPath), folder = W(save);
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(torrent.c_str(), folder.c_str(), nullptr, 1, 0, 0, 0, nullptr, 0, 0);
    ASSERT_NE(h, nullptr);

    std::unique_lock<std::recursive_mutex> alertsWait(knbt::BTKernel::GetInstance(false)->Lock(), std::defer_lock);
    if (c.libraryError) alertsWait.lock();
    // The seed calls the engine; again now and then, should a connection be refused while the
    // engine still checks its (missing) files.
    Clock::time_point nextCall = Clock::now();
    const bool failed = WaitUntil(
        [&] {
            if (Clock::now() >= nextCall) {
                nextCall = Clock::now() + std::chrono::seconds(2);
                seeding.connect_peer(
                    lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
            }
            return KNBT_Downloader_GetState(h) == KNBT_STATE_ERROR;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(failed) << "state " << KNBT_Downloader_GetState(h);
    // The caller may release the download and end at once: the cause is on record already.
    const std::string logAtError = ReadFile(Paths().peerLogDir + "/knbtpeerlog.txt");
    if (alertsWait.owns_lock()) alertsWait.unlock();
    const std::size_t firstCause = logAtError.find("file error: ");
    EXPECT_NE(firstCause, std::string::npos) << logAtError;
    EXPECT_NE(logAtError.find("big.bin", firstCause), std::string::npos) << logAtError;

    KNBT_DOWNLOADER_INFO info;
    ASSERT_EQ(KNBT_GetDownloaderInfo(h, &info), KNBT_OK);
    EXPECT_EQ(info.state, KNBT_STATE_ERROR);
    EXPECT_LT(info.downloadedBytes, 1u << 20);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0], std::make_pair(int{KNBT_RESULT_FAILED}, h));

    // The library may put the torrent in error itself (a failed write is followed by a failed
    // read of the same piece, "no such file") before the engine's alert thread, which looks
    // every 100 ms, has logged the write's error; each cause gets its line.
    std::string log;
    const auto causeLine = [&] {
        for (std::size_t at = log.find("file error: "); at != std::string::npos;
             at = log.find("file error: ", at + 1)) {
            const std::size_t end = log.find("\r\n", at);
            if (end == std::string::npos) break;
            const std::string text = log.substr(at, end - at);
            if (text.find(c.cause) != std::string::npos) return text;
        }
        return std::string();
    };
    const bool logged = WaitUntil(
        [&] {
            log = ReadFile(Paths().peerLogDir + "/knbtpeerlog.txt");
            return !causeLine().empty();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(logged) << log;
    EXPECT_NE(causeLine().find("big.bin"), std::string::npos) << log;

    // It stays in error: the torrent was paused and does not go back to downloading.
    ::usleep(500000);
    EXPECT_EQ(KNBT_Downloader_GetState(h), KNBT_STATE_ERROR);
    EXPECT_EQ(g_results.size(), 1u);
    KNBT_Downloader_Release(h, 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, FileError,
                         testing::Values(Case{"Unwritable", Folder::Locked, "Permission denied", 31},
                                         Case{"CannotBeCreated", Folder::MissingUnderLocked, "Permission denied", 32},
                                         Case{"ReadOnly", Folder::ReadOnly, "Read-only file system", 33},
                                         Case{"DiskFull", Folder::Full, "No space left on device", 34},
                                         Case{"FolderInPlaceOfTheFile", Folder::FolderInPlaceOfTheFile,
                                              "Is a directory", 35, true}),
                         CaseName);

} // anonymous namespace

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing) EnterSandbox();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    LeaveSandbox();
    return result;
}
