/*
 * Plays the answering side of BitTorrent's RC4 stream encryption over a WirePeer. answer()
 * exchanges Diffie-Hellman keys, finds the caller's sync hash past its padding, and keys RC4 from
 * the shared secret and the info hash. It then reads the caller's crypto header, keeps the initial
 * payload and replies. After that, send() encrypts, and read() serves the kept payload before
 * decrypting fresh bytes.
 */
#include "tools/encrypted_wire_peer.hpp"

#include "libtorrent/hasher.hpp"
#include "libtorrent/pe_crypto.hpp"

namespace knbt {
namespace tools {

namespace {

constexpr std::size_t dh_key_size = 96;
constexpr std::size_t max_pad = 512;

// SHA-1 of a four-byte tag followed by one or two strings; an empty b adds nothing.
lt::sha1_hash sha1(char const* tag, std::string const& a, std::string const& b = {})
{
    lt::hasher h;
    h.update({tag, 4});
    h.update({a.data(), int(a.size())});
    if (!b.empty()) h.update({b.data(), int(b.size())});
    return h.final();
}

std::string bytes(lt::sha1_hash const& h)
{
    return std::string(h.data(), h.size());
}

} // anonymous namespace

EncryptedWirePeer::EncryptedWirePeer(WirePeer peer) : m_peer(std::move(peer)) {}

EncryptedWirePeer::~EncryptedWirePeer() = default;

bool EncryptedWirePeer::answer(std::string const& info_hash, int timeout_ms)
{
    // caller's public key (its pad follows and is skipped while looking for the sync hash)
    std::string const remote_key = m_peer.read(dh_key_size, timeout_ms);
    if (remote_key.size() != dh_key_size) return false;
    lt::dh_key_exchange dh;
    dh.compute_secret(reinterpret_cast<std::uint8_t const*>(remote_key.data()));
    auto const local = lt::export_key(dh.get_local_key());
    if (!m_peer.send(std::string(local.data(), local.size()))) return false;

    auto const secret_key = lt::export_key(dh.get_secret());
    std::string const secret(secret_key.data(), secret_key.size());
    std::string const sync = bytes(sha1("req1", secret));
    std::string window;
    // Reads one byte at a time until the last 20 bytes equal the sync hash. More than max_pad plus
    // 20 bytes without a match fails the handshake.
    while (window.size() < sync.size() || window.compare(window.size() - sync.size(), sync.size(), sync) != 0) {
        if (window.size() > max_pad + sync.size()) return false;
        std::string const b = m_peer.read(1, timeout_ms);
        if (b.empty()) return false;
        window += b;
    }
    // the obfuscated stream key names the torrent; this peer serves only one
    if (m_peer.read(20, timeout_ms).size() != 20) return false;

    m_rc4 = std::make_unique<lt::rc4_handler>();
    std::string const key_a = bytes(sha1("keyA", secret, info_hash));
    std::string const key_b = bytes(sha1("keyB", secret, info_hash));
    // The caller encrypts with keyA and decrypts with keyB, so this side uses them the other way
    // round.
    m_rc4->set_incoming_key({key_a.data(), int(key_a.size())});
    m_rc4->set_outgoing_key({key_b.data(), int(key_b.size())});

    // verification constant, crypto_provide, len(PadC), PadC, len(IA), IA
    std::string head = read(8 + 4 + 2, timeout_ms);
    if (head.size() != 14 || head.compare(0, 8, std::string(8, '\0')) != 0) return false;
    // A two-byte big-endian length: bytes 0x01 0x00 give a PadC of 256. rest then holds PadC plus
    // the two length bytes of IA.
    std::size_t const pad_c = (std::size_t(std::uint8_t(head[12])) << 8) | std::uint8_t(head[13]);
    std::string const rest = read(pad_c + 2, timeout_ms);
    if (rest.size() != pad_c + 2) return false;
    std::size_t const ia = (std::size_t(std::uint8_t(rest[pad_c])) << 8) | std::uint8_t(rest[pad_c + 1]);
    // the initial payload is the caller's handshake: kept for the first read()
    m_pending = read(ia, timeout_ms);
    if (m_pending.size() != ia) return false;
    // verification constant, crypto_select = RC4, no pad
    return send(std::string(8, '\0') + std::string("\x00\x00\x00\x02\x00\x00", 6));
}

bool EncryptedWirePeer::send(std::string b)
{
    // Needs the RC4 keys set in answer(); it encrypts its own copy in place.
    lt::span<char> buf(&b[0], int(b.size()));
    m_rc4->encrypt(lt::span<lt::span<char>>(&buf, 1));
    return m_peer.send(b);
}

std::string EncryptedWirePeer::read(std::size_t n, int timeout_ms)
{
    // Bytes left from the initial payload are already plaintext and are served first. Only the
    // shortfall is read from the peer and decrypted.
    std::string out = m_pending.substr(0, n);
    m_pending.erase(0, out.size());
    if (out.size() == n) return out;
    std::string b = m_peer.read(n - out.size(), timeout_ms);
    if (!b.empty()) {
        lt::span<char> buf(&b[0], int(b.size()));
        m_rc4->decrypt(lt::span<lt::span<char>>(&buf, 1));
    }
    return out + b;
}

} // namespace tools
} // namespace knbt
