/*
 * Builds the fixtures the btcore tests share. make_torrent writes files of random bytes through
 * MakeTorrentInfo. torrent_entry and load_torrent send a torrent's info dictionary through
 * bencoding, so tests can edit keys in between. make_session starts a session with
 * loopback_settings. wait_for_finished and download_from_web_seed poll through WaitUntil, so a
 * torrent must already be in a session before its handle is waited on.
 */
#include "swarm.hpp"
#include "support/MakeTorrent.h"
#include "tools/loopback_settings.hpp"

#include <random>

#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/file_storage.hpp"

namespace knbt::test {

std::shared_ptr<lt::torrent_info> make_torrent(std::string const& root, std::vector<FileSpec> const& files,
                                               int const piece_length, std::vector<std::string> const& trackers)
{
    // The seed depends only on the file count and piece length, so the same inputs give the same
    // bytes on every run; for two files and 16384 it is 2*7919+16384 = 32222. Torrents that differ
    // only in paths or sizes draw from the same stream.
    std::mt19937 rng(static_cast<unsigned>(files.size() * 7919 + std::size_t(piece_length)));
    std::vector<std::pair<std::string, std::string>> contents;
    for (auto const& f : files) {
        std::string data(std::size_t(f.size), '\0');
        // Each draw is truncated to one char.
        for (auto& c : data) c = char(rng());
        contents.emplace_back(f.path, std::move(data));
    }
    return MakeTorrentInfo(root, "", contents, piece_length, trackers);
}

lt::entry torrent_entry(lt::torrent_info const& ti)
{
    // Only the info section is carried over, so trackers and other top-level keys of `ti` are
    // dropped.
    auto const info = ti.info_section();
    lt::error_code ec;
    lt::bdecode_node const node = lt::bdecode(info, ec);
    lt::entry e(lt::entry::dictionary_t);
    e["info"] = lt::entry(node);
    return e;
}

std::shared_ptr<lt::torrent_info> load_torrent(lt::entry const& e)
{
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), e);
    return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

lt::settings_pack loopback_settings()
{
    lt::settings_pack p = knbt::tools::isolated_settings("127.0.0.1:0");
    p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // Every alert category is enabled.
    p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
    // The session ticks every 100 ms, which keeps the waits short.
    p.set_int(lt::settings_pack::tick_interval, 100);
    return p;
}

std::unique_ptr<lt::session> make_session(lt::settings_pack pack)
{
    return std::make_unique<lt::session>(lt::session_params(std::move(pack)));
}

bool wait_for_finished(lt::session& s, lt::torrent_handle const& h, std::chrono::seconds const timeout)
{
    return WaitUntil(
        [&] {
            std::vector<lt::alert*> alerts;
            // Alerts are popped on each poll and then discarded, so the queue does not fill while
            // the test waits.
            s.pop_alerts(&alerts);
            auto const st = h.status();
            // Either flag ends the wait, so a torrent that finishes without seeding also counts.
            return st.is_finished || st.is_seeding;
        },
        timeout);
}

lt::tcp::endpoint listen_endpoint(lt::session& s)
{
    // Port 0 in the settings lets the system pick the port, so the real one is read back from the
    // session.
    return lt::tcp::endpoint(lt::make_address("127.0.0.1"), s.listen_port());
}

bool download_from_web_seed(std::shared_ptr<lt::torrent_info> const& ti, std::string const& save_path,
                            LocalHttpServer const& server)
{
    // These rules replace any the server held before.
    server.SetRules(R"({"*": {"default": {"keep_alive": true}}})");
    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = save_path;
    p.url_seeds = {server.Url("/")};
    lt::torrent_handle const h = s->add_torrent(p);
    // The session is local and is destroyed on return, which ends the download even when the wait
    // timed out.
    return WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30));
}

std::string empty_tracker_rules(std::string const& path)
{
    // `path` is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
    return R"({")" + path + R"(": {"default": {"body": "d8:intervali1800e5:peers0:e"}}})";
}

} // namespace knbt::test
