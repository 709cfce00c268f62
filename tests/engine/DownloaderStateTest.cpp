#include "engine/DownloaderState.h"
#include "engine/Downloader.h"

#include <gtest/gtest.h>

namespace lt = libtorrent;
using knbt::MapState;

TEST(DownloaderState, MapsLibraryStates)
{
    struct Case {
        bool valid;
        lt::torrent_status::state_t state;
        bool paused, error;
        KNBT_DOWNLOADER_STATE expected;
    };
    const Case cases[] = {
        {true, lt::torrent_status::checking_files, false, false, KNBT_STATE_CHECKING},
        {true, lt::torrent_status::checking_resume_data, false, false, KNBT_STATE_CHECKING},
        {true, lt::torrent_status::downloading_metadata, false, false, KNBT_STATE_DOWNLOADING_METADATA},
        {true, lt::torrent_status::downloading, false, false, KNBT_STATE_DOWNLOADING},
        {true, lt::torrent_status::finished, false, false, KNBT_STATE_FINISHED},
        {true, lt::torrent_status::seeding, false, false, KNBT_STATE_SEEDING},
        {true, lt::torrent_status::downloading, true, false, KNBT_STATE_PAUSED},
        {true, lt::torrent_status::seeding, true, false, KNBT_STATE_PAUSED},
        {true, lt::torrent_status::downloading_metadata, true, false, KNBT_STATE_PAUSED},
        {true, lt::torrent_status::checking_files, true, false, KNBT_STATE_CHECKING}, // paused while checking
        {true, lt::torrent_status::seeding, true, true, KNBT_STATE_ERROR},            // error wins
        {true, lt::torrent_status::downloading, false, true, KNBT_STATE_ERROR},
        {false, lt::torrent_status::downloading, true, false, KNBT_STATE_QUEUED},     // no valid torrent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(MapState(c.valid, c.state, c.paused, c.error), c.expected);
    }
}

TEST(DownloaderState, RatesAreScaledAndTruncated)
{
    EXPECT_EQ(knbt::ScaleRate(1000), 1150);
    EXPECT_EQ(knbt::ScaleRate(100), 114); // 114.99999999999999
    EXPECT_EQ(knbt::ScaleRate(0), 0);
}

TEST(DownloaderState, RecordWithoutMetadata)
{
    lt::torrent_status status;
    status.download_payload_rate = 1000;
    status.upload_payload_rate = 100;
    status.num_peers = 3;
    status.list_peers = 4;
    status.num_seeds = 1;
    status.list_seeds = 2;
    status.total_failed_bytes = 5;
    status.total_redundant_bytes = 6;
    status.state = lt::torrent_status::downloading_metadata;
    KNBT_DOWNLOADER_INFO info;
    std::memset(&info, 0xAB, sizeof(info));
    knbt::FillDownloaderInfo(status, 2, info);
    EXPECT_EQ(info.downloadRate, 1150);
    EXPECT_EQ(info.uploadRate, 114);
    EXPECT_EQ(info.reserved, -1);
    EXPECT_EQ(info.interestedPeers, 2);
    EXPECT_EQ(info.knownPeers, 7);
    EXPECT_EQ(info.knownSeeds, 3);
    EXPECT_EQ(info.wastedBytes, 11u);
    EXPECT_EQ(info.state, KNBT_STATE_DOWNLOADING_METADATA);
    EXPECT_EQ(info.totalSize, 0u);
    EXPECT_EQ(info.pieceCount, 0);
    EXPECT_EQ(info.pieceSize, 0);
    EXPECT_EQ(info.donePercent, 0.0f);
    for (char c : info.infoHash) ASSERT_EQ(c, 0);
}

TEST(DownloaderState, InterestingPeersLeaveOutQueuedOnes)
{
    std::vector<lt::peer_info> peers(4);
    peers[0].flags = lt::peer_flags_t(0x1);
    peers[1].flags = lt::peer_flags_t(0x1 | 0x100);
    peers[2].flags = lt::peer_flags_t(0x2);
    peers[3].flags = lt::peer_flags_t(0x1 | 0x2);
    EXPECT_EQ(knbt::CountInterestingPeers(peers), 2);
}

TEST(DownloaderState, ScrapeTiming)
{
    using knbt::Downloader;
    EXPECT_TRUE(Downloader::ScrapeDue(3600000, 0, 5));
    EXPECT_FALSE(Downloader::ScrapeDue(3599999, 0, 5));
    EXPECT_TRUE(Downloader::ScrapeDue(300000, 0, -1));
    EXPECT_FALSE(Downloader::ScrapeDue(299999, 0, -1));
    EXPECT_FALSE(Downloader::ScrapeDue(400000, 0, 0));
    // Across the wrap of the 32-bit tick count.
    EXPECT_FALSE(Downloader::ScrapeDue(1000, 0xFFFFFF00u, -1));
    EXPECT_TRUE(Downloader::ScrapeDue(300000, 0xFFFFFF00u, -1));
}
