/*
 * Tests the pure functions that turn libtorrent state into the engine's status record. MapState
 * maps library flags to a KNBT state, ScaleRate scales transfer rates, FillDownloaderInfo fills
 * the record from a torrent_status, CountInterestingPeers counts peers, and ScrapeDue decides when
 * a scrape is due. The two pad-file tests build real torrents with libtorrent. The second runs a
 * seeding session and a downloading session over loopback, so that the byte totals come from a
 * real transfer rather than from hand-set fields.
 */
#include "engine/DownloaderState.h"
#include "engine/Downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestTorrents.h"
#include "support/Wait.h"
#include "tools/loopback_settings.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"
#include "libtorrent/hex.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/torrent_info.hpp"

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
    // Precedence the table encodes: invalid beats everything else, then error, then checking;
    // paused overrides only the non-checking states.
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
        {false, lt::torrent_status::downloading, true, false, KNBT_STATE_QUEUED}, // no valid torrent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(MapState(c.valid, c.state, c.paused, c.error), c.expected);
    }
}

TEST(DownloaderState, RatesAreScaledAndTruncated)
{
    // The rate is multiplied by 1.15 and truncated: 1000 gives 1150.
    EXPECT_EQ(knbt::ScaleRate(1000), 1150);
    // 100 times 1.15 in double is just under 115, and truncation gives 114 rather than 115.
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
    // Filling the record with 0xAB first shows which fields FillDownloaderInfo always writes, even
    // without metadata.
    std::memset(&info, 0xAB, sizeof(info));
    knbt::FillDownloaderInfo(status, 2, info);
    EXPECT_EQ(info.downloadRate, 1150);
    EXPECT_EQ(info.uploadRate, 114);
    // reserved is set to -1 whatever the status holds.
    EXPECT_EQ(info.reserved, -1);
    // interestedPeers is the count passed in as the second argument, not anything taken from the
    // status.
    EXPECT_EQ(info.interestedPeers, 2);
    // Known peers add the connected and listed counts (3 + 4 = 7), and known seeds do the same (1
    // + 2 = 3).
    EXPECT_EQ(info.knownPeers, 7);
    EXPECT_EQ(info.knownSeeds, 3);
    // Wasted bytes are failed plus redundant bytes, 5 + 6 = 11.
    EXPECT_EQ(info.wastedBytes, 11u);
    EXPECT_EQ(info.state, KNBT_STATE_DOWNLOADING_METADATA);
    // Without metadata, every size field and the done percentage are zero, and the hash field is
    // zeroed completely.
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
    // A peer with flag 0x1 counts unless flag 0x100 is also set; 0x2 alone does not count, and 0x2
    // alongside 0x1 does not exclude. Peers 0 and 3 count, giving 2.
    EXPECT_EQ(knbt::CountInterestingPeers(peers), 2);
}

TEST(DownloaderState, ScrapeTiming)
{
    using knbt::Downloader;
    // With 5 the interval is 3,600,000 ticks; with -1 it is 300,000; with 0 no scrape is ever due.
    EXPECT_TRUE(Downloader::ScrapeDue(3600000, 0, 5));
    EXPECT_FALSE(Downloader::ScrapeDue(3599999, 0, 5));
    EXPECT_TRUE(Downloader::ScrapeDue(300000, 0, -1));
    EXPECT_FALSE(Downloader::ScrapeDue(299999, 0, -1));
    EXPECT_FALSE(Downloader::ScrapeDue(400000, 0, 0));
    // Across the wrap of the 32-bit tick count.
    EXPECT_FALSE(Downloader::ScrapeDue(1000, 0xFFFFFF00u, -1));
    EXPECT_TRUE(Downloader::ScrapeDue(300000, 0xFFFFFF00u, -1));
}

