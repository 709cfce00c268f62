// A raw peer-wire endpoint for tests on loopback: it writes exactly the bytes it is given and
// records everything it receives, so tests can check the engine's bytes and its reaction to
// malformed input. Blocking sockets with time-outs; one connection per object.
#ifndef KNBT_TOOLS_WIRE_PEER_HPP
#define KNBT_TOOLS_WIRE_PEER_HPP

#include <cstdint>
#include <string>

namespace knbt {
namespace tools {

class WirePeer {
public:
    WirePeer() = default;
    explicit WirePeer(int fd) : m_fd(fd) {}
    WirePeer(WirePeer&& o) noexcept;
    WirePeer& operator=(WirePeer&& o) noexcept;
    WirePeer(WirePeer const&) = delete;
    WirePeer& operator=(WirePeer const&) = delete;
    ~WirePeer();

    // Connects to 127.0.0.1:port from `source` (another loopback address, so the engine sees a
    // different host), or from 127.0.0.1; false on failure.
    bool connect(int port, char const* source = nullptr);
    bool is_open() const { return m_fd >= 0; }

    // Writes all bytes; false when the connection is gone.
    bool send(std::string const& bytes);

    // Reads until `n` bytes are in, the peer closes or `timeout_ms` passes; returns them (fewer
    // than n on close or time-out). Every byte read is also appended to received().
    std::string read(std::size_t n, int timeout_ms);

    // Reads until the peer closes (true) or `timeout_ms` passes (false).
    bool wait_closed(int timeout_ms);
    bool peer_closed() const { return m_peer_closed; }

    std::string const& received() const { return m_received; }
    void close();

private:
    int m_fd = -1;
    bool m_peer_closed = false;
    std::string m_received;
};

// Accepts connections on 127.0.0.1 at a port the system picks.
class WireListener {
public:
    WireListener();
    ~WireListener();
    WireListener(WireListener const&) = delete;
    WireListener& operator=(WireListener const&) = delete;

    int port() const { return m_port; }
    // The next connection, or a closed peer after `timeout_ms`.
    WirePeer accept(int timeout_ms);

private:
    int m_fd = -1;
    int m_port = 0;
};

// Big-endian helpers for building wire bytes.
std::string be32(std::uint32_t v);
std::uint32_t read_be32(char const* p);
std::string from_hex(std::string const& hex);
std::string to_hex(std::string const& bytes);

} // namespace tools
} // namespace knbt

#endif
