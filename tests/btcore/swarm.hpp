// Helpers of the library's tests beside tests/support: small torrents of random data, sessions
// on loopback with every outside service off, a tiny HTTP server (web seed and tracker), and
// alert waits (deadlines scaled like every wait of the tests).
#ifndef KNBT_TESTS_BTCORE_SWARM_HPP
#define KNBT_TESTS_BTCORE_SWARM_HPP

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/settings_pack.hpp"
#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/torrent_info.hpp"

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

// Pops alerts until `pred` returns true for one (true) or the time runs out (false). Every
// alert seen is passed to `seen` when given.
bool wait_for_alert(lt::session& s, std::function<bool(lt::alert const*)> const& pred,
                    std::chrono::seconds timeout = std::chrono::seconds(30),
                    std::function<void(lt::alert const*)> const& seen = {});

bool wait_for_finished(lt::session& s, lt::torrent_handle const& h,
                       std::chrono::seconds timeout = std::chrono::seconds(30));

lt::tcp::endpoint listen_endpoint(lt::session& s);

// A small HTTP/1.1 server on 127.0.0.1 for web seed and tracker tests. Each request's header
// block is recorded with the number of the connection that sent it and its position there.
class HttpServer {
public:
    struct Request {
        int connection;
        int index; // 0 for the first request on its connection
        std::string head;
        std::string path;
    };

    // Serves files below `root` (with Range support) and answers "/announce" with an empty
    // peer list.
    explicit HttpServer(std::string root);
    ~HttpServer();

    int port() const { return m_port; }
    std::vector<Request> requests() const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    std::string m_root;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::thread> m_workers;
    std::vector<int> m_fds;
};

// Downloads `ti` into `save_path` from `server` as its only source, in a session of its own
// that ends before the call returns. True when the download completed.
bool download_from_web_seed(std::shared_ptr<lt::torrent_info> const& ti, std::string const& save_path,
                            HttpServer const& server);

// The value of a header in a request head ("" when absent), and whether it is present.
bool has_header(std::string const& head, std::string const& name);
std::string header_value(std::string const& head, std::string const& name);

} // namespace knbt::test

#endif
