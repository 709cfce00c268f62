#include "tools/wire_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace knbt {
namespace tools {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : int(left);
}

} // anonymous namespace

WirePeer::WirePeer(WirePeer&& o) noexcept
    : m_fd(o.m_fd), m_peer_closed(o.m_peer_closed), m_received(std::move(o.m_received))
{
    // The moved-from object gets -1, so its destructor and close() leave the socket alone.
    o.m_fd = -1;
}

WirePeer& WirePeer::operator=(WirePeer&& o) noexcept
{
    if (this != &o) {
        // This object's own socket is closed before it takes the other's, so it does not leak; the
        // self check keeps the socket from being closed when an object is assigned to itself.
        close();
        m_fd = o.m_fd;
        m_peer_closed = o.m_peer_closed;
        m_received = std::move(o.m_received);
        o.m_fd = -1;
    }
    return *this;
}

WirePeer::~WirePeer()
{
    close();
}

void WirePeer::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool WirePeer::connect(int port, char const* source)
{
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // A source that is not a dotted IPv4 address, or that cannot be bound, closes the socket
        // and fails.
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr const*>(&from), sizeof(from)) != 0) {
            close();
            return false;
        }
    }
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in const a = loopback(port);
    if (::connect(m_fd, reinterpret_cast<sockaddr const*>(&a), sizeof(a)) != 0) {
        close();
        return false;
    }
    return true;
}

bool WirePeer::send(std::string const& bytes)
{
    std::size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t const n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return m_fd >= 0;
}

std::string WirePeer::read(std::size_t n, int timeout_ms)
{
    std::string out;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (m_fd >= 0 && !m_peer_closed && out.size() < n) {
        pollfd p{m_fd, POLLIN, 0};
        // Each poll waits only for what is left before the deadline, clamped at 0, so the read
        // ends with r == 0 once timeout_ms has passed.
        int const r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Asks for no more than is still needed, so read never returns more than n bytes: n =
        // 100000 takes at most 65536, then 34464.
        std::size_t const want = std::min(sizeof(buf), n - out.size());
        ssize_t const got = ::recv(m_fd, buf, want, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer shut down; an error is counted as closed too.
        if (got <= 0) {
            m_peer_closed = true;
            break;
        }
        out.append(buf, std::size_t(got));
    }
    m_received += out;
    return out;
}

bool WirePeer::wait_closed(int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!m_peer_closed && m_fd >= 0 && remaining_ms(deadline) > 0) read(std::size_t(-1) / 2, remaining_ms(deadline));
    return m_peer_closed;
}

WireListener::WireListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    // On any failure m_port stays 0.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
}

WireListener::~WireListener()
{
    if (m_fd >= 0) ::close(m_fd);
}

WirePeer WireListener::accept(int timeout_ms)
{
    pollfd p{m_fd, POLLIN, 0};
    // A time-out or poll failure gives a default WirePeer whose is_open() is false.
    if (m_fd < 0 || ::poll(&p, 1, timeout_ms) <= 0) return WirePeer();
    int const fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return WirePeer();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return WirePeer(fd);
}

std::string be32(std::uint32_t v)
{
    std::string s(4, '\0');
    // Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

std::uint32_t read_be32(char const* p)
{
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | std::uint32_t(u[3]);
}

std::string from_hex(std::string const& hex)
{
    std::string out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char const c : hex) {
        int const v = nibble(c);
        // Non-hex characters are skipped and a last unpaired digit is dropped: "ab cd" gives two
        // bytes, and "abc" gives one byte, 0xab.
        if (v < 0) continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(char(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char const c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace tools
} // namespace knbt