// A hybrid torrent (v1 and v2 hashes) of two files with a pad file between them, as the
// library makes them.
static std::shared_ptr<lt::torrent_info> HybridTorrentWithPadFile()
{
    const knbt::test::TempDir tempDir;
    const std::string& dir = tempDir.path();
    knbt::test::WriteFile(dir + "/pack/a.bin", knbt::test::Bytes(20000, 1));
    knbt::test::WriteFile(dir + "/pack/b.bin", knbt::test::Bytes(5000, 2));
    lt::file_storage fs;
    lt::add_files(fs, dir + "/pack");
    // With 16384-byte pieces, a.bin (20000 bytes) is padded up to 32768, and b.bin (5000) is
    // followed by a pad up to the next boundary.
    lt::create_torrent ct(fs, 16384); // hybrid; files start on piece boundaries
    // Hashes are read from the files just written under dir/pack.
    lt::set_piece_hashes(ct, dir);
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

TEST(DownloaderState, HybridTorrentWithPadFiles)
{
    const auto ti = HybridTorrentWithPadFile();
    ASSERT_TRUE(ti->info_hashes().has_v1());
    ASSERT_TRUE(ti->info_hashes().has_v2());
    ASSERT_EQ(ti->num_files(), 4) << "a.bin, a pad file, b.bin, a pad file";
    ASSERT_TRUE(ti->files().pad_file_at(lt::file_index_t(1)));

    lt::torrent_status st;
    st.torrent_file = ti;
    st.has_metadata = true;
    // total_done is set to the 25,000 real bytes, so 100% shows that the record's total leaves the
    // pad bytes out.
    st.total_done = 25000; // a seed: pad bytes are never counted as done
    KNBT_DOWNLOADER_INFO info{};
    knbt::FillDownloaderInfo(st, 0, info);
    EXPECT_EQ(info.totalSize, 25000u);
    EXPECT_FLOAT_EQ(info.donePercent, 100.0f);
    // For a hybrid torrent, the record carries the v1 hash as 40 lowercase hex characters.
    EXPECT_EQ(std::string(info.infoHash), lt::aux::to_hex(lt::span<char const>(ti->info_hashes().v1.data(), 20)))
        << "the v1 hash";
    EXPECT_EQ(knbt::PayloadSize(ti->files()), 25000);

    // The file list leaves the pad file out.
    EXPECT_EQ(knbt::PayloadFileIndex(ti->files(), 0), 0);
    EXPECT_EQ(knbt::PayloadFileIndex(ti->files(), 1), 2);
    EXPECT_EQ(knbt::PayloadFileIndex(ti->files(), 2), -1);
    EXPECT_EQ(knbt::PayloadFileIndex(ti->files(), -1), -1);
}

// A pad file that does not end on a piece boundary is data to the library: it is downloaded and
// counted in `total_done` like a real file. The record counts only the bytes of real files.
TEST(DownloaderState, PadFileOffAPieceBoundaryIsNotCountedAsDownloaded)
{
    const knbt::test::TempDir seedDir, downDir;
    const std::string a = knbt::test::Bytes(30000, 3), b = knbt::test::Bytes(60000, 4);
    knbt::test::WriteFile(seedDir / "pack/a.bin", a);
    knbt::test::WriteFile(seedDir / "pack/b.bin", b);
    lt::file_storage fs;
    fs.add_file("pack/a.bin", 30000);
    // The pad runs from 30000 to 80112. That is not a multiple of 16384, so b.bin starts inside a
    // piece and the pad bytes are transferred as data.
    fs.add_file("pack/.pad/50112", 50112, lt::file_storage::flag_pad_file); // ends at 80112
    fs.add_file("pack/b.bin", 60000);
    // The torrent is v1-only, so the library does not align files to pieces itself and the
    // unaligned pad stays as written.
    lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, seedDir.path());
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    const auto ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
    ASSERT_TRUE(ti->files().pad_file_at(lt::file_index_t(1)));

    struct Case {
        const char* what;
        bool wantB;
        // With a.bin alone, pieces 0 and 1 cover bytes 0 to 32768: all 30000 bytes of a.bin plus
        // 2768 pad bytes, of which only the 30000 count.
        std::uint64_t done; // real bytes in the pieces had at the end
    };
    const Case cases[] = {
        {"every file", true, 90000},
        // pieces 0 and 1 hold a.bin and the first 2768 bytes of the pad file
        {"a.bin only", false, 30000},
    };
    // Only error and status alerts are enabled for both sessions.
    const auto connectable = lt::alert_category::error | lt::alert_category::status;
    lt::session seed(
        lt::session_params(knbt::tools::loopback_settings(0, knbt::tools::encryption::library_default, connectable)));
    lt::add_torrent_params sp;
    sp.ti = ti;
    sp.save_path = seedDir.path();
    // Clearing paused and auto_managed starts the torrent at once, without waiting for the
    // session's queue.
    sp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const lt::torrent_handle seedHandle = seed.add_torrent(sp);
    // The download sessions below need a seed that has finished its check and is listening on a
    // port.
    ASSERT_TRUE(knbt::test::WaitUntil([&] { return seedHandle.status().is_seeding; }, std::chrono::seconds(20)));
    ASSERT_TRUE(knbt::test::WaitUntil([&] { return seed.listen_port() != 0; }, std::chrono::seconds(5)));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const knbt::test::TempDir save;
        lt::session down(lt::session_params(
            knbt::tools::loopback_settings(0, knbt::tools::encryption::library_default, connectable)));
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = save.path();
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        // Priorities follow storage order: a.bin, the pad, b.bin. Only a.bin is downloaded.
        if (!c.wantB) p.file_priorities = {lt::default_priority, lt::dont_download, lt::dont_download};
        const lt::torrent_handle h = down.add_torrent(p);
        // The downloader connects straight to the seed over loopback; no tracker is involved.
        h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seed.listen_port()));
        // Finished (and the piece list) counts pieces whose hash passed; the byte totals count
        // them once they are written too, a moment later.
        ASSERT_TRUE(knbt::test::WaitUntil(
            [&] {
                // The piece bitfield is queried too, so that each passed piece can be checked as
                // written through have_piece.
                const lt::torrent_status s = h.status(lt::torrent_handle::query_pieces);
                if (!s.is_finished) return false;
                for (const lt::piece_index_t i : s.pieces.range())
                    if (s.pieces.get_bit(i) && !h.have_piece(i)) return false;
                return true;
            },
            std::chrono::seconds(30)));

        const lt::torrent_status st =
            h.status(lt::torrent_handle::query_torrent_file | lt::torrent_handle::query_pieces);
        KNBT_DOWNLOADER_INFO info{};
        knbt::FillDownloaderInfo(st, 0, info);
        // The total is always the 90,000 real bytes, whichever files were selected.
        EXPECT_EQ(info.totalSize, 90000u);
        EXPECT_EQ(info.downloadedBytes, c.done);
        // For a.bin only, this is 30000 / 90000 * 100, about 33.33 percent, computed the same way
        // the record does.
        EXPECT_FLOAT_EQ(info.donePercent, static_cast<float>(static_cast<double>(c.done) / 90000.0 * 100.0));
    }
}
