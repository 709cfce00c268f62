// The engine's disk back end and data files that change under it: a file that another process
// cuts, deletes or replaces during a download is a file error of the torrent (never a hash
// failure blamed on the peers that sent the data, never a finish with nothing on disk), and a
// longer old file of the same name is cut to the torrent's size.
#include "disk_faults.hpp"
#include "wire_fixture.hpp"

#include "support/MakeTorrent.h"

#include "libtorrent/alert_types.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/ip_filter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace knbt::test;
using namespace std::chrono_literals;

namespace {

// Loopback peers are local, and local peers are not rate limited: every address goes into the
// global class alone, so that the seed sends at most `rate` bytes a second.
void limit_upload(lt::session& s, int rate)
{
    lt::settings_pack p;
    p.set_int(lt::settings_pack::upload_rate_limit, rate);
    s.apply_settings(p);
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    s.set_peer_class_filter(classes);
}

void connect(lt::torrent_handle const& h, int port)
{
    h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(port)));
}

// Downloads from the seed at `port` until `done` holds; a connection that failed on a loaded
// machine is made again.
bool download_until(lt::torrent_handle const& h, int port, std::function<bool(lt::torrent_status const&)> const& done,
                    Clock::duration timeout)
{
    connect(h, port);
    return WaitUntil(
        [&] {
            lt::torrent_status const st = h.status();
            if (st.num_peers == 0) connect(h, port);
            return done(st);
        },
        timeout);
}

bool quarter_done(lt::torrent_status const& st)
{
    return st.total_done >= st.total_wanted / 4;
}

// What a downloader saw until its torrent reported a file error or finished (or, before, its
// only seed was banned).
struct Outcome {
    bool file_error = false;
    bool finished = false;
    bool hash_failed = false;
    bool banned = false;
};

Outcome watch(lt::session& s, Clock::duration timeout)
{
    Outcome o;
    wait_for_alert(
        s, [&](lt::alert const*) { return o.file_error || o.finished || o.banned; }, timeout,
        [&](lt::alert const* a) {
            if (lt::alert_cast<lt::file_error_alert>(a) != nullptr) o.file_error = true;
            if (lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr) o.finished = true;
            if (lt::alert_cast<lt::hash_failed_alert>(a) != nullptr) o.hash_failed = true;
            if (lt::alert_cast<lt::peer_ban_alert>(a) != nullptr) o.banned = true;
        });
    return o;
}

SessionOptions posix_disk()
{
    SessionOptions so;
    so.posix_disk = true;
    return so;
}

// A download of `ti` into `save_path` that writes its resume file to `resume`.
lt::torrent_handle add_with_resume_file(lt::session& s, std::shared_ptr<lt::torrent_info> ti,
                                        std::string const& save_path, std::string const& resume)
{
    lt::add_torrent_params p;
    p.ti = std::move(ti);
    p.save_path = save_path;
    p.resume_file_path = std::u16string(resume.begin(), resume.end()); // ASCII
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    return s.add_torrent(std::move(p));
}

// Whether the resume file at `path` holds "file sizes" ("present", "absent"), or why it cannot
// be read.
std::string file_sizes_in(std::string const& path)
{
    lt::error_code ec;
    std::string const bytes = ReadFile(path); // the decoded nodes point into it
    lt::bdecode_node const rd = lt::bdecode(bytes, ec);
    if (ec) return ec.message();
    return rd.dict_find("file sizes") ? "present" : "absent";
}

} // anonymous namespace

