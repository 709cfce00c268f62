// The engine's disk back end (the library's pread/pwrite back end with our disk and hash
// threads): whole transfers through it, with a disk cache of one block (every write holds
// the peer back) and a large one, a torrent removed with its files while blocks are still
// queued for the disk, and, driven directly as the library's torrents drive it, its one pool
// of open files, the order of its answers and its answer to a write that takes nothing.
#include "disk_faults.hpp"
#include "wire_fixture.hpp"

#include "libtorrent/alert_types.hpp"
#include "libtorrent/aux_/session_settings.hpp"
#include "libtorrent/disk_interface.hpp"
#include "libtorrent/file_storage.hpp"
#include "libtorrent/hasher.hpp"
#include "libtorrent/io_context.hpp"
#include "libtorrent/performance_counters.hpp"
#include "libtorrent/posix_disk_io.hpp"
#include "libtorrent/storage_defs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <vector>

using namespace knbt::test;
using namespace std::chrono_literals;

namespace {

std::string data()
{
    // 6 MiB: many pieces of 32 KiB, each written block by block and hashed
    return noise_data(6 * 1024 * 1024 + 777, 29);
}

// The back end without a session: jobs go in on the test's thread, and their answers run
// there while run_until polls.
struct DirectDisk {
    explicit DirectDisk(int file_pool_size)
    {
        settings.set_int(lt::settings_pack::file_pool_size, file_pool_size);
        disk = lt::posix_disk_io_constructor(ios, settings, counters);
    }
    ~DirectDisk()
    {
        torrents.clear();
        disk->abort(true);
    }

    struct Torrent {
        lt::file_storage files;
        std::string path;
        lt::storage_holder storage;
    };

    // `count` files of `file_size` bytes in `path`/t, in pieces of `piece_size`.
    Torrent& add(std::string const& path, int count, int file_size, int piece_size)
    {
        torrents.emplace_back();
        Torrent& t = torrents.back();
        for (int i = 0; i < count; ++i) t.files.add_file("t/f" + std::to_string(i), file_size);
        t.files.set_piece_length(piece_size);
        t.files.set_num_pieces(int((t.files.total_size() + piece_size - 1) / piece_size));
        t.path = path;
        lt::aux::vector<lt::download_priority_t, lt::file_index_t> const priorities;
        lt::storage_params const params(t.files, nullptr, t.path, lt::storage_mode_sparse, priorities,
                                        lt::sha1_hash(std::string(20, char('a' + torrents.size())).c_str()));
        t.storage = disk->new_torrent(params, {});
        return t;
    }

    void write(Torrent& t, int piece, int start, std::string const& block, std::function<void()> answered)
    {
        lt::peer_request const r{lt::piece_index_t(piece), start, int(block.size())};
        disk->async_write(t.storage, r, block.data(), {}, [this, a = std::move(answered)](lt::storage_error const& e) {
            if (e) ++errors;
            a();
        });
        disk->submit_jobs();
    }

    template <typename Condition> bool run_until(Condition&& condition, std::chrono::milliseconds timeout)
    {
        return WaitUntil(
            [&] {
                ios.restart();
                ios.poll();
                return condition();
            },
            timeout, 1ms);
    }

