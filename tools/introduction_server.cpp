// knbt-introduction-server: a small UDP peer-introduction server for tests and the demo.
//
//   knbt-introduction-server [--listen ADDRESS:PORT] [--quiet]      (default 0.0.0.0:8080)
//
// It learns each client's public endpoint from the datagrams the client sends (keep-alives of
// one zero byte, and requests). On a request naming a peer and an info-hash it sends an
// introduction (type 21) to the requester naming the peer, and one to the peer naming the
// requester, so that both sides send to each other at once and their NATs let the other in.
// The peer is looked up by its endpoint; when no client has that exact endpoint, a single
// client at that address is taken (its NAT may have given it another port). Clients unheard
// of for a minute are forgotten. Anything else is ignored.
#include "btcore/introduction_datagram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace intro = libtorrent::aux::introduction;

namespace {

using clock_type = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

struct client {
    sockaddr_in addr;
    clock_type::time_point last_seen;
};

bool same_endpoint(sockaddr_in const& a, sockaddr_in const& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string text(sockaddr_in const& a)
{
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parse_endpoint(std::string const& s, sockaddr_in& out)
{
    auto const colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    char* end = nullptr;
    long const port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return false;
    out.sin_port = htons(std::uint16_t(port));
    return ::inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

class server {
public:
    server(int fd, bool quiet) : m_fd(fd), m_quiet(quiet) {}

    void on_datagram(std::uint8_t const* data, std::size_t len, sockaddr_in const& from)
    {
        auto const now = clock_type::now();
        forget_stale(now);
        if (len == intro::keep_alive_size && data[0] == 0) {
            seen(from, now);
            return;
        }
        intro::message m;
        if (!intro::read(data, len, m) || m.type != intro::type_request || m.address_kind != intro::address_ipv4)
            return;
        seen(from, now);

        sockaddr_in named{};
        named.sin_family = AF_INET;
        std::memcpy(&named.sin_addr, m.address.data(), 4);
        named.sin_port = htons(m.port);
        client const* peer = find(named);
        if (peer == nullptr || same_endpoint(peer->addr, from)) {
            log("request from %s for unknown peer %s", text(from).c_str(), text(named).c_str());
            return;
        }
        log("introducing %s and %s", text(from).c_str(), text(peer->addr).c_str());
        introduce(from, peer->addr, m.info_hash);
        introduce(peer->addr, from, m.info_hash);
    }

private:
    void seen(sockaddr_in const& from, clock_type::time_point now)
    {
        for (client& c : m_clients) {
            if (!same_endpoint(c.addr, from)) continue;
            c.last_seen = now;
            return;
        }
        m_clients.push_back({from, now});
        log("client %s", text(from).c_str());
    }

    void forget_stale(clock_type::time_point now)
    {
        auto const stale = [now](client const& c) { return now - c.last_seen > std::chrono::seconds(60); };
        for (auto i = m_clients.begin(); i != m_clients.end();) i = stale(*i) ? m_clients.erase(i) : i + 1;
    }

    client const* find(sockaddr_in const& ep) const
    {
        client const* same_address = nullptr;
        int at_address = 0;
        for (client const& c : m_clients) {
            if (same_endpoint(c.addr, ep)) return &c;
            if (c.addr.sin_addr.s_addr != ep.sin_addr.s_addr) continue;
            same_address = &c;
            ++at_address;
        }
        return at_address == 1 ? same_address : nullptr;
    }

    // Sends `to` an introduction naming `peer`.
    void introduce(sockaddr_in const& to, sockaddr_in const& peer, std::array<std::uint8_t, 20> const& info_hash)
    {
        intro::message m;
        m.type = intro::type_introduction;
        m.address_kind = intro::address_ipv4;
        std::memcpy(m.address.data(), &peer.sin_addr, 4);
        m.port = ntohs(peer.sin_port);
        m.info_hash = info_hash;
        std::uint8_t buf[intro::datagram_size];
        intro::write(m, buf);
        ::sendto(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to));
    }

    void log(char const* fmt, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (m_quiet) return;
        va_list ap;
        va_start(ap, fmt);
        std::fputs("introduction-server: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }

    int m_fd;
    bool m_quiet;
    std::vector<client> m_clients;
};

} // anonymous namespace

int main(int argc, char** argv)
{
    std::string listen = "0.0.0.0:8080";
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--listen" && i + 1 < argc)
            listen = argv[++i];
        else if (a == "--quiet")
            quiet = true;
        else {
            std::fprintf(stderr, "usage: %s [--listen ADDRESS:PORT] [--quiet]\n", argv[0]);
            return 2;
        }
    }

    sockaddr_in addr{};
    if (!parse_endpoint(listen, addr)) {
        std::fprintf(stderr, "introduction-server: bad endpoint %s\n", listen.c_str());
        return 2;
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("introduction-server: bind");
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    if (!quiet) std::fprintf(stderr, "introduction-server: listening on %s\n", listen.c_str());

    server s(fd, quiet);
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t const n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || from.sin_family != AF_INET) continue;
        s.on_datagram(buf, std::size_t(n), from);
    }
    ::close(fd);
    return 0;
}
