// The kernel's effect on the session, read back from the session itself. The engine is driven
// through its C interface; only the checks look inside. Runs in a private network namespace.
#include "engine/BTKernel.h"
#include "engine/Downloader.h"
#include "engine/LibraryHooks.h"
#include "engine/knbt.h"

#include "btcore/file_check_throttle.hpp"

#include "support/TestEnvironment.h"
#include "support/TestTorrents.h"

#include <gtest/gtest.h>

#include "libtorrent/announce_entry.hpp"
#include "libtorrent/settings_pack.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

// Value-initialising p leaves every other field zero; the ports span first to first + 10, for
// example 9305 to 9315. The static_cast keeps only the low 16 bits, so inputs above 65535 would
// wrap.
KNBT_STARTUP_PARAM Start(std::uint32_t flags, int first)
{
    KNBT_STARTUP_PARAM p{};
    p.flags = flags;
    p.firstPort = static_cast<std::uint16_t>(first);
    p.lastPort = static_cast<std::uint16_t>(first + 10);
    return p;
}

// Returns a fresh copy of the session's current settings, so each call sees changes made since the
// last one; GetInstance(true) creates the kernel if it does not exist yet.
lt::settings_pack Settings()
{
    return knbt::BTKernel::GetInstance(true)->Session().get_settings();
}

// Builds a one-file torrent of 20000 bytes with 16384-byte pieces, which gives 2 pieces, adds it
// through the C interface with the paused flag as the fifth argument, and maps the returned handle
// back to the kernel's Downloader.
knbt::Downloader* AddWithTrackers(const std::string& dir, const std::string& name,
                                  const std::vector<std::string>& trackers, bool paused)
{
    const auto t = MakeTorrent(dir + "/" + name + ".torrent", name, {{name, Bytes(20000, 21)}}, 16384, trackers, "");
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save");
    KNBT_DOWNLOADER h =
        KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), nullptr, 1, paused ? 1 : 0, 0, 0, nullptr, 1, 1);
    return knbt::BTKernel::GetInstance(true)->FindDownloader(h);
}

} // anonymous namespace

// This test depends on running before any other test in the process creates the kernel, since it
// expects GetInstance(false) to be null until the first call that needs the kernel.
TEST(EngineKernel, OnlyCallsThatNeedTheKernelCreateIt)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const std::u16string missing = W(dir + "/missing.torrent"), save = W(dir + "/save");
    KNBT_SetDownloadResultCallback(nullptr);
    InitializeBtSuppDll();
    KNBT_FreeDownloaderPeerInfoList(nullptr);
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot;
    KNBT_GetFirstDownloadingSnapshot(&snapshot);
    // The missing torrent file makes Initialize return null without creating the kernel, as the
    // next check confirms.
    EXPECT_EQ(KNBT_Downloader_Initialize(missing.c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 1, 1), nullptr);
    EXPECT_EQ(knbt::BTKernel::GetInstance(false), nullptr);
    EXPECT_EQ(KNBT_Downloader_GetState(nullptr), KNBT_STATE_ERROR);
    // GetState, even on handle 0, is the first call here that creates the kernel.
    EXPECT_NE(knbt::BTKernel::GetInstance(false), nullptr);
}

TEST(EngineKernel, FlagsZeroLeaveDhtAloneAndTuningIsReadBack)
{
    ASSERT_EQ(KNBT_Startup(Start(0, 9305)), 1);
    knbt::BTKernel* kernel = knbt::BTKernel::GetInstance(false);
    ASSERT_NE(kernel, nullptr);
    EXPECT_FALSE(kernel->DhtStarted());
    EXPECT_EQ(Settings().get_str(lt::settings_pack::dht_bootstrap_nodes), "");
    EXPECT_EQ(Settings().get_str(lt::settings_pack::peer_fingerprint), "-KN3600-");
    // The limit stays away from the tuned value of 4000 until the tuning flag is given.
    EXPECT_NE(Settings().get_int(lt::settings_pack::connections_limit), 4000);
    // Flags 0 switch nothing off: the session's default features keep running.
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_upnp));
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_natpmp));
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_lsd));
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_dht));

    // A second Startup on the existing kernel with the tuning flag applies the tuned values below
    // and still leaves DHT off.
    ASSERT_EQ(KNBT_Startup(Start(KNBT_TUNE_SETTINGS, 9305)), 1);
    const lt::settings_pack s = Settings();
    EXPECT_EQ(s.get_int(lt::settings_pack::request_timeout), 10);
    EXPECT_EQ(s.get_int(lt::settings_pack::peer_timeout), 20);
    EXPECT_EQ(s.get_int(lt::settings_pack::allowed_fast_set_size), 0);
    EXPECT_EQ(s.get_int(lt::settings_pack::max_rejects), 10);
    EXPECT_EQ(s.get_int(lt::settings_pack::unchoke_slots_limit), 1000);
    EXPECT_EQ(s.get_int(lt::settings_pack::connections_limit), 4000);
    EXPECT_FALSE(kernel->DhtStarted());

    KNBT_SetUploadSpeedLimit(5000);
    KNBT_SetDownloadSpeedLimit(7000);
    EXPECT_EQ(Settings().get_int(lt::settings_pack::upload_rate_limit), 5000);
    EXPECT_EQ(Settings().get_int(lt::settings_pack::download_rate_limit), 7000);
    // A negative upload limit is stored as 0, and the download limit is left untouched.
    KNBT_SetUploadSpeedLimit(-1);
    EXPECT_EQ(Settings().get_int(lt::settings_pack::upload_rate_limit), 0);
    EXPECT_EQ(Settings().get_int(lt::settings_pack::download_rate_limit), 7000);
}

