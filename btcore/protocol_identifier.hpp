// Process-wide protocol identifiers of the peer-wire handshake.
//
// Custom-mode connections send the engine's private identifier in place of the standard
// "BitTorrent protocol". The setter runs on the engine's caller thread at start-up, before any
// torrent is added; readers run on the network thread, so both sides take the lock.
#ifndef KNBT_BTCORE_PROTOCOL_IDENTIFIER_HPP
#define KNBT_BTCORE_PROTOCOL_IDENTIFIER_HPP

#include <array>

namespace libtorrent {
namespace aux {

// 20 bytes: bytes 0..18 go on the wire after the length byte 19; byte 19 is always 0.
using protocol_identifier = std::array<char, 20>;

// Overwrites the 19 identifier bytes with `text` up to its terminating zero (at most 19
// characters) and zeros after it. Null changes nothing.
void set_custom_protocol_string(char const* text);

// The current custom identifier; "BitTorrent protocol" until the setter is called.
protocol_identifier custom_protocol_string();

// "BitTorrent protocol"; never changes.
protocol_identifier const& standard_protocol_string();

} // namespace aux
} // namespace libtorrent

#endif