    lt::io_context ios;
    lt::aux::session_settings settings;
    lt::counters counters;
    std::unique_ptr<lt::disk_interface> disk;
    std::list<Torrent> torrents;
    int errors = 0;
};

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

TEST(DiskBackEnd, OpenFilesOfAllTorrentsShareOneLimitAndAStoppedTorrentClosesItsFiles)
{
    TempDir dir;
    DirectDisk d(4);
    std::string const block = noise_data(16 * 1024, 5);
    int answered = 0;
    std::vector<DirectDisk::Torrent*> torrents;
    for (int t = 0; t < 3; ++t) torrents.push_back(&d.add(dir / std::to_string(t), 6, 16 * 1024, 16 * 1024));
    // one block into every file, torrent after torrent: the last torrent's files were used last
    for (auto* t : torrents)
        for (int piece = 0; piece < 6; ++piece) d.write(*t, piece, 0, block, [&] { ++answered; });
    ASSERT_TRUE(d.run_until([&] { return answered == 18; }, 20s));
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(open_files_under(dir.path()), 4);
    EXPECT_EQ(open_files_under(torrents[2]->path), 4);

    // the limit follows the setting
    d.settings.set_int(lt::settings_pack::file_pool_size, 2);
    d.disk->settings_updated();
    EXPECT_EQ(open_files_under(dir.path()), 2);

    bool stopped = false;
    d.disk->async_stop_torrent(torrents[2]->storage, [&] { stopped = true; });
    d.disk->submit_jobs();
    ASSERT_TRUE(d.run_until([&] { return stopped; }, 20s));
    EXPECT_EQ(open_files_under(dir.path()), 0);
}

TEST(DiskBackEnd, ClearPieceAnswersAfterThePiecesWritesAndHash)
{
    struct row {
        char const* name;
        DiskFault held;
        std::vector<std::string> before_release;
    };
    row const rows[] = {
        {"writes held on the disk thread", DiskFault::hold_writes, {}},
        {"hash held on a hash thread", DiskFault::hold_reads, {"write", "write"}},
    };
    std::string const piece = noise_data(32 * 1024, 9);
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        DirectDisk d(8);
        DirectDisk::Torrent& t = d.add(dir.path(), 1, 32 * 1024, 32 * 1024);
        std::vector<std::string> answers;
        auto fault = std::make_unique<DiskFaultScope>(r.held, dir.path());
        d.write(t, 0, 0, piece.substr(0, 16 * 1024), [&] { answers.push_back("write"); });
        d.write(t, 0, 16 * 1024, piece.substr(16 * 1024), [&] { answers.push_back("write"); });
        lt::sha1_hash hash;
        d.disk->async_hash(t.storage, lt::piece_index_t(0), {}, lt::disk_interface::v1_hash,
                           [&](lt::piece_index_t, lt::sha1_hash const& h, lt::storage_error const& e) {
                               EXPECT_FALSE(e.ec) << e.ec.message();
                               hash = h;
                               answers.push_back("hash");
                           });
        d.disk->async_clear_piece(t.storage, lt::piece_index_t(0),
                                  [&](lt::piece_index_t) { answers.push_back("clear"); });
        d.disk->submit_jobs();
        // a thread waits in the held call; what may answer meanwhile has time to
        ASSERT_TRUE(WaitUntil([&] { return fault->hits() > 0; }, 20s));
        d.run_until([&] { return answers.size() > r.before_release.size(); }, 300ms);
        EXPECT_EQ(answers, r.before_release);
        fault.reset();
        ASSERT_TRUE(d.run_until([&] { return answers.size() == 4; }, 20s));
        EXPECT_EQ(answers, (std::vector<std::string>{"write", "write", "hash", "clear"}));
        EXPECT_EQ(hash, lt::hasher(piece.data(), int(piece.size())).final());
    }
}

TEST(DiskBackEnd, AWriteThatTakesNothingIsAFileErrorOfTheTorrent)
{
    std::string const d = noise_data(1024 * 1024, 31);
    SessionOptions so;
    so.posix_disk = true;
    Engine seed(d, {false, false, true}, so);
    ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
    Engine down(d, {false, false, false}, so);
    // ends before the sessions: a back end that retried such writes for ever would hold its
    // disk thread, and the session's end with it, until the writes go through again
    DiskFaultScope zero(DiskFault::zero_writes, down.save.path());
    down.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(seed.port)));
    lt::error_code error;
    lt::operation_t op = lt::operation_t::unknown;
    std::string file;
    ASSERT_TRUE(wait_for_alert(
        *down.session,
        [&](lt::alert const* a) {
            auto const* e = lt::alert_cast<lt::file_error_alert>(a);
            if (e == nullptr) return false;
            error = e->error;
            op = e->op;
            file = e->filename();
            return true;
        },
        20s));
    EXPECT_EQ(error, boost::system::errc::io_error) << error.message();
    EXPECT_EQ(op, lt::operation_t::file_write);
    EXPECT_EQ(std::filesystem::path(file).filename(), "payload.bin");
    EXPECT_GT(zero.hits(), 0);
    // the torrent stops with the error
    EXPECT_TRUE(WaitUntil(
        [&] { return down.handle.status().errc && down.handle.status().flags & lt::torrent_flags::paused; }, 10s));
}