TEST(EngineKernel, DhtStartsOnceWithTheConfiguredBootstrapList)
{
    ASSERT_EQ(KNBT_Startup(Start(KNBT_START_DHT | KNBT_START_LSD, 9325)), 1);
    knbt::BTKernel* kernel = knbt::BTKernel::GetInstance(false);
    EXPECT_TRUE(kernel->DhtStarted());
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_dht));
    EXPECT_EQ(Settings().get_str(lt::settings_pack::dht_bootstrap_nodes), "127.0.0.1:1");
    // A later start request does not undo or repeat the running DHT; it stays enabled.
    KNBT_DHT_Start(0);
    EXPECT_TRUE(Settings().get_bool(lt::settings_pack::enable_dht));
}

TEST(EngineKernel, TrackerAlertsDropTheNamedTrackerButNeverTheLastOne)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const std::vector<std::string> three = {"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce",
                                            "http://127.0.0.1:3/announce"};
    knbt::Downloader* d = AddWithTrackers(dir, "three", three, true);
    knbt::Downloader* one = AddWithTrackers(dir, "one", {"http://127.0.0.1:4/announce"}, true);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(one, nullptr);
    auto urls = [](knbt::Downloader* x) {
        std::vector<std::string> list;
        for (const lt::announce_entry& e : x->Handle().trackers()) list.push_back(e.url);
        return list;
    };
    // The tracker alerts are fed under the kernel's lock; since the mutex is recursive, the same
    // thread can lock it again inside the called code without deadlocking.
    std::recursive_mutex& lock = knbt::BTKernel::GetInstance(false)->Lock();
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // The URL in the parentheses matches none of the torrent's trackers, so the list stays as
        // it was.
        d->OnTrackerAlert("three: no such tracker (http://127.0.0.1:9/announce)", false);
        EXPECT_EQ(urls(d), three);
        // Naming the second tracker removes only that tracker, and the other two keep their order.
        d->OnTrackerAlert("three: received peers: 0 (http://127.0.0.1:2/announce)", true);
        EXPECT_EQ(urls(d), (std::vector<std::string>{three[0], three[2]}));
        // A torrent with one tracker keeps it even when the alert names it.
        one->OnTrackerAlert("one: error (http://127.0.0.1:4/announce)", false);
        EXPECT_EQ(urls(one).size(), 1u);
        // Empty and null messages name no tracker and change nothing.
        d->OnTrackerAlert("", false);
        d->OnTrackerAlert(nullptr, false);
        EXPECT_EQ(urls(d).size(), 2u);
    }
}

TEST(EngineKernel, RealTrackerErrorsShrinkTheListToOne)
{
    ASSERT_EQ(KNBT_Startup(Start(0, 9345)), 1);
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    // Nothing listens on these loopback ports: every announce fails at once.
    knbt::Downloader* d = AddWithTrackers(
        dir, "shrink", {"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce", "http://127.0.0.1:3/announce"},
        false);
    knbt::Downloader* one = AddWithTrackers(dir, "single", {"http://127.0.0.1:4/announce"}, false);
    ASSERT_NE(d, nullptr);
    // Waits until failed announces have cut the three trackers down to one, then sleeps for a
    // second to show that the last tracker is never removed as well.
    EXPECT_TRUE(WaitUntil([&] { return d->Handle().trackers().size() == 1; }, std::chrono::seconds(20)));
    ::usleep(1000000);
    EXPECT_EQ(d->Handle().trackers().size(), 1u);
    EXPECT_EQ(one->Handle().trackers().size(), 1u);
}

