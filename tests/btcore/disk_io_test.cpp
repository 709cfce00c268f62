// The engine's disk back end (the library's pread/pwrite back end with our disk and hash
// threads): whole transfers through it, with a disk cache of one block (every write holds
// the peer back) and a large one, and a torrent removed with its files while blocks are
// still queued for the disk.
#include "wire_fixture.hpp"

#include "libtorrent/alert_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace knbt::test;
using namespace std::chrono_literals;

namespace {

std::string data()
{
    // 6 MiB: many pieces of 32 KiB, each written block by block and hashed
    return noise_data(6 * 1024 * 1024 + 777, 29);
}

} // anonymous namespace

TEST(DiskBackEnd, TransfersAreByteIdentical)
{
    struct row {
        char const* name;
        int disk_cache;
        bool custom;
    };
    row const rows[] = {
        {"one-block cache, standard", 16 * 1024, false},
        {"one-block cache, custom with compression", 16 * 1024, true},
        {"7 MiB cache, standard", 7 * 1024 * 1024, false},
    };
    std::string const d = data();
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        SessionOptions so;
        so.posix_disk = true;
        so.max_queued_disk_bytes = r.disk_cache;
        Engine seed(d, {r.custom, r.custom, true}, so);
        ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
        Engine down(d, {r.custom, r.custom, false}, so);
        down.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(seed.port)));
        ASSERT_TRUE(wait_until_seeding(*down.session, down.handle, 60s));
        // every piece passed its hash, read back from the file the disk thread wrote
        EXPECT_EQ(down.handle.status().num_pieces, down.torrent.info->num_pieces());
        EXPECT_TRUE(down.downloaded() == d);
    }
}

TEST(DiskBackEnd, RemovedWithItsFilesWhileBlocksAreQueued)
{
    std::string const d = data();
    SessionOptions so;
    so.posix_disk = true;
    Engine seed(d, {false, false, true}, so);
    ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Engine down(d, {false, false, false}, so);
        down.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(seed.port)));
        // a few blocks in: the disk thread has writes and hashes in hand
        ASSERT_TRUE(WaitUntil([&] { return down.handle.status().total_wanted_done > 64 * 1024; }, 30s));
        down.session->remove_torrent(down.handle, lt::session::delete_files);
        ASSERT_TRUE(wait_for_alert(
            *down.session, [](lt::alert const* a) { return lt::alert_cast<lt::torrent_deleted_alert>(a) != nullptr; },
            30s));
        EXPECT_FALSE(std::filesystem::exists(down.save / "payload.bin"));
    }
    // the seed served every round and still serves
    EXPECT_TRUE(seed.handle.status().is_seeding);
}
