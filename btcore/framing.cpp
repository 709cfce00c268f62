/*
 * Writes framed and plain block and piece headers as big-endian fields into caller buffers, and
 * classifies incoming packet lengths.
 */
#include "btcore/framing.hpp"

namespace libtorrent {
namespace aux {

namespace {

constexpr int msg_piece = 7;

// Big-endian, as everything on the wire.
void write_int32(std::int32_t v, char*& ptr)
{
	auto const u = std::uint32_t(v);
	ptr[0] = char(u >> 24);
	ptr[1] = char(u >> 16);
	ptr[2] = char(u >> 8);
	ptr[3] = char(u);
	ptr += 4;
}

void write_uint8(int v, char*& ptr)
{
	*ptr++ = char(v);
}

void write_marker(char*& ptr)
{
	write_int32(framing_marker, ptr);
}

} // anonymous namespace

int write_block_message(char* out, bool framed, int id, std::int32_t piece, std::int32_t start,
                        std::int32_t length)
{
	char* ptr = out;
	// Framed is marker 4 + length 4 + id 1 + zero byte 1 + three fields 12 = 22 bytes; plain
	// leaves out the marker and the zero byte, giving 17.
	if (framed) write_marker(ptr);
	write_int32(block_message_length(framed), ptr);
	write_uint8(id, ptr);
	if (framed) write_uint8(0, ptr);
	write_int32(piece, ptr);
	write_int32(start, ptr);
	write_int32(length, ptr);
	return int(ptr - out);
}

int write_piece_header(char* out, bool framed, bool compression, std::int32_t piece,
                       std::int32_t start, std::int32_t block_length, int payload_size)
{
	// Compression counts only when framed, so a plain header stays 13 bytes.
	compression = framed && compression;
	char* ptr = out;
	if (framed) write_marker(ptr);
	// The length counts from the id. Example: a 16384-byte payload framed with compression gives
	// 16384 + 14 = 16398.
	write_int32(payload_size + piece_header_size(framed, compression), ptr);
	write_uint8(msg_piece, ptr);
	if (framed) write_uint8(0, ptr);
	write_int32(piece, ptr);
	write_int32(start, ptr);
	if (compression) write_int32(block_length, ptr);
	return int(ptr - out);
}

packet_length_kind classify_packet_length(std::int32_t length, bool supports_framing)
{
	// Tested before the range check, because −99 would otherwise be classed as too large.
	if (supports_framing && length == framing_marker) return packet_length_kind::marker;
	if (length > max_packet_size || length < 0) return packet_length_kind::too_large;
	if (length == 0) return packet_length_kind::keepalive;
	return packet_length_kind::message;
}

} // namespace aux
} // namespace libtorrent
