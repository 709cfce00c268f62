/*
 * Test plumbing for the peer tests. It moves the process into its own network namespace, loads
 * firewall scripts through nft, builds loopback-only session settings and seeded random torrents,
 * and wraps raw sockets. udp_peer stamps each datagram with the kernel's arrival time and can hold
 * one back between calls, so collect() and later receive() calls read one ordered stream.
 * tcp_listener keeps every accepted connection open until it is destroyed. on_network_thread posts
 * work to the session's I/O context and blocks until it has run; peer_entry relies on this to read
 * peer-list internals, and wait_for_alert keeps each session's unread alert batch across calls.
 */
#include "peer_test_support.hpp"
#include "tools/loopback_settings.hpp"

#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"

#include "support/MakeTorrent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace knbt::test {

namespace fs = std::filesystem;

bool enter_private_network(std::string& why)
{
    // unshare needs CAP_SYS_ADMIN. The new namespace has only a loopback interface, and that
    // interface starts down.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("the kernel refuses a network namespace: ") + std::strerror(errno);
        return false;
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the interface's other flags. A failed
    // socket or a failed read skips the write.
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) why = "loopback cannot be brought up in the new network namespace";
    return ok;
}

bool nft(std::string const& rules)
{
    // mkstemp replaces the XXXXXX in this writable buffer and opens the file, so the rules
    // themselves never appear on a shell command line.
    char name[] = "/tmp/knbt-nft-XXXXXX";
    int const fd = ::mkstemp(name);
    if (fd < 0) return false;
    // A short write counts as failure, and nft is then not run.
    bool ok = ::write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    ::close(fd);
    // A nonzero exit of nft is a failure. The script file is removed whether nft succeeded or not.
    ok = ok && std::system(("nft -f " + std::string(name)).c_str()) == 0;
    ::unlink(name);
    return ok;
}

lt::settings_pack loopback_settings(std::string const& listen)
{
    lt::settings_pack p = knbt::tools::isolated_settings(listen);
    // Every alert category is enabled with a large queue, so waits for rare alerts do not lose
    // them to overflow.
    p.set_int(lt::settings_pack::alert_mask, int(lt::alert_category::all));
    p.set_int(lt::settings_pack::alert_queue_size, 100000);
    // Test peers share loopback addresses, so several connections from one IP must be allowed.
    p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // A peer is retried after one second and dropped only after 20 failures, so it gets many
    // attempts within one test.
    p.set_int(lt::settings_pack::min_reconnect_time, 1);
    p.set_int(lt::settings_pack::max_failcount, 20);
    // Short, so that silent peers fail fast; scaled like every wait of the tests, because a
    // loopback connect that completes while the process waits for a CPU must not count as
    // timed out (that would send the peer down the uTP course).
    p.set_int(lt::settings_pack::peer_connect_timeout, std::max(2, int(2 * TimeScale() + 0.5)));
    // A uTP connect gives up after 500 ms with a single SYN resend.
    p.set_int(lt::settings_pack::utp_connect_timeout, 500);
    p.set_int(lt::settings_pack::utp_syn_resends, 1);
    // Encryption is off in both directions, so handshakes go in the clear.
    p.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    p.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    return p;
}

std::shared_ptr<lt::torrent_info> make_torrent(std::string const& dir, std::string const& name, std::size_t const size,
                                               std::uint32_t const seed)
{
    // The bytes come from mt19937 with the given seed, so equal seeds, names and sizes give equal
    // content and the same info-hash.
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = char(rng());
    std::string const torrent = knbt::test::MakeTorrent(dir, "", {{name, data}});
    return std::make_shared<lt::torrent_info>(torrent, lt::from_span);
}

namespace {

sockaddr_in make_addr(std::string const& ip, std::uint16_t port)
{
    // An address that inet_pton cannot parse leaves sin_addr zero.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::uint16_t bound_port(int fd)
{
    // Reads back the port the kernel chose when the socket was bound to port 0.
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // anonymous namespace

udp_peer::udp_peer(std::string const& ip, std::uint16_t const port)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = make_addr(ip, port);
    int const on = 1;
    // SO_TIMESTAMPNS makes the kernel attach each datagram's arrival time as a control message,
    // which receive_within reads. A failure at any step throws.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        throw std::runtime_error("udp bind failed");
    m_port = bound_port(m_fd);
}

udp_peer::~udp_peer()
{
    if (m_fd >= 0) ::close(m_fd);
}

lt::udp::endpoint udp_peer::endpoint() const
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address comes from the socket and the port from the cached value.
    return {lt::address_v4(ntohl(a.sin_addr.s_addr)), m_port};
}

std::optional<udp_peer::datagram> udp_peer::receive(std::chrono::milliseconds const timeout)
{
    // Scaled stretches the wait by the test time factor. collect calls receive_within directly
    // because its window is measured, not waited out.
    return receive_within(std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(timeout)));
}

