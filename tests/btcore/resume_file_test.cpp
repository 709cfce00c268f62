/*
 * Tests the engine's resume file end to end. Bencoded dictionaries, built by hand or through
 * write_resume_file_entry, are handed to add_torrent_params as resume data. Each test then checks
 * either what read_resume_file did to the params or how a live session behaves: seeding without a
 * check, checking files, or raising rejection alerts. Seed keeps a seeding session on loopback
 * that downloaders connect to. save_and_read removes the resume path, asks for a save and polls
 * until the file appears. Claims of had pieces and written blocks are expected to hold only while
 * files keep the sizes and modification times recorded in "file sizes".
 */
#include "btcore/resume_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "btcore/library_texts.hpp"
#include "common/TextConvert.h"
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/error_code.hpp"
#include "swarm.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The engine hands the file's bytes to the library as the torrent's resume data.
void set_resume_data(lt::add_torrent_params& p, std::string const& bytes)
{
    p.resume_data.assign(bytes.begin(), bytes.end());
}
lt::error_code resume_error(lt::add_torrent_params const& p)
{
    // read_resume_file sets this when it refuses the file. It is empty when the file was accepted.
    return p.internal_resume_data_error;
}
#pragma GCC diagnostic pop

std::u16string wide(std::string const& s)
{
    // resume_file_path and the writer take UTF-16 paths.
    return knbt::Utf8ToWide(s);
}

