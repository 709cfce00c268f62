// Extended message framing between copies of the engine: request, cancel, reject request and
// piece travel behind the marker FF FF FF 9D and carry one extra byte after their id; the piece
// message also carries the block's uncompressed length when block compression is on.
//
// Writers fill fixed caller arrays (no allocation on the send path); the readers tell the
// receive loop of bt_peer_connection (network thread) where the fields are and what a packet
// length means.
#ifndef KNBT_BTCORE_FRAMING_HPP
#define KNBT_BTCORE_FRAMING_HPP

#include <cstdint>

namespace libtorrent {
namespace aux {

constexpr std::int32_t framing_marker = -99; // FF FF FF 9D
constexpr std::int32_t max_packet_size = 10 * 1024 * 1024;

constexpr int framed_block_message_size = 22; // request, cancel, reject request
constexpr int plain_block_message_size = 17;
constexpr int max_piece_header_size = 22;

// Writes request (6), cancel (8) or reject request (16) for the block (piece, start, length):
// the 22-byte framed form when `framed`, else the library's 17 bytes. Returns the size written.
int write_block_message(char* out, bool framed, int id, std::int32_t piece, std::int32_t start,
                        std::int32_t length);

// Writes the header of a piece message whose payload of `payload_size` bytes follows it:
// framed (18 bytes, or 22 with `compression`, which adds `block_length`) or the library's 13
// bytes. Returns the header size.
int write_piece_header(char* out, bool framed, bool compression, std::int32_t piece,
                       std::int32_t start, std::int32_t block_length, int payload_size);

// The length of a request, cancel or reject request message, its id included.
inline int block_message_length(bool framed)
{
	return framed ? 14 : 13;
}

// Where the three fields of a block message (or piece index and offset of a piece message)
// start, counted from the message id.
inline int block_fields_offset(bool framed)
{
	return framed ? 2 : 1;
}

// Header size of a piece message counted from its id: 9, 10 framed, 14 framed with compression.
inline int piece_header_size(bool framed, bool compression)
{
	return !framed ? 9 : compression ? 14 : 10;
}

// Where the uncompressed-length field of a framed piece header stands, counted from the id.
constexpr int uncompressed_length_offset = 10;

// What the packet-length stage does with a 4-byte length.
enum class packet_length_kind
{
	marker,    // drop the 4 bytes and read the next length
	too_large, // close: packet too large
	keepalive,
	message
};
packet_length_kind classify_packet_length(std::int32_t length, bool supports_framing);

} // namespace aux
} // namespace libtorrent

#endif
