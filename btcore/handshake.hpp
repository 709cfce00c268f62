// Peer-wire handshake of the engine: the private protocol identifier, the reserved bits that
// offer extended framing and block compression, the optional CONNECT prefix, and the check
// that a connection's identifier kind matches its torrent's mode.
//
// Everything here is pure byte work on caller-owned buffers, so bt_peer_connection only calls
// in at its handshake stages (network thread) and the tests can feed bytes directly.
#ifndef KNBT_BTCORE_HANDSHAKE_HPP
#define KNBT_BTCORE_HANDSHAKE_HPP

#include <cstdint>
#include <string>

namespace libtorrent {
namespace aux {

constexpr int handshake_size = 68;
constexpr int identifier_size = 20;     // length byte + 19 identifier bytes
constexpr int handshake_tail_size = 28; // 8 reserved bytes + 20 info-hash bytes
constexpr int connect_prefix_size = 71;
// The prefix and the identifier that follows it: read before the prefix is dropped.
constexpr int connect_prefix_read_size = connect_prefix_size + identifier_size;

// Reserved byte 4 of the handshake: the engine's own offers.
constexpr std::uint8_t reserved4_framing = 0x08;
constexpr std::uint8_t reserved4_compression = 0x04;

// The torrent's flags byte.
constexpr std::uint8_t torrent_flag_custom_protocol = 0x01;
constexpr std::uint8_t torrent_flag_block_compression = 0x02;

inline std::uint8_t torrent_wire_flags(bool use_custom_protocol, bool allow_block_compression)
{
	return std::uint8_t((use_custom_protocol ? torrent_flag_custom_protocol : 0)
	                    | (allow_block_compression ? torrent_flag_block_compression : 0));
}

// Writes the 8 reserved bytes: framing, the library's extension protocol, merkle, DHT port and
// fast extension always, block compression when `offer_compression`.
void write_reserved_bits(char* reserved, bool offer_compression);

// Writes the 68-byte handshake: 19, the custom identifier when `custom` (else the standard
// one), the reserved bytes, the info-hash and the peer id (20 bytes each).
void write_handshake(char* out, bool custom, bool offer_compression, char const* info_hash,
                     char const* peer_id);

// What the first 20 bytes of a peer's handshake are.
enum class identifier_kind
{
	not_plain, // neither identifier: maybe an encrypted handshake
	standard,  // "BitTorrent protocol"
	custom     // the private identifier (only when it differs from the standard one)
};
identifier_kind classify_identifier(char const* first20);

// The two process-wide CONNECT prefix switches. Nothing in the engine changes them: the prefix
// is never sent and always skipped when received.
bool send_connect_prefix();
bool accept_connect_prefix();

// True when `first8` starts a CONNECT prefix that is to be skipped.
bool skip_connect_prefix(char const* first8);

// Writes the 71-byte CONNECT prefix for `host` (dotted IPv4) and `port`, zero-filled. Returns
// false, writing nothing, when the text would not fit.
bool write_connect_prefix(char* out, std::string const& host, int port);

// What the peer's reserved bytes offer the engine.
struct wire_offers
{
	bool framing = false;
	bool compression = false;
};
wire_offers read_wire_offers(char const* reserved);

// Block compression is on only when the torrent allows it and the peer offered it together
// with framing (compression travels inside framed piece messages).
inline bool negotiate_block_compression(bool torrent_allows, wire_offers peer)
{
	return torrent_allows && peer.framing && peer.compression;
}

// A connection's identifier kind must match its torrent's mode.
inline bool protocol_mode_matches(bool custom_protocol_peer, bool torrent_custom_mode)
{
	return custom_protocol_peer == torrent_custom_mode;
}

} // namespace aux
} // namespace libtorrent

#endif