std::string bencoded(lt::entry const& e)
{
    // Serialised to a string so that cases can cut it, compare it or pass it on as raw bytes.
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

// The parsed file; keeps its bytes alive.
struct ResumeFile {
    // root points into these bytes, so they are a member, declared first and kept alive as long as
    // root.
    std::string bytes;
    lt::bdecode_node root;

    explicit ResumeFile(std::string b) : bytes(std::move(b))
    {
        lt::error_code ec;
        root = lt::bdecode(bytes, ec);
        // A parse error fails the test without throwing.
        EXPECT_FALSE(ec) << ec.message();
    }
    std::set<std::string> keys() const
    {
        std::set<std::string> out;
        // Collects every top-level key, so a test can compare the exact key set.
        for (int i = 0; i < root.dict_size(); ++i) out.insert(std::string(root.dict_at(i).first));
        return out;
    }
    std::string str(char const* key) const { return std::string(root.dict_find_string_value(key)); }
    // -999 marks an absent or non-integer key, so it cannot be mistaken for a stored 0.
    std::int64_t num(char const* key) const { return root.dict_find_int_value(key, -999); }
};

// Keys that every saved file has in these tests. Each test adds its extra keys with with().
std::set<std::string> const always_keys = {
    "file-format",    "file-version",    "knbt-version", "total_uploaded",     "total_downloaded",
    "active_time",    "finished_time",   "seeding_time", "last_seen_complete", "num_seeds",
    "num_incomplete", "num_downloaders", "added_time",   "completed_time",     "last_scrape",
    "last_download",  "last_upload",     "info-hash",    "blocks per piece",   "pieces",
    "peers",          "banned_peers",    "peers6",       "banned_peers6",
};

std::set<std::string> with(std::set<std::string> s, std::initializer_list<char const*> more)
{
    // s is a copy, so always_keys itself never changes.
    for (auto const* k : more) s.insert(k);
    return s;
}

std::string endpoint_bytes(char const* ip, int port)
{
    lt::aux::resume_file_info info;
    lt::add_torrent_params atp;
    // The writer encodes the peer list, and its "peers" or "peers6" string is the compact form
    // that files hold. Tests compare against it without spelling out the layout.
    atp.peers.emplace_back(lt::make_address(ip), std::uint16_t(port));
    lt::entry e;
    lt::aux::write_resume_file_entry(atp, info, e);
    auto const a = lt::make_address(ip);
    // IPv4 peers go to "peers" and all others to "peers6".
    return a.is_v4() ? e["peers"].string() : e["peers6"].string();
}

// "file sizes" as a save would write them for the files below `save_path` now.
lt::entry file_sizes_entry(lt::torrent_info const& ti, std::string const& save_path)
{
    lt::aux::resume_file_info info;
    info.has_file_sizes = true;
    // has_file_sizes makes the writer emit the entry. Sizes and times are read from disk now, so
    // the entry matches the disk until a file changes.
    info.file_sizes = lt::aux::file_sizes_on_disk(ti.files(), save_path);
    lt::entry e;
    lt::aux::write_resume_file_entry(lt::add_torrent_params(), info, e);
    return e["file sizes"];
}

// A resume file's dictionary for `ti` with only the keys every such file has.
lt::entry resume_entry(lt::torrent_info const& ti)
{
    lt::entry e(lt::entry::dictionary_t);
    e["file-format"] = lt::aux::resume_file_tag;
    // Only the tag and the v1 info-hash are set. If either is missing or wrong, the file is
    // refused, as the rejection cases show.
    e["info-hash"] = ti.info_hashes().v1.to_string();
    return e;
}

// A resume file's dictionary that says every piece of `ti` is there, with the file sizes of
// `save_path` as they are now.
lt::entry complete_resume_entry(lt::torrent_info const& ti, std::string const& save_path)
{
    lt::entry e = resume_entry(ti);
    // 16384 is the block size, so 32768-byte pieces give 2 blocks and 65536-byte pieces give 4.
    e["blocks per piece"] = ti.piece_length() / 16384;
    // One 0x01 byte per piece claims that piece as had.
    e["pieces"] = std::string(std::size_t(ti.num_pieces()), '\x01');
    e["file sizes"] = file_sizes_entry(ti, save_path);
    return e;
}

// Moves a file's modification time away from what a save recorded.
void touch_later(std::string const& path)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The access time is kept. The modification time moves ten seconds later with its nanoseconds
    // dropped, and the size stays the same, so only the time shows the change.
    struct timespec const times[2] = {{st.st_atime, 0}, {st.st_mtime + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A seed of a small torrent on loopback.
struct Seed {
    TempDir data;
    std::shared_ptr<lt::torrent_info> ti;
    std::unique_ptr<lt::session> session = make_session();
    lt::torrent_handle handle;

    explicit Seed(int piece_length = 32768)
    {
        // 380000 bytes in 32768-byte pieces make 11 full pieces and a last piece of 19552 bytes,
        // 12 in all.
        ti = make_torrent(data.path(), {{"r/a.bin", 200000}, {"r/b.bin", 180000}}, piece_length);
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = data.path();
        handle = session->add_torrent(p);
        // The files were just written, so the check finds every piece and the torrent seeds.
        EXPECT_TRUE(WaitUntil([&] { return handle.status().is_seeding; }, std::chrono::seconds(30)));
    }
};

// Asks for a save and waits for the file; the torrent writes it on the network thread.
std::string save_and_read(lt::torrent_handle const& h, std::string const& path)
{
    ::unlink(path.c_str());
    // The old file is removed first so the wait sees only what this save writes. Because the
    // writer replaces the file whole, a file that exists is complete.
    h.save_resume_data();
    EXPECT_TRUE(WaitUntil([&] { return FileExists(path); }, std::chrono::seconds(30))) << path;
    return ReadFile(path);
}

bool same_files(std::string const& a, std::string const& b)
{
    // Compares both files of the Seed torrent byte for byte.
    return ReadFile(a + "/r/a.bin") == ReadFile(b + "/r/a.bin") && ReadFile(a + "/r/b.bin") == ReadFile(b + "/r/b.bin");
}

TEST(ResumeFile, PartialDownloadContinuesWithoutDownloadingHadPiecesAgain)
{
    Seed seed;
    TempDir dl;
    std::string const path = dl / "state/deeper/resume.knbt"; // folders do not exist yet
    int const n = seed.ti->num_pieces();
    // With 12 pieces, had is 6, and the second run must fetch the other 6.
    int const had = n / 2;
    std::int64_t had_bytes = 0;
    // Bytes in the first had pieces. The second run's payload download must equal the total minus
    // this.
    for (lt::piece_index_t i(0); i < lt::piece_index_t(had); ++i) had_bytes += seed.ti->piece_size(i);

    {
        auto s = make_session();
        lt::add_torrent_params p;
        p.ti = seed.ti;
        p.save_path = dl.path();
        p.resume_file_path = wide(path);
        // Only the first had pieces are wanted, so the first run finishes holding exactly those.
        p.piece_priorities.assign(std::size_t(n), lt::dont_download);
        for (int i = 0; i < had; ++i) p.piece_priorities[std::size_t(i)] = lt::default_priority;
        lt::torrent_handle h = s->add_torrent(p);
        h.connect_peer(listen_endpoint(*seed.session));
        ASSERT_TRUE(wait_for_finished(*s, h));

        ResumeFile const f(save_and_read(h, path));
        // An empty "unfinished" list means no piece was left partly written.
        EXPECT_EQ(f.keys(), with(always_keys, {"unfinished", "file sizes", "allocation"}));
        EXPECT_EQ(f.root.dict_find_list("unfinished").list_size(), 0);
        std::string const expected_pieces =
            std::string(std::size_t(had), '\x01') + std::string(std::size_t(n - had), '\0');
        EXPECT_EQ(f.str("pieces"), expected_pieces);
        // The seed's listen endpoint is saved as the one known peer.
        EXPECT_EQ(f.str("peers"), endpoint_bytes("127.0.0.1", seed.session->listen_port()));

        // No alert tells of the save.
        bool saved_alert = false;
        wait_for_alert(
            *s, [](lt::alert const*) { return true; }, std::chrono::seconds(1),
            [&](lt::alert const* a) { saved_alert |= lt::alert_cast<lt::save_resume_data_alert>(a) != nullptr; });
        EXPECT_FALSE(saved_alert);
    }

    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = seed.ti;
    p.save_path = dl.path();
    p.resume_file_path = wide(path);
    // The saved file is read back as the second run's resume data.
    set_resume_data(p, ReadFile(path));
    lt::torrent_handle h = s->add_torrent(p);
    bool rejected = false, checked_files = false;
    // Waits until the torrent is downloading with exactly had pieces, noting any rejection or
    // checking_files state on the way. With valid claims, neither of those happens.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<lt::alert*> alerts;
            s->pop_alerts(&alerts);
            for (auto const* a : alerts) {
                rejected |= lt::alert_cast<lt::fastresume_rejected_alert>(a) != nullptr;
                if (auto const* sc = lt::alert_cast<lt::state_changed_alert>(a))
                    checked_files |= sc->state == lt::torrent_status::checking_files;
            }
            auto const st = h.status();
            return st.state == lt::torrent_status::downloading && st.num_pieces == had;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(rejected);
    EXPECT_FALSE(checked_files);

    h.connect_peer(listen_endpoint(*seed.session));
    ASSERT_TRUE(WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30)));
    // Only the missing pieces came over the wire.
    EXPECT_EQ(h.status().total_payload_download, seed.ti->total_size() - had_bytes);
    // Blocks must be on disk before the files are compared.
    ASSERT_TRUE(wait_for_blocks_written(*s, h));
    EXPECT_TRUE(same_files(seed.data.path(), dl.path()));
}

TEST(ResumeFile, RejectedFilesMakeTheTorrentCheckItsFiles)
{
    Seed seed;
    // Each call builds a fresh valid entry, so one case's changes do not leak into another.
    auto valid = [&] { return complete_resume_entry(*seed.ti, seed.data.path()); };
    struct Case {
        char const* what;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases;
    // The baseline case: accepted, with no error and no file check.
    cases.push_back({"accepted", bencoded(valid()), ""});
    {
        auto e = valid();
        // The library's own tag is refused just like a wrong or missing one.
        e["file-format"] = "libtorrent resume file";
        cases.push_back({"library's tag", bencoded(e), "invalid file format tag"});
    }
    {
        auto e = valid();
        e["file-format"] = 1;
        cases.push_back({"tag of the wrong type", bencoded(e), "invalid file format tag"});
    }
    {
        auto e = valid();
        e.dict().erase("file-format");
        cases.push_back({"no tag", bencoded(e), "invalid file format tag"});
    }
    {
        auto e = valid();
        e.dict().erase("info-hash");
        cases.push_back({"no info-hash", bencoded(e), "missing info-hash"});
    }
    {
        auto e = valid();
        e["info-hash"] = 7;
        cases.push_back({"info-hash of the wrong type", bencoded(e), "missing info-hash"});
    }
    {
        auto e = valid();
        // Well formed, but not this torrent's info-hash.
        e["info-hash"] = std::string(20, 'x');
        cases.push_back({"another torrent", bencoded(e), "mismatching info-hash"});
    }
    std::string const good = bencoded(valid());
    // "*" accepts any non-empty message, so the decoder's exact wording is not pinned.
    cases.push_back({"truncated", good.substr(0, good.size() / 2), "*"});
    cases.push_back({"not bencoded", "this is no resume file", "*"});
    cases.push_back({"a list", "li1ei2ee", "*"});
    std::string many = "l";
    // Very long and very deeply nested inputs must be refused as well.
    for (int i = 0; i < 1000001; ++i) many += "i0e";
    cases.push_back({"too many items", many + "e", "*"});
    cases.push_back({"too deep", std::string(1001, 'l') + std::string(1001, 'e'), "*"});

    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = make_session();
        lt::add_torrent_params p;
        p.ti = seed.ti;
        p.save_path = seed.data.path();
        set_resume_data(p, c.bytes);
        lt::torrent_handle h = s->add_torrent(p);
        std::string error;
        bool checked_files = false;
        // Every case must end in seeding. An accepted file claims all pieces, and a refused one
        // triggers a check that finds the seed's data.
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::vector<lt::alert*> alerts;
                s->pop_alerts(&alerts);
                for (auto const* a : alerts) {
                    if (auto const* r = lt::alert_cast<lt::fastresume_rejected_alert>(a)) error = r->error.message();
                    if (auto const* sc = lt::alert_cast<lt::state_changed_alert>(a))
                        checked_files |= sc->state == lt::torrent_status::checking_files;
                }
                return h.status().is_seeding;
            },
            std::chrono::seconds(30)));
        // An empty expected error means the file was accepted and the check skipped. Otherwise a
        // check must have run.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(checked_files);
        } else {
            if (c.error != "*") {
                EXPECT_EQ(error, c.error);
            } else {
                EXPECT_NE(error, "");
            }
            EXPECT_TRUE(checked_files);
        }
    }
}

