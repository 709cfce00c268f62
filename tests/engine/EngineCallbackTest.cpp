// The result callback fires once per process for the first complete and the first failed
// download. A process-wide rule: this program holds only this test.
#include "knbt.h"

#include "support/TestEnvironment.h"
#include "support/TestTorrents.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace knbt::test;

namespace {

std::vector<std::pair<int, KNBT_DOWNLOADER>> g_calls;

void Record(int32_t result, KNBT_DOWNLOADER handle)
{
    g_calls.emplace_back(result, handle);
}

KNBT_DOWNLOADER Add(const std::string& torrent, const std::string& dir, int storageMode)
{
    const std::u16string t = W(torrent), d = W(dir);
    return KNBT_Downloader_Initialize(t.c_str(), d.c_str(), nullptr, storageMode, 0, 0, 0, nullptr, 1, 1);
}

} // anonymous namespace

TEST(EngineCallback, FiresOncePerProcessForCompleteAndFailed)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    KNBT_SetDownloadResultCallback(Record);
    const auto a = MakeTorrent(dir + "/a.torrent", "a.bin", {{"a.bin", Bytes(30000, 11)}}, 16384, {}, dir + "/save");
    const auto b = MakeTorrent(dir + "/b.torrent", "b.bin", {{"b.bin", Bytes(30000, 12)}}, 16384, {}, dir + "/save");
    KNBT_DOWNLOADER ha = Add(a.torrentPath, dir + "/save", 1);
    KNBT_DOWNLOADER hb = Add(b.torrentPath, dir + "/save", 1);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    ASSERT_TRUE(
        WaitUntil([&] { return KNBT_Downloader_GetState(ha) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)));
    ASSERT_TRUE(
        WaitUntil([&] { return KNBT_Downloader_GetState(hb) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)));
    KNBT_Downloader_GetState(ha);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], std::make_pair(KNBT_RESULT_COMPLETE, ha));

    // Save folders below a plain file cannot be made: the full allocation fails, the torrents
    // report an error, and only the first one seen is reported.
    WriteFile(dir + "/plain", "x");
    const auto c = MakeTorrent(dir + "/c.torrent", "c", {{"c1.bin", Bytes(3000, 13)}, {"c2.bin", "z"}}, 16384, {}, "");
    const auto d = MakeTorrent(dir + "/d.torrent", "d", {{"d1.bin", Bytes(3000, 14)}, {"d2.bin", "z"}}, 16384, {}, "");
    KNBT_DOWNLOADER hc = Add(c.torrentPath, dir + "/plain/sub", 0);
    KNBT_DOWNLOADER hd = Add(d.torrentPath, dir + "/plain/sub", 0);
    ASSERT_NE(hc, nullptr);
    ASSERT_NE(hd, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(hc) == KNBT_STATE_ERROR; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(hd) == KNBT_STATE_ERROR; }, std::chrono::seconds(20)));
    KNBT_DOWNLOADER_INFO info;
    ASSERT_EQ(KNBT_GetDownloaderInfo(hd, &info), KNBT_OK);
    EXPECT_EQ(info.state, KNBT_STATE_ERROR);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1], std::make_pair(KNBT_RESULT_FAILED, hc));

    // The snapshot is taken only when a download is seen downloading; none was here.
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot{1, 99};
    KNBT_GetFirstDownloadingSnapshot(&snapshot);
    EXPECT_EQ(snapshot.valid, 0);
}