TEST(DataFiles, FileChangedDuringTheDownloadIsAFileErrorNotThePeersFault)
{
    struct row {
        char const* name;
        std::function<void(std::string const& path)> change;
    };
    row const rows[] = {
        {"cut to nothing", [](std::string const& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
        {"deleted", [](std::string const& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"replaced",
         [](std::string const& path) {
             WriteFile(path + ".new", std::string(1000, 'x'));
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
    };
    std::string const d = noise_data(2 * 1024 * 1024, 41);
    // pieces of 256 KiB take half a second each: the change lands inside one, whose blocks
    // written before it are lost
    int const piece_size = 256 * 1024;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        Engine seed(d, {false, false, true}, posix_disk(), piece_size);
        ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
        limit_upload(*seed.session, 512 * 1024);
        Engine down(d, {false, false, false}, posix_disk(), piece_size);
        ASSERT_TRUE(download_until(down.handle, seed.port, quarter_done, 30s));

        r.change(down.save / "payload.bin");
        Outcome const o = watch(*down.session, 30s);
        lt::torrent_status const st = down.handle.status();
        EXPECT_TRUE(o.file_error);
        EXPECT_TRUE(st.errc) << "the torrent reports the error";
        EXPECT_FALSE(o.finished);
        EXPECT_NE(st.state, lt::torrent_status::seeding);
        EXPECT_FALSE(o.hash_failed) << "no piece failed its hash";
        EXPECT_FALSE(o.banned) << "the seed is not banned";
    }
}

// A file deleted after its last block was written (the download goes on in the other file) is
// found before the torrent reports that it has finished.
TEST(DataFiles, FileDeletedAfterItsLastWriteIsFoundBeforeTheFinish)
{
    TempDir seed_dir, down_dir;
    TestTorrent t;
    // the first file is exactly two pieces: no piece reaches into the second one
    t.info =
        MakeTorrentInfo(seed_dir.path(), "pack",
                        {{"first.bin", noise_data(64 * 1024, 5)}, {"second.bin", noise_data(1536 * 1024, 6)}}, 32768);
    auto seed_session = make_session(posix_disk());
    lt::torrent_handle const seed = add_torrent(*seed_session, t, seed_dir.path(), {false, false, true});
    ASSERT_TRUE(wait_until_seeding(*seed_session, seed, 20s));
    limit_upload(*seed_session, 512 * 1024);

    auto down_session = make_session(posix_disk());
    lt::torrent_handle const down = add_torrent(*down_session, t, down_dir.path(), {});
    // in order: the first file is complete long before the second
    down.set_flags(lt::torrent_flags::sequential_download);
    ASSERT_TRUE(download_until(
        down, listen_port(*seed_session),
        [&](lt::torrent_status const&) {
            std::vector<std::int64_t> const progress = down.file_progress(lt::torrent_handle::piece_granularity);
            return !progress.empty() && progress[0] == 64 * 1024;
        },
        30s));
    ASSERT_FALSE(down.status().is_finished);
    ASSERT_EQ(::unlink((down_dir / "pack/first.bin").c_str()), 0);

    Outcome const o = watch(*down_session, 30s);
    EXPECT_TRUE(o.file_error);
    lt::torrent_status const st = down.status();
    EXPECT_FALSE(o.finished) << "not finished with a file missing";
    EXPECT_NE(st.state, lt::torrent_status::seeding);
    EXPECT_NE(st.state, lt::torrent_status::finished);
    EXPECT_TRUE(st.errc);
}

// A resume save checks the files too: a file deleted while the torrent is paused is a file
// error, and the resume file then holds no "file sizes", so its claims are not believed later.
TEST(DataFiles, ResumeSaveFindsADeletedFile)
{
    std::string const d = noise_data(2 * 1024 * 1024, 43);
    Engine seed(d, {false, false, true}, posix_disk());
    ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
    limit_upload(*seed.session, 512 * 1024);

    TempDir down_dir, state;
    std::string const resume = state / "down.knbt";
    auto s = make_session(posix_disk());
    lt::torrent_handle const h = add_with_resume_file(*s, seed.torrent.info, down_dir.path(), resume);
    ASSERT_TRUE(download_until(h, seed.port, quarter_done, 30s));
    h.pause();
    ASSERT_TRUE(WaitUntil([&] { return h.status().num_peers == 0; }, 10s));
    // no write left to find it first
    ASSERT_TRUE(wait_for_blocks_written(*s, h));
    ASSERT_EQ(::unlink((down_dir / "payload.bin").c_str()), 0);

    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
    Outcome const o = watch(*s, 30s);
    EXPECT_TRUE(o.file_error);
    EXPECT_TRUE(h.status().errc);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(resume); }, 10s));
    EXPECT_EQ(file_sizes_in(resume), "absent") << "no sizes of files that are not the torrent's";
}

// exFAT, FAT and CIFS mounted with noserverino give a file a new inode number once its closed
// inode has left the kernel's cache. With more files than the session's pool of open files
// holds, files are closed and opened again during the download: that is no file error. The
// download completes byte-identical, and a resume save finds every file and writes their sizes.
TEST(DataFiles, FilesNumberedAnewAfterTheyWereClosedAreNoFileError)
{
    TempDir seed_dir, down_dir, state;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 24; ++i)
        files.emplace_back("part" + std::to_string(i) + ".bin", noise_data(100 * 1000, 60 + unsigned(i)));
    TestTorrent t;
    t.info = MakeTorrentInfo(seed_dir.path(), "pack", files, 32768);
    auto seed_session = make_session(posix_disk());
    lt::torrent_handle const seed = add_torrent(*seed_session, t, seed_dir.path(), {false, false, true});
    ASSERT_TRUE(wait_until_seeding(*seed_session, seed, 20s));

    auto s = make_session(posix_disk());
    lt::settings_pack pool;
    pool.set_int(lt::settings_pack::file_pool_size, 4);
    s->apply_settings(pool);
    DiskFaultScope unstable(DiskFault::unstable_inodes, down_dir.path());
    std::string const resume = state / "down.knbt";
    lt::torrent_handle const h = add_with_resume_file(*s, t.info, down_dir.path(), resume);
    ASSERT_TRUE(download_until(
        h, listen_port(*seed_session), [](lt::torrent_status const& st) { return st.is_seeding || st.errc; }, 60s));
    lt::torrent_status const st = h.status();
    ASSERT_FALSE(st.errc) << st.errc.message() << " (file " << static_cast<int>(st.error_file) << ")";
    EXPECT_TRUE(st.is_seeding);
    EXPECT_GT(unstable.hits(), 0) << "files were closed and numbered anew";
    ASSERT_TRUE(wait_for_blocks_written(*s, h));
    for (auto const& f : files) EXPECT_TRUE(ReadFile(down_dir / ("pack/" + f.first)) == f.second) << f.first;

    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(resume); }, 10s));
    EXPECT_EQ(file_sizes_in(resume), "present") << "the files' sizes, found at their paths";
    EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