lt::torrent_handle add_seeding(lt::session& s, std::shared_ptr<lt::torrent_info> const& ti,
                               std::string const& save_path, std::string const& resume_path,
                               std::vector<std::string> const& url_seeds = {})
{
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = save_path;
    p.resume_file_path = wide(resume_path);
    p.url_seeds = url_seeds;
    // An empty resume path means no file is written, which the next test relies on.
    lt::torrent_handle h = s.add_torrent(p);
    EXPECT_TRUE(WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30)));
    return h;
}

TEST(ResumeFile, KeySetOfASeedAndOfATorrentWithWebSeeds)
{
    TempDir data, state;
    // 70000 bytes in 65536-byte pieces make 2 pieces of 4 blocks each.
    auto const plain = make_torrent(data / "1", {{"r/a.bin", 70000}}, 16384 * 4);
    auto const webseeded = make_torrent(data / "2", {{"w/a.bin", 50000}}, 16384);
    auto const quiet = make_torrent(data / "3", {{"q/a.bin", 1000}}, 16384);
    std::string const url = "http://127.0.0.1:9/files/";
    auto s = make_session();
    // quiet has no resume path, so its save must write nothing.
    lt::torrent_handle const q = add_seeding(*s, quiet, data / "3", "");
    lt::torrent_handle const a = add_seeding(*s, plain, data / "1", state / "plain.knbt");
    lt::torrent_handle const w = add_seeding(*s, webseeded, data / "2", state / "web.knbt", {url});

    // Saves run in order on the network thread: once the later files are there, the save of
    // the torrent without a resume path is done too, and it wrote nothing.
    q.save_resume_data();
    ResumeFile const fa(save_and_read(a, state / "plain.knbt"));
    ResumeFile const fw(save_and_read(w, state / "web.knbt"));
    bool any_save_alert = false;
    // With a predicate that never matches, this watches alerts for a full second to show that no
    // save alert came.
    wait_for_alert(
        *s, [](lt::alert const*) { return false; }, std::chrono::seconds(1),
        [&](lt::alert const* al) {
            any_save_alert |= lt::alert_cast<lt::save_resume_data_alert>(al) != nullptr ||
                              lt::alert_cast<lt::save_resume_data_failed_alert>(al) != nullptr;
        });
    EXPECT_FALSE(any_save_alert);

    EXPECT_EQ(fa.keys(), with(always_keys, {"file sizes", "allocation"}));
    EXPECT_EQ(fa.str("file-format"), "knbt resume file");
    EXPECT_EQ(fa.num("file-version"), 1);
    EXPECT_EQ(fa.str("knbt-version"), "3.6.0.1");
    EXPECT_EQ(fa.str("info-hash"), plain->info_hashes().v1.to_string());
    EXPECT_EQ(fa.num("blocks per piece"), 4);
    EXPECT_EQ(fa.str("pieces"), std::string(std::size_t(plain->num_pieces()), '\x01'));
    // Counts a seed does not know are stored as 16777215 and 65535.
    EXPECT_EQ(fa.num("num_seeds"), 16777215);
    EXPECT_EQ(fa.num("last_scrape"), 65535);
    // No peer ever connected, so the compact list is empty.
    EXPECT_EQ(fa.str("peers"), "");

    EXPECT_EQ(fw.keys(), with(always_keys, {"url-list", "httpseeds", "file sizes", "allocation"}));
    auto const urls = fw.root.dict_find_list("url-list");
    ASSERT_EQ(urls.list_size(), 1);
    EXPECT_EQ(urls.list_string_value_at(0), url);
    // The one web seed is in url-list. httpseeds is present but stays empty.
    EXPECT_EQ(fw.root.dict_find_list("httpseeds").list_size(), 0);
}

