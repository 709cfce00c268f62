// The answering side of the BitTorrent protocol encryption (RC4) for a raw test peer that the
// engine calls: it completes the key exchange on an accepted connection and then encrypts what
// it writes and decrypts what it reads, so tests can check the engine's handshake inside an
// encrypted connection byte by byte.
#ifndef KNBT_TOOLS_ENCRYPTED_WIRE_PEER_HPP
#define KNBT_TOOLS_ENCRYPTED_WIRE_PEER_HPP

#include "tools/wire_peer.hpp"

#include <memory>
#include <string>

namespace libtorrent {
struct rc4_handler;
}

namespace knbt {
namespace tools {

class EncryptedWirePeer {
public:
    // Takes an accepted connection on which the engine starts an encrypted handshake.
    explicit EncryptedWirePeer(WirePeer peer);
    ~EncryptedWirePeer();

    // Runs the key exchange for the torrent `info_hash` (20 raw bytes) and selects RC4.
    bool answer(std::string const& info_hash, int timeout_ms);

    bool send(std::string bytes);
    std::string read(std::size_t n, int timeout_ms);
    bool wait_closed(int timeout_ms) { return m_peer.wait_closed(timeout_ms); }

private:
    WirePeer m_peer;
    std::unique_ptr<libtorrent::rc4_handler> m_rc4;
    // the caller's initial payload (its handshake), already decrypted
    std::string m_pending;
};

} // namespace tools
} // namespace knbt

#endif