TEST(EngineKernel, SaveFolderNormalisationAndResumeFileLimit)
{
    using knbt::BTKernel;
    // One trailing slash or backslash, or a run of them, becomes a single '/'; a missing one is
    // added, and an empty path becomes "/".
    EXPECT_EQ(BTKernel::NormaliseSaveDir(u"/data/games//"), u"/data/games/");
    EXPECT_EQ(BTKernel::NormaliseSaveDir(u"/data/games\\"), u"/data/games/");
    EXPECT_EQ(BTKernel::NormaliseSaveDir(u"/data/games"), u"/data/games/");
    EXPECT_EQ(BTKernel::NormaliseSaveDir(u""), u"/");

    const TempDir tempDir;
    const std::string dir = tempDir.path();
    std::vector<char> bytes;
    // The size limit includes 8,000,000 bytes exactly: that size is read, while one byte more is
    // refused.
    WriteFile(dir + "/max", std::string(8000000, 'x'));
    EXPECT_TRUE(BTKernel::ReadResumeFile(dir + "/max", bytes));
    EXPECT_EQ(bytes.size(), 8000000u);
    WriteFile(dir + "/over", std::string(8000001, 'x'));
    EXPECT_FALSE(BTKernel::ReadResumeFile(dir + "/over", bytes));
    EXPECT_FALSE(BTKernel::ReadResumeFile(dir + "/missing", bytes));
    WriteFile(dir + "/empty", "");
    // The vector still holds 8,000,000 bytes from the earlier read, so the emptiness check proves
    // it is replaced, not appended to.
    EXPECT_TRUE(BTKernel::ReadResumeFile(dir + "/empty", bytes));
    EXPECT_TRUE(bytes.empty());

    // An oversized resume file does not stop the add.
    const auto t = MakeTorrent(dir + "/r.torrent", "r.bin", {{"r.bin", Bytes(1000, 22)}}, 16384, {}, "");
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save"), resume = W(dir + "/over");
    // Passing the oversized file as the resume file still gives a handle.
    EXPECT_NE(KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), resume.c_str(), 1, 1, 0, 0, nullptr, 1, 1), nullptr);
}

TEST(EngineKernel, FileCheckOfTheDiskBackEndGoesThroughTheThrottle)
{
    // A torrent whose 40 pieces are already on disk is checked when it is added: every piece
    // of that check passes the throttle, whichever disk back end the session runs.
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const int pieces = 40;
    // 40 pieces of 16384 bytes make a 655360-byte file, written under the save folder before the
    // add.
    const auto t =
        MakeTorrent(dir + "/c.torrent", "c.bin", {{"c.bin", Bytes(pieces * 16384, 23)}}, 16384, {}, dir + "/save");
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save");
    // The throttle count is cumulative for the whole process, so the test compares a difference
    // against a reading taken before the add.
    const std::uint64_t before = lt::aux::file_check_pieces_throttled();
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 1, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)))
        << "state " << KNBT_Downloader_GetState(h);
    // At least, not exactly: other checks running at the same time may also pass the throttle.
    EXPECT_GE(lt::aux::file_check_pieces_throttled() - before, std::uint64_t(pieces));
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineKernel, ReleaseWithFilesLeavesNoResumeFileOfASaveUnderWay)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    // No data and no peers: the download neither finishes nor saves by itself.
    const auto t = MakeTorrent(dir + "/w.torrent", "w.bin", {{"w.bin", Bytes(200000, 23)}}, 16384, {}, "");
    // The resume file sits in a subfolder of its own, so any file found there afterwards can only
    // come from this torrent's saves.
    const std::string resume = dir + "/work/w.knbt";
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save"), r = W(resume);
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), r.c_str(), 1, 0, 0, 0, nullptr, 1, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(
        WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_DOWNLOADING; }, std::chrono::seconds(20)));
    // A save asked for just before the release, as the finish asks for one: it is written
    // after the torrent's queued writes, on the library's threads.
    knbt::Downloader* d = knbt::BTKernel::GetInstance(true)->FindDownloader(h);
    ASSERT_NE(d, nullptr);
    // Asks for a save while the torrent is still downloading, just before the release that also
    // deletes the files.
    knbt::RequestResumeFile(d->Handle(), r);
    EXPECT_EQ(KNBT_Downloader_Release(h, 1), 0u);
    // Once every save asked for has been written, none has brought the file back.
    EXPECT_TRUE(knbt::WaitForResumeFile(r, static_cast<int>(1000 * 10 * TimeScale())));
    EXPECT_FALSE(FileExists(resume));
}