TEST(ResumeFile, BannedAndIPv6PeersAreKeptAcrossARun)
{
    TempDir data, state;
    auto const ti = make_torrent(data.path(), {{"r/a.bin", 40000}}, 16384);
    std::string const peers = endpoint_bytes("127.0.0.2", 7000);
    std::string const peers6 = endpoint_bytes("2001:db8::1", 7001);
    std::string const banned = endpoint_bytes("127.0.0.3", 7002);
    std::string const banned6 = endpoint_bytes("2001:db8::2", 7003);
    // A compact IPv6 entry is 16 address bytes plus 2 port bytes.
    ASSERT_EQ(peers6.size(), 18u);

    lt::entry e = complete_resume_entry(*ti, data.path());
    e["peers"] = peers;
    e["peers6"] = peers6;
    e["banned_peers"] = banned;
    e["banned_peers6"] = banned6;
    e["added_time"] = 2000;
    e["completed_time"] = 1000; // earlier than added: read back as added
    // The empty URL is dropped when the file is read, and only the other one comes back.
    e["url-list"] = lt::entry::list_type{lt::entry("http://127.0.0.1:9/a/"), lt::entry("")};

    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = data.path();
    p.resume_file_path = wide(state / "peers.knbt");
    // Paused and not auto-managed, the torrent stays paused, so the peer lists it saves are the
    // ones it read.
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    set_resume_data(p, bencoded(e));
    lt::torrent_handle h = s->add_torrent(p);
    ASSERT_TRUE(WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30)));

    ResumeFile const f(save_and_read(h, state / "peers.knbt"));
    EXPECT_EQ(f.keys(), with(always_keys, {"url-list", "httpseeds", "file sizes", "allocation"}));
    EXPECT_EQ(f.str("peers"), peers);
    EXPECT_EQ(f.str("peers6"), peers6);
    EXPECT_EQ(f.str("banned_peers"), banned);
    EXPECT_EQ(f.str("banned_peers6"), banned6);
    EXPECT_EQ(f.num("added_time"), 2000);
    EXPECT_EQ(f.num("completed_time"), 2000);
    auto const urls = f.root.dict_find_list("url-list");
    ASSERT_EQ(urls.list_size(), 1);
    EXPECT_EQ(urls.list_string_value_at(0), "http://127.0.0.1:9/a/");
}

