// The local introduction server: who it introduces to whom, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// An IPv4 address as dotted text, with its port in host order.
struct endpoint {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(endpoint const& o) const { return ip == o.ip && port == o.port; }
};

// Fills a sockaddr_in with the port in network order; the ip must be dotted IPv4 text.
sockaddr_in to_sockaddr(endpoint const& e)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    ::inet_pton(AF_INET, e.ip.c_str(), &a.sin_addr);
    return a;
}

class client {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back for
    // self().
    explicit client(std::string const& ip)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = to_sockaddr({ip, 0});
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_self = {ip, ntohs(a.sin_port)};
    }
    ~client() { ::close(m_fd); }
    client(client const&) = delete;
    client& operator=(client const&) = delete;

    endpoint self() const { return m_self; }

    void send(endpoint const& to, bytes const& b)
    {
        sockaddr_in a = to_sockaddr(to);
        ::sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // Waits up to ms for one datagram. A timeout or an error gives nullopt, and a datagram longer
    // than 2048 bytes comes back cut.
    std::optional<bytes> receive(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        std::uint8_t buf[2048];
        ssize_t const n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0) return std::nullopt;
        return bytes(buf, buf + n);
    }

private:
    int m_fd = -1;
    endpoint m_self;
};

// The layout is a fixed 8-byte prefix, three zero bytes, the type, and a zero byte at index 12
// that the tests treat as the address kind. Then come the IPv4 address, the port big-endian and 20
// fill bytes, 39 bytes in all. Port 5000 is written as 0x13 0x88.
bytes datagram(std::uint32_t type, endpoint const& peer, std::uint8_t fill)
{
    bytes d = {0x10, 0x79, 0x19, 0x82, 0x10, 0x73, 0x19, 0x88, 0, 0, 0, std::uint8_t(type), 0};
    in_addr a{};
    ::inet_pton(AF_INET, peer.ip.c_str(), &a);
    auto const* ip = reinterpret_cast<std::uint8_t const*>(&a);
    d.insert(d.end(), ip, ip + 4);
    d.push_back(std::uint8_t(peer.port >> 8));
    d.push_back(std::uint8_t(peer.port));
    d.insert(d.end(), 20, fill);
    return d;
}

class IntroductionServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A private network namespace keeps the server's port apart from the host. Loopback starts
        // down in a new namespace, hence the ip command.
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            GTEST_SKIP() << "no private network namespace here: " << std::strerror(errno);
        {
            client probe("127.0.0.1");
            server = probe.self();
        }
        std::string const listen = server.ip + ":" + std::to_string(server.port);
        pid = ::fork();
        // The child execs the server; 127 is its exit code when exec fails.
        if (pid == 0) {
            ::execl(KNBT_INTRODUCTION_SERVER, KNBT_INTRODUCTION_SERVER, "--listen", listen.c_str(), "--quiet",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    void TearDown() override
    {
        // pid stays -1 when SetUp skipped before forking. The server is expected to exit with
        // status 0 on SIGTERM.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Keep-alives from both, then `from`'s request, until something comes back to `from`.
    std::optional<bytes> ask(client& from, client& other, bytes const& request)
    {
        // Runs up to 30 rounds of 100 ms, about 3 seconds. The one-byte keep-alives are resent
        // each round, so both clients are known to the server before the request is handled.
        for (int i = 0; i < 30; ++i) {
            from.send(server, {0});
            other.send(server, {0});
            from.send(server, request);
            if (auto r = from.receive(100)) return r;
        }
        return std::nullopt;
    }

    endpoint server;
    pid_t pid = -1;
};

TEST_F(IntroductionServer, IntroducesBothSidesToEachOther)
{
    client a("127.0.0.1");
    client b("127.0.0.2");

    // A type 20 request from a that names b with fill 0xab should come back to a as type 21 with
    // b's endpoint and the same fill. It should also reach b as type 21 naming a.
    auto const to_a = ask(a, b, datagram(20, b.self(), 0xab));
    ASSERT_TRUE(to_a);
    EXPECT_EQ(*to_a, datagram(21, b.self(), 0xab));
    auto const to_b = b.receive(1000);
    ASSERT_TRUE(to_b);
    EXPECT_EQ(*to_b, datagram(21, a.self(), 0xab));

    // The only client at an address stands for it whatever port the request names.
    auto const other_port = ask(a, b, datagram(20, {"127.0.0.2", std::uint16_t(b.self().port + 1)}, 0x11));
    ASSERT_TRUE(other_port);
    EXPECT_EQ(*other_port, datagram(21, b.self(), 0x11));
}

TEST_F(IntroductionServer, IgnoresUnknownPeersAndJunk)
{
    client a("127.0.0.1");
    client b("127.0.0.2");
    client stranger("127.0.0.3");
    ASSERT_TRUE(ask(a, b, datagram(20, b.self(), 1)));
    // Drains b's copies of the introduction, so later reads see only new datagrams.
    while (b.receive(300)) {}

    // Unknown peer, an introduction sent to the server, wrong address kind, truncated.
    a.send(server, datagram(20, {"127.0.0.9", 4000}, 2));
    a.send(server, datagram(21, b.self(), 3));
    bytes kind = datagram(20, b.self(), 4);
    kind[12] = 1;
    a.send(server, kind);
    bytes truncated = datagram(20, b.self(), 5);
    truncated.pop_back();
    a.send(server, truncated);
    // Junk from an unknown sender, with lengths from 0 to 63.
    for (int i = 0; i < 500; ++i) stranger.send(server, bytes(std::size_t(i % 64), std::uint8_t(i)));
    // ask() repeats its request until an answer comes, so on a slow machine a late answer to
    // request 1 may still arrive; an answer to any of the datagrams above may not.
    while (auto const r = a.receive(500)) EXPECT_EQ(*r, datagram(21, b.self(), 1));
    while (auto const r = b.receive(100)) EXPECT_EQ(*r, datagram(21, a.self(), 1));

    // Still serving.
    EXPECT_TRUE(ask(a, b, datagram(20, b.self(), 6)));
}

} // namespace