std::optional<udp_peer::datagram> udp_peer::receive_within(std::chrono::milliseconds const timeout)
{
    // A datagram held back by collect is returned first, without waiting.
    if (m_held) return std::exchange(m_held, std::nullopt);
    pollfd p{m_fd, POLLIN, 0};
    // A negative timeout becomes 0, so poll only checks what is already queued. A timeout or a
    // poll error gives nullopt.
    if (::poll(&p, 1, int(std::max<long long>(timeout.count(), 0))) <= 0) return std::nullopt;
    // Datagrams longer than 2048 bytes are cut to fit.
    std::uint8_t buf[2048];
    sockaddr_in from{};
    iovec iov{buf, sizeof(buf)};
    // Room for exactly one timespec control message, aligned for cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t const n = ::recvmsg(m_fd, &m, 0);
    if (n < 0) return std::nullopt;
    datagram d;
    d.bytes.assign(buf, buf + n);
    d.from = {lt::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
    // The read time is the fallback when no kernel stamp came with the datagram.
    d.at = std::chrono::system_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        // For example, tv_sec 10 and tv_nsec 250000000 give 10.25 s after the system_clock epoch,
        // the same clock collect compares against.
        d.at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
    return d;
}

std::vector<udp_peer::datagram> udp_peer::collect(std::chrono::milliseconds const window)
{
    // The window is judged by the kernel's arrival stamps (the same clock): once it has passed,
    // what is already queued is read too, and the first datagram that came later is kept.
    std::vector<datagram> out;
    auto const end = std::chrono::system_clock::now() + window;
    for (;;) {
        // Rounded toward zero to whole milliseconds. Once this is 0 or less, each read only drains
        // what is already queued.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::system_clock::now());
        auto d = receive_within(std::max(left, std::chrono::milliseconds(0)));
        if (!d) {
            // An empty read ends the loop only after the window has passed. Before that, the loop
            // retries with the time that is left.
            if (left.count() <= 0) break;
            continue;
        }
        // Judged by arrival stamp: a datagram that came after the end is kept for the next read
        // instead of being returned here.
        if (d->at >= end) {
            m_held = std::move(d);
            break;
        }
        out.push_back(std::move(*d));
    }
    return out;
}

void udp_peer::send_to(lt::udp::endpoint const& to, std::vector<std::uint8_t> const& bytes)
{
    sockaddr_in a = make_addr(to.address().to_string(), to.port());
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

tcp_listener::tcp_listener(std::string const& ip)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = make_addr(ip, 0);
    // Bound to port 0 with a backlog of 16. The chosen port is read back afterwards.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 16) != 0)
        throw std::runtime_error("tcp listen failed");
    m_port = bound_port(m_fd);
}

tcp_listener::~tcp_listener()
{
    // Accepted connections stay open until here, so the remote side sees them as live.
    for (int fd : m_accepted) ::close(fd);
    if (m_fd >= 0) ::close(m_fd);
}

bool tcp_listener::accept_one(std::chrono::milliseconds const timeout)
{
    pollfd p{m_fd, POLLIN, 0};
    auto const scaled = std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(timeout));
    // Returns false on timeout or poll error without accepting anything.
    if (::poll(&p, 1, int(scaled.count())) <= 0) return false;
    int const fd = ::accept(m_fd, nullptr, nullptr);
    if (fd < 0) return false;
    m_accepted.push_back(fd);
    return true;
}