TEST(ResumeFile, BitmaskLayoutAndPeerRule)
{
    struct Case {
        int bpp;
        std::vector<int> blocks;
        std::string mask;
    };
    // Block k of the mask is bit k%8 of byte k/8, counting from the low bit. For 16 blocks {0, 9,
    // 15}, byte 0 is 0x01 and byte 1 is 0x02|0x80 = 0x82. For 4 blocks {0, 3}, the mask is
    // 0x01|0x08 = 0x09. Block 31 of 32 sets 0x80 in the fourth byte.
    Case const cases[] = {
        {16, {0, 9, 15}, std::string("\x01\x82", 2)},
        {4, {0, 3}, std::string("\x09", 1)},
        {1, {0}, std::string("\x01", 1)},
        {32, {31}, std::string("\0\0\0\x80", 4)},
    };
    for (auto const& c : cases) {
        lt::add_torrent_params atp;
        lt::bitfield b(c.bpp, false);
        for (int k : c.blocks) b.set_bit(k);
        atp.unfinished_pieces[lt::piece_index_t(3)] = b;
        // A piece with no finished block is left out of "unfinished", which is why the list has
        // one entry.
        atp.unfinished_pieces[lt::piece_index_t(5)] = lt::bitfield(c.bpp, false); // nothing finished
        lt::aux::resume_file_info info;
        info.blocks_per_piece = c.bpp;
        // Eight pieces are enough to cover pieces 3 and 5.
        info.num_pieces = 8;
        lt::entry e;
        lt::aux::write_resume_file_entry(atp, info, e);
        auto const& list = e["unfinished"].list();
        ASSERT_EQ(list.size(), 1u) << c.bpp;
        EXPECT_EQ(list.front().dict().at("piece").integer(), 3);
        EXPECT_EQ(list.front().dict().at("bitmask").string(), c.mask) << c.bpp;
    }

    // The fail limit follows its argument up to 31, as 3 and 100 show.
    EXPECT_EQ(lt::aux::resume_peer_fail_limit(3), 3);
    EXPECT_EQ(lt::aux::resume_peer_fail_limit(100), 31);
    // These checks expect a peer to be kept when the flag is set and its count of 2 is below the
    // limit of 3. It is dropped at a count of 3 or when the flag is clear.
    EXPECT_TRUE(lt::aux::keep_resume_peer(true, 2, 3));
    EXPECT_FALSE(lt::aux::keep_resume_peer(true, 3, 3));
    EXPECT_FALSE(lt::aux::keep_resume_peer(false, 0, 3));
}