// An older, longer file of the same name ends at the torrent's size: the same data with a stale
// tail is found complete and cut; other data is downloaded over and cut.
TEST(DataFiles, LongerOldFileIsCutToTheTorrentsSize)
{
    std::string const d = noise_data(1024 * 1024, 47);
    struct row {
        char const* name;
        std::string old_file;
    };
    row const rows[] = {
        {"the torrent's data and a stale tail", d + noise_data(512 * 1024, 48)},
        {"other data, longer", noise_data(1536 * 1024, 49)},
    };
    Engine seed(d, {false, false, true}, posix_disk());
    ASSERT_TRUE(wait_until_seeding(*seed.session, seed.handle, 20s));
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir down_dir;
        WriteFile(down_dir / "payload.bin", r.old_file);
        auto s = make_session(posix_disk());
        lt::torrent_handle const h = add_torrent(*s, seed.torrent, down_dir.path(), {});
        ASSERT_TRUE(download_until(
            h, seed.port, [](lt::torrent_status const& st) { return st.is_seeding; }, 60s));
        ASSERT_TRUE(wait_for_blocks_written(*s, h));
        std::string const got = ReadFile(down_dir / "payload.bin");
        EXPECT_EQ(got.size(), d.size());
        EXPECT_TRUE(got == d) << "the torrent's data";
    }
}
