// Helpers of the library's tests beside tests/support: small torrents of random data, sessions
// on loopback with every outside service off, downloads from a web seed (the shared
// LocalHttpServer), and waits for a download's end (alerts: alert_wait.hpp).
#ifndef KNBT_TESTS_BTCORE_SWARM_HPP
#define KNBT_TESTS_BTCORE_SWARM_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/settings_pack.hpp"
#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/torrent_info.hpp"

#include "alert_wait.hpp"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace knbt::test {

namespace lt = libtorrent;

struct FileSpec {
    std::string path; // inside the torrent, '/'-separated, first element = torrent name
    int size;
};

// Writes files with random content under `root` and makes a v1 torrent of them.
// A single FileSpec without '/' makes a single-file torrent.
std::shared_ptr<lt::torrent_info> make_torrent(std::string const& root, std::vector<FileSpec> const& files,
                                               int piece_length, std::vector<std::string> const& trackers = {});

// The torrent's bencoded dictionary (so that tests can rewrite keys before loading it).
lt::entry torrent_entry(lt::torrent_info const& ti);
std::shared_ptr<lt::torrent_info> load_torrent(lt::entry const& e);

// Settings for a session on 127.0.0.1 with an ephemeral port, DHT, LSD, UPnP and NAT-PMP off.
lt::settings_pack loopback_settings();

std::unique_ptr<lt::session> make_session(lt::settings_pack pack = loopback_settings());

bool wait_for_finished(lt::session& s, lt::torrent_handle const& h,
                       std::chrono::seconds timeout = std::chrono::seconds(30));

lt::tcp::endpoint listen_endpoint(lt::session& s);

// Downloads `ti` into `save_path` from `server` (its root holding the torrent's files) as its
// only source, in a session of its own that ends before the call returns. The server keeps its
// connections open like a real web server (the call replaces its rules). True when the download
// completed.
bool download_from_web_seed(std::shared_ptr<lt::torrent_info> const& ti, std::string const& save_path,
                            LocalHttpServer const& server);

// The answer of a tracker that knows no peers, as a rule of the server for `path`.
std::string empty_tracker_rules(std::string const& path = "/announce");

} // namespace knbt::test

#endif