TEST(ResumeFile, ReaderDefaultsAndUnfinishedPieces)
{
    TempDir data;
    // 100000 bytes in 32768-byte pieces make 4 pieces of 2 blocks each.
    auto const ti = make_torrent(data.path(), {{"r/a.bin", 100000}}, 16384 * 2);
    lt::entry e = resume_entry(*ti);
    e["blocks per piece"] = 2;
    // 0x01 marks piece 0 as had and 0x00 leaves piece 1 out. 0x03 for piece 2 sets its verified
    // bit, as checked below.
    e["pieces"] = std::string("\x01\x00\x03", 3);
    lt::entry piece(lt::entry::dictionary_t);
    piece["piece"] = 1;
    // 0x02 sets bit 1: block 1 is written and block 0 is not.
    piece["bitmask"] = std::string("\x02", 1);
    e["unfinished"] = lt::entry::list_type{piece};
    e["file sizes"] = file_sizes_entry(*ti, data.path());
    // A value of the wrong type reads as 0.
    e["total_uploaded"] = "not a number";

    lt::add_torrent_params atp;
    atp.ti = ti;
    atp.save_path = data.path();
    // The file has no added_time, so the value set here survives.
    atp.added_time = 1234;
    set_resume_data(atp, bencoded(e));
    lt::aux::read_resume_file(atp);
    EXPECT_FALSE(resume_error(atp));
    // Absent counts read as 16777215.
    EXPECT_EQ(atp.num_complete, 16777215);
    EXPECT_EQ(atp.num_incomplete, 16777215);
    EXPECT_EQ(atp.total_uploaded, 0);
    EXPECT_EQ(atp.added_time, 1234);
    EXPECT_TRUE(atp.have_pieces.get_bit(lt::piece_index_t(0)));
    EXPECT_FALSE(atp.have_pieces.get_bit(lt::piece_index_t(1)));
    EXPECT_TRUE(atp.verified_pieces.get_bit(lt::piece_index_t(2)));
    ASSERT_EQ(atp.unfinished_pieces.count(lt::piece_index_t(1)), 1u);
    auto const& blocks = atp.unfinished_pieces[lt::piece_index_t(1)];
    EXPECT_FALSE(blocks.get_bit(0));
    EXPECT_TRUE(blocks.get_bit(1));
}