void on_network_thread(lt::session& ses, std::function<void()> const& f)
{
    std::promise<void> done;
    // native_handle is empty once the session is gone, and the post below would then have nowhere
    // to run.
    std::shared_ptr<lt::aux::session_impl> const impl = ses.native_handle();
    if (!impl) throw std::runtime_error("the session has ended");
    // Capturing by reference is sound because this thread blocks until set_value runs. Called from
    // the network thread itself, the call would wait on a task that only that thread can run.
    lt::post(impl->get_context(), [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

lt::alert const* wait_for_alert(lt::session& ses, std::chrono::milliseconds const timeout,
                                std::function<bool(lt::alert const*)> const& pred)
{
    // Alerts stay valid until the session's next pop_alerts, so the rest of a batch is kept
    // for the next call instead of being dropped with the match. Each session keeps its own
    // batch (tests wait on two sessions in turn); a session that ended and a new one at the same
    // address are told apart by the library object they hold.
    struct pending {
        // Identifies which library session the batch came from, compared by ownership rather than
        // by address.
        std::weak_ptr<lt::aux::session_impl> owner;
        std::vector<lt::alert*> batch;
        std::size_t next = 0;
    };
    // Keyed by address. Entries are reset but never removed.
    static std::map<lt::session*, pending> batches;
    std::shared_ptr<lt::aux::session_impl> const impl = ses.native_handle();
    pending& p = batches[&ses];
    // When owner_before is false in both directions, the two pointers share a control block. Any
    // difference, or an expired owner, drops the old batch, whose pointers belong to a session
    // that may be gone.
    if (p.owner.owner_before(impl) || impl.owner_before(p.owner) || p.owner.expired()) {
        p = pending{};
        p.owner = impl;
    }
    std::vector<lt::alert*>& batch = p.batch;
    std::size_t& next = p.next;
    auto const end = Deadline(timeout);
    for (;;) {
        while (next < batch.size()) {
            // next advances before the test, so the next call does not return a matched alert
            // again.
            lt::alert const* a = batch[next++];
            if (pred(a)) return a;
        }
        auto const left = end - std::chrono::steady_clock::now();
        // Returns nullptr on timeout. A returned alert stays valid until the next pop_alerts on
        // this session, which includes one made by a later call here.
        if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
        ses.wait_for_alert(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        // pop_alerts invalidates the previous batch, so the old pointers are replaced rather than
        // kept.
        ses.pop_alerts(&batch);
        next = 0;
    }
}

entry_bits peer_entry(lt::session& ses, lt::torrent_handle const& h, lt::tcp::endpoint const& ep)
{
    entry_bits bits;
    // Reading torrent_peer fields on the network thread keeps them from changing during the read.
    std::shared_ptr<lt::torrent> t = h.native_handle();
    on_network_thread(ses, [&] {
        auto const range = t->find_peers(ep.address());
        // find_peers matches by address only, and the port check picks the entry. If several
        // entries match, the last one's bits are returned; if none match, found stays false.
        for (auto i = range.first; i != range.second; ++i) {
            lt::torrent_peer const* p = *i;
            if (p->port != ep.port()) continue;
            bits.found = true;
            bits.supports_utp = p->supports_utp;
            bits.confirmed_supports_utp = p->confirmed_supports_utp;
            bits.supports_holepunch = p->supports_holepunch;
            bits.tcp_tried = p->tcp_tried;
            bits.punch_tried = p->punch_tried;
            bits.connected = p->connection != nullptr;
            bits.failcount = int(p->failcount);
            bits.source = p->peer_source();
        }
    });
    return bits;
}

std::vector<std::uint8_t> introduction_bytes(std::uint32_t const type, std::uint8_t const kind,
                                             lt::address_v4 const& ip, std::uint16_t const port,
                                             lt::sha1_hash const& info_hash)
{
    // Eight fixed leading bytes, then type, kind, IPv4 address, port and info-hash: 8 + 4 + 1 + 4
    // + 2 + 20 = 39 bytes.
    std::vector<std::uint8_t> d = {0x10, 0x79, 0x19, 0x82, 0x10, 0x73, 0x19, 0x88};
    // The type is written most significant byte first, so 0x01020304 gives 01 02 03 04.
    d.push_back(std::uint8_t(type >> 24));
    d.push_back(std::uint8_t(type >> 16));
    d.push_back(std::uint8_t(type >> 8));
    d.push_back(std::uint8_t(type));
    d.push_back(kind);
    // to_bytes yields the address in network order.
    for (auto b : ip.to_bytes()) d.push_back(b);
    d.push_back(std::uint8_t(port >> 8));
    d.push_back(std::uint8_t(port));
    d.insert(d.end(), info_hash.begin(), info_hash.end());
    return d;
}

} // namespace knbt::test
