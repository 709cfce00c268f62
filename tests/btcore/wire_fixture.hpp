// Shared pieces of the loopback wire tests: temporary folders, small torrents, in-process
// sessions of the patched library, raw handshakes, and child processes of the test tools.
#ifndef KNBT_TESTS_BTCORE_WIRE_FIXTURE_HPP
#define KNBT_TESTS_BTCORE_WIRE_FIXTURE_HPP

#include "alert_wait.hpp"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tools/wire_peer.hpp"

#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/torrent_info.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace knbt {
namespace test {

// The private identifier the wire tests use.
extern char const* const test_identifier;

// zlib's compress() at the default level.
std::string zlib_compress(std::string const& in);

// Data of a test torrent.
std::string noise_data(std::size_t n, unsigned seed);
// Random kilobytes separated by long runs of zeros.
std::string zero_run_data(std::size_t n, unsigned seed);

// A one-file torrent "payload.bin" over `data` stored in `dir`; the .torrent is
// `dir`/test.torrent.
struct TestTorrent {
    std::shared_ptr<lt::torrent_info> info;
    std::string torrent_path;
    std::string data;
    std::string info_hash() const; // 20 raw bytes
};
TestTorrent make_torrent(std::string const& dir, std::string data, int piece_size = 32768);

struct SessionOptions {
    bool forced_encryption = false;
    // The library's smart-ban plugin remembers peers by pointers into its peer list and may
    // blame a newcomer that reuses a banned peer's slot; tests of failed pieces go without it.
    bool smart_ban = true;
    // The engine's disk back end (pread/pwrite with disk and hash threads) instead of the
    // library's default, with this much of a disk cache (0: the library's default).
    bool posix_disk = false;
    int max_queued_disk_bytes = 0;
    // The engine's rule (the library's default): one connection and one peer-list entry per
    // address, so a ban holds for the address. Otherwise loopback peers may share an address, and
    // the entry of an incoming peer (and its ban) goes with its connection.
    bool one_peer_per_address = false;
};

// A session listening on 127.0.0.1 (any port) with everything that reaches outside off.
std::unique_ptr<lt::session> make_session(SessionOptions const& o = {});
int listen_port(lt::session& s);

struct TorrentOptions {
    bool custom = false;
    bool compress = false;
    bool seed = false; // data already in save_path
    // The torrent's resume file, read as the engine reads it when it is there (empty: none).
    std::string resume_file = {};
};
lt::torrent_handle add_torrent(lt::session& s, TestTorrent const& t, std::string const& save_path,
                               TorrentOptions const& o);

// How the engine closed a connection, from its peer log: "libtorrent:39 level 2"
// (category:value and disconnect level), or "" when nothing closed in time.
std::string wait_for_disconnect(lt::session& s, std::chrono::milliseconds timeout);
std::string closed_with(lt::error_code const& ec, int level);

bool wait_until_seeding(lt::session& s, lt::torrent_handle const& h, std::chrono::milliseconds timeout);

// The entries of `address` in the peer list of torrent `h` and how many of them are banned, read
// on the session's network thread.
struct PeerEntries {
    int total = 0;
    int banned = 0;
};
PeerEntries peer_entries(lt::session& s, lt::torrent_handle const& h, std::string const& address);

// One in-process engine session with one torrent: seeding it (data in its folder) or
// downloading it into a second folder.
struct Engine {
    Engine(std::string const& data, TorrentOptions o, SessionOptions so = {}, int piece_size = 32768);
    TempDir dir;
    TempDir save;
    TestTorrent torrent;
    std::unique_ptr<lt::session> session;
    lt::torrent_handle handle;
    int port = 0;
    // The downloaded file once the disk has written every block (a piece can pass its hash
    // check before its blocks reach the file).
    std::string downloaded() const;
};

// 68-byte handshake of a raw peer.
std::string raw_handshake(std::string const& identifier, std::string const& reserved, std::string const& info_hash,
                          std::string const& peer_id = std::string(20, 'R'));
std::string const& standard_identifier();
std::string custom_identifier();           // test_identifier, zero-filled to 19 bytes
std::string const& reserved_framing();     // 00 00 00 00 08 18 00 05
std::string const& reserved_compression(); // 00 00 00 00 0C 18 00 05
std::string const& reserved_stock();       // 00 00 00 00 00 10 00 05

// Rows of the protocol-mode table: the torrent's mode, the identifier kind the other side uses,
// and whether the connection is accepted.
struct ModeCase {
    bool torrent_custom;
    bool peer_custom;
    bool accepted;
    std::string name() const;
};
std::vector<ModeCase> const& incoming_mode_table();
// Outgoing: the other side's kind is its reply's.
std::vector<ModeCase> const& outgoing_mode_table();

// The engine calls a raw listener; returns the accepted connection.
tools::WirePeer engine_calls(Engine& e, tools::WireListener& l);

// A raw peer connected to the engine with the given identifier and reserved bytes; the engine's
// 68-byte reply goes to *reply.
tools::WirePeer connect_raw(Engine& e, std::string const& identifier, std::string const& reserved,
                            std::string* reply = nullptr, char const* source = nullptr,
                            std::string const& peer_id = std::string(20, 'R'));

// Messages as a raw peer writes them: the library's layout, and the framed one.
std::string message(int id, std::string const& body = {});
std::string framed_message(int id, std::string const& body);
std::string const& framing_marker();

// `ms` milliseconds scaled like every wait of the tests, for the raw peers' own waits (read,
// accept, close), which take plain milliseconds.
int scaled_ms(int ms);

// One message as the raw peer reads it: framing markers in front are counted and dropped.
struct Message {
    int markers = 0;
    int id = -1;      // -1: keep-alive, -2: nothing (closed or time-out)
    std::string body; // after the id
};
Message read_message(tools::WirePeer& p, int timeout_ms);
// Reads messages until one with `id` arrives; nothing (id -2) when it does not.
Message read_until(tools::WirePeer& p, int id, int timeout_ms);

// Serves the engine's requests as a raw seed until the engine has the whole torrent: after
// have-all and unchoke, each request is answered with the bytes `encode` makes for it (the
// whole piece message). Requests must be framed exactly when `framed`. False on time-out, on a
// request of the wrong form, or when the engine drops the peer without having everything.
using piece_encoder = std::function<std::string(int piece, int start, std::string const& block)>;
bool serve_blocks(Engine& e, tools::WirePeer& p, bool framed, piece_encoder const& encode,
                  std::chrono::milliseconds timeout);

// A loopback port that is free right now.
int free_port();

// A child process whose standard output is collected.
class Child {
public:
    explicit Child(std::vector<std::string> const& args);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // Waits for the exit; -1 on time-out (the child is then killed).
    int wait(std::chrono::milliseconds timeout);
    void terminate(); // SIGTERM, then wait
    // Collects output until it holds `text`; false when the child ends or the time is up first.
    bool wait_for_output(std::string const& text, std::chrono::milliseconds timeout);
    std::string const& output() const { return m_output; }
    // key=value pairs of the "stats" line.
    std::map<std::string, long long> stats() const;

private:
    void drain(int timeout_ms);
    int m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_output;
};

} // namespace test
} // namespace knbt

#endif