// What a resume file claims (had pieces, written blocks) is kept only for files as the save
// left them: same sizes and modification times, and every claimed byte inside its file.
TEST(ResumeFile, ClaimsHoldOnlyForFilesAsTheSaveLeftThem)
{
    struct Case {
        char const* what;
        // changes the files in `dir` or the file's entry after the save
        std::function<void(std::string const& dir, lt::entry& e)> change;
        bool kept;
    };
    Case const cases[] = {
        {"files as saved", [](std::string const&, lt::entry&) {}, true},
        {"a file replaced by zeros of its size",
         [](std::string const& dir, lt::entry&) {
             // Data is destroyed without changing the size. The later modification time is what
             // the reader can detect.
             WriteFile(dir + "/r/a.bin", std::string(ReadFile(dir + "/r/a.bin").size(), '\0'));
             touch_later(dir + "/r/a.bin");
         },
         false},
        {"a file gone", [](std::string const& dir, lt::entry&) { ::unlink((dir + "/r/a.bin").c_str()); }, false},
        {"a file cut short",
         [](std::string const& dir, lt::entry&) { ASSERT_EQ(::truncate((dir + "/r/b.bin").c_str(), 1000), 0); }, false},
        {"no file sizes (a save while checking)",
         [](std::string const&, lt::entry& e) { e.dict().erase("file sizes"); }, false},
        {"files as saved by an older version ([size, seconds])",
         [](std::string const&, lt::entry& e) {
             // Keeping two items per file gives the older form, which is still trusted.
             for (lt::entry& f : e["file sizes"].list()) f.list().resize(2);
         },
         true},
        {"a file gone before the save, with pieces claimed in it",
         [](std::string const& dir, lt::entry&) { ::unlink((dir + "/r/a.bin").c_str()); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        // 120000 bytes in 16384-byte pieces make 8 pieces, the last one 5312 bytes.
        auto const ti = make_torrent(data.path(), {{"r/a.bin", 70000}, {"r/b.bin", 50000}}, 16384);
        // These cases change the disk before the entry is built, so the recorded sizes already
        // match it. The claims still fail because pieces said to be had lie in a missing file.
        bool const before_save = std::string(c.what).find("before the save") != std::string::npos;
        // unused fills the entry argument that those cases ignore.
        lt::entry unused;
        if (before_save) c.change(data.path(), unused);
        lt::entry e = complete_resume_entry(*ti, data.path());
        if (!before_save) c.change(data.path(), e);

        lt::add_torrent_params atp;
        atp.ti = ti;
        atp.save_path = data.path();
        set_resume_data(atp, bencoded(e));
        lt::aux::read_resume_file(atp);
        EXPECT_FALSE(resume_error(atp)) << "the file itself is accepted";
        // All or nothing: every piece is kept, or none is.
        EXPECT_EQ(atp.have_pieces.count(), c.kept ? ti->num_pieces() : 0);
    }
}

// A write within the second of the save (same size, same whole second of modification) is
// seen: the file's time is compared to the nanosecond.
TEST(ResumeFile, WriteInTheSameSecondAsTheSaveIsSeen)
{
    TempDir data;
    auto const ti = make_torrent(data.path(), {{"r/a.bin", 70000}}, 16384);
    std::string const file = data / "r/a.bin";
    struct stat saved {};
    ASSERT_EQ(::stat(file.c_str(), &saved), 0);
    lt::entry const e = complete_resume_entry(*ti, data.path());

    // new bytes of the same length, stamped within the second the save recorded
    WriteFile(file, std::string(70000, 'x'));
    // Saved at 5 s + 300 ns, this gives 5 s + 299 ns; a saved 0 ns gives 1 ns. Either way the
    // second matches and the nanoseconds differ.
    long const ns = saved.st_mtim.tv_nsec > 0 ? saved.st_mtim.tv_nsec - 1 : 1;
    struct timespec const times[2] = {saved.st_atim, {saved.st_mtim.tv_sec, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(now.st_mtim.tv_sec, saved.st_mtim.tv_sec);
    // Skipped where the file system cannot store the difference.
    if (now.st_mtim.tv_nsec == saved.st_mtim.tv_nsec) GTEST_SKIP() << "the file system keeps whole seconds";

    lt::add_torrent_params atp;
    atp.ti = ti;
    atp.save_path = data.path();
    set_resume_data(atp, bencoded(e));
    lt::aux::read_resume_file(atp);
    EXPECT_FALSE(resume_error(atp));
    EXPECT_EQ(atp.have_pieces.count(), 0) << "the claims of the save are not believed";
}

// Data replaced by zeros after the save: the torrent checks its files and downloads, instead of
// reporting complete.
TEST(ResumeFile, ReplacedDataIsCheckedNotTakenAsComplete)
{
    Seed seed;
    TempDir dl, state;
    std::string const path = state / "dl.knbt";
    {
        auto s = make_session();
        lt::torrent_handle const h = add_seeding(*s, seed.ti, seed.data.path(), path);
        // A first run saves a file for the intact data, and its session ends with the block.
        save_and_read(h, path);
    }
    for (char const* f : {"r/a.bin", "r/b.bin"}) {
        // Same sizes, zero bytes, later modification time.
        WriteFile(seed.data / f, std::string(ReadFile(seed.data / f).size(), '\0'));
        touch_later(seed.data / f);
    }
    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = seed.ti;
    p.save_path = seed.data.path();
    set_resume_data(p, ReadFile(path));
    lt::torrent_handle const h = s->add_torrent(p);
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto const st = h.status();
            // Waits for whichever state the torrent settles in first, so a wrong outcome is seen
            // instead of timing out.
            return st.state == lt::torrent_status::downloading || st.is_seeding || st.errc;
        },
        std::chrono::seconds(30)));
    auto const st = h.status();
    EXPECT_FALSE(st.is_seeding) << "a file of zeros is not the download";
    EXPECT_EQ(st.num_pieces, 0);
    EXPECT_FALSE(st.errc) << st.errc.message();
}

// A written block whose data file is gone is fetched again, never a lasting error.
TEST(ResumeFile, ClaimedBlockWithoutItsDataIsFetchedAgain)
{
    TempDir data;
    auto const ti = make_torrent(data.path(), {{"r/a.bin", 100000}}, 16384 * 2);
    ::unlink((data / "r/a.bin").c_str());
    lt::entry e = resume_entry(*ti);
    e["blocks per piece"] = 2;
    e["pieces"] = std::string(std::size_t(ti->num_pieces()), '\0');
    lt::entry piece(lt::entry::dictionary_t);
    piece["piece"] = 0;
    piece["bitmask"] = std::string("\x03", 1); // every block of piece 0 written
    e["unfinished"] = lt::entry::list_type{piece};
    e["file sizes"] = file_sizes_entry(*ti, data.path()); // [0, 0]: as the files are now

    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = data.path();
    set_resume_data(p, bencoded(e));
    lt::torrent_handle const h = s->add_torrent(p);
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto const st = h.status();
            // Reaching downloading without an error shows that the missing data did not become a
            // torrent error.
            return st.state == lt::torrent_status::downloading || st.errc;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(h.status().errc) << h.status().errc.message();
    EXPECT_TRUE(h.get_download_queue().empty()) << "the claimed blocks were dropped";
}

TEST(ResumeFile, OutOfRangeIntegersAreClamped)
{
    TempDir data;
    auto const ti = make_torrent(data.path(), {{"r/a.bin", 1000}}, 16384);
    lt::entry e = resume_entry(*ti);
    e["total_uploaded"] = std::numeric_limits<std::int64_t>::max();
    e["total_downloaded"] = std::numeric_limits<std::int64_t>::min();
    e["active_time"] = -5;
    // 2^40 seconds, far beyond the range that is kept.
    e["seeding_time"] = std::int64_t(1) << 40;
    e["num_seeds"] = -1;
    e["added_time"] = std::numeric_limits<std::int64_t>::max();
    e["last_download"] = -3;
    lt::add_torrent_params atp;
    atp.ti = ti;
    set_resume_data(atp, bencoded(e));
    lt::aux::read_resume_file(atp);
    ASSERT_FALSE(resume_error(atp));
    EXPECT_GE(atp.total_uploaded, 0);
    EXPECT_LE(atp.total_uploaded, std::int64_t(1) << 62) << "room left for the library to add to it";
    EXPECT_EQ(atp.total_downloaded, 0);
    EXPECT_EQ(atp.active_time, 0);
    // Capped at 16777215.
    EXPECT_EQ(atp.seeding_time, 16777215);
    // Negative counts become 0.
    EXPECT_EQ(atp.num_complete, 0);
    // A too-large added_time is replaced by a time above 0 and at most 2^40.
    EXPECT_GT(atp.added_time, 0);
    EXPECT_LE(atp.added_time, std::time_t(std::int64_t(1) << 40));
}

// The torrent's own web seed, saved in the file and read back at each start, stays one.
TEST(ResumeFile, WebSeedsDoNotGrowOverRestarts)
{
    TempDir data, state;
    auto const base = make_torrent(data.path(), {{"w/a.bin", 50000}, {"w/b.bin", 3000}}, 16384);
    lt::entry te = torrent_entry(*base);
    te["url-list"] = "http://127.0.0.1:9/files"; // no trailing '/': the library appends one
    auto const ti = load_torrent(te);
    ASSERT_EQ(ti->web_seeds().size(), 1u);
    std::string const path = state / "web.knbt";
    // Three runs, each after the first reading the file the run before wrote, so any duplication
    // would make the list grow.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto s = make_session();
        lt::add_torrent_params p;
        // A fresh copy per run, so no session's changes to the torrent_info carry into the next.
        p.ti = std::make_shared<lt::torrent_info>(*ti);
        p.save_path = data.path();
        p.resume_file_path = wide(path);
        if (FileExists(path)) set_resume_data(p, ReadFile(path));
        lt::torrent_handle const h = s->add_torrent(p);
        ASSERT_TRUE(WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30)));
        ResumeFile const f(save_and_read(h, path));
        EXPECT_EQ(f.root.dict_find_list("url-list").list_size(), 1);
        EXPECT_EQ(f.root.dict_find_list("httpseeds").list_size(), 0);
    }
}

