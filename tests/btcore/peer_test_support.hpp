// Shared helpers of the peer-introduction and connection-strategy tests: a private network per
// test process, loopback-only sessions, small torrents, raw UDP sockets and a way to look at
// the library's internals on its network thread.
#ifndef KNBT_TESTS_BTCORE_PEER_TEST_SUPPORT_HPP
#define KNBT_TESTS_BTCORE_PEER_TEST_SUPPORT_HPP

#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/settings_pack.hpp"
#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/torrent_info.hpp"

#include "support/TempDir.h"
#include "support/Wait.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace knbt::test {

using namespace std::chrono_literals;

// Moves this test process into a network namespace of its own with loopback up, so that
// firewall rules and ports of one test never meet another's. False (with a message) where
// the kernel refuses.
bool enter_private_network(std::string& why);

// Runs `nft` with `rules` (a script) in the current network namespace.
bool nft(std::string const& rules);

// Settings for a session that only ever talks on loopback: no DHT, local discovery, port
// mapping; every alert; short reconnect and connect times so a course of attempts takes
// seconds.
lt::settings_pack loopback_settings(std::string const& listen);

// Writes a file of `size` pseudo-random bytes named `name` into `dir` and makes a torrent
// of it with 16 KiB pieces.
std::shared_ptr<lt::torrent_info> make_torrent(std::string const& dir, std::string const& name, std::size_t size,
                                               std::uint32_t seed);

// A UDP socket on loopback that records what arrives.
class udp_peer {
public:
    explicit udp_peer(std::string const& ip = "127.0.0.1", std::uint16_t port = 0);
    ~udp_peer();
    udp_peer(udp_peer const&) = delete;
    udp_peer& operator=(udp_peer const&) = delete;

    struct datagram {
        std::vector<std::uint8_t> bytes;
        lt::udp::endpoint from;
        // when the datagram reached the socket (the kernel's stamp), not when the test read it:
        // a test that waits for a CPU reads several at once
        std::chrono::system_clock::time_point at;
    };

    std::uint16_t port() const { return m_port; }
    lt::udp::endpoint endpoint() const;
    // the next datagram, waiting at most the scaled `timeout`
    std::optional<datagram> receive(std::chrono::milliseconds timeout);
    // everything that arrives within `window` (a measured window, not a deadline: unscaled),
    // also what arrived in time but is read after its end
    std::vector<datagram> collect(std::chrono::milliseconds window);
    void send_to(lt::udp::endpoint const& to, std::vector<std::uint8_t> const& bytes);

private:
    std::optional<datagram> receive_within(std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::uint16_t m_port = 0;
    // read by collect() but arrived after its window: the next read returns it
    std::optional<datagram> m_held;
};

// A TCP listener on loopback that accepts connections and keeps them open.
class tcp_listener {
public:
    explicit tcp_listener(std::string const& ip);
    ~tcp_listener();
    tcp_listener(tcp_listener const&) = delete;
    tcp_listener& operator=(tcp_listener const&) = delete;
    std::uint16_t port() const { return m_port; }
    // true when a connection arrived within the scaled `timeout`
    bool accept_one(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_accepted;
};

// Runs `f` on the session's network thread and waits for it.
void on_network_thread(lt::session& ses, std::function<void()> const& f);

// Waits for an alert for which `pred` is true; alerts seen on the way go to `seen`.
lt::alert const* wait_for_alert(lt::session& ses, std::chrono::milliseconds timeout,
                                std::function<bool(lt::alert const*)> const& pred);

// Bits of the peer-list entry for `ep` in torrent `h`, read on the network thread.
struct entry_bits {
    bool found = false;
    bool supports_utp = false;
    bool confirmed_supports_utp = false;
    bool supports_holepunch = false;
    bool tcp_tried = false;
    bool punch_tried = false;
    bool connected = false;
    int failcount = 0;
    lt::peer_source_flags_t source{};
};
entry_bits peer_entry(lt::session& ses, lt::torrent_handle const& h, lt::tcp::endpoint const& ep);

// The 39 bytes of an introduction-protocol datagram, written out field by field.
std::vector<std::uint8_t> introduction_bytes(std::uint32_t type, std::uint8_t kind, lt::address_v4 const& ip,
                                             std::uint16_t port, lt::sha1_hash const& info_hash);

} // namespace knbt::test

#endif