TEST(ResumeFile, WritingReplacesTheFileWholeOrLeavesItAlone)
{
    TempDir dir;
    std::string const path = dir / "a/b/file.knbt";
    lt::entry e(lt::entry::dictionary_t);
    e["x"] = 1;
    // The missing folders a/b are created.
    EXPECT_TRUE(lt::aux::save_bencoded_file(wide(path), e));
    // "d1:xi1ee" is the bencoding of a dictionary mapping x to 1.
    EXPECT_EQ(ReadFile(path), "d1:xi1ee");
    e["x"] = 2;
    EXPECT_TRUE(lt::aux::save_bencoded_file(wide(path), e));
    EXPECT_EQ(ReadFile(path), "d1:xi2ee");

    // A folder in the way: nothing written, the old file stays, no temporary left behind.
    ::mkdir((dir / "blocked").c_str(), 0700);
    WriteFile(dir / "blocked/old", "old");
    // The target path is a folder, so the save fails and returns false.
    EXPECT_FALSE(lt::aux::save_bencoded_file(wide(dir / "blocked"), e));
    EXPECT_EQ(ReadFile(dir / "blocked/old"), "old");
    std::string const listing = dir.path();
    // dir holds only a and blocked, and a/b holds only file.knbt, so no temporary files remain.
    EXPECT_EQ(std::system(("test $(ls -A '" + listing + "' | wc -l) -eq 2").c_str()), 0);
    EXPECT_EQ(std::system(("test $(ls -A '" + listing + "/a/b' | wc -l) -eq 1").c_str()), 0);

    // The directory keeps its trailing slash, and a bare name gives an empty result.
    EXPECT_EQ(lt::aux::directory_of_path(u"/x/y/z.knbt"), u"/x/y/");
    EXPECT_EQ(lt::aux::directory_of_path(u"z.knbt"), u"");
}

} // anonymous namespace
