/*
 * Builds the 68-byte handshake with the engine's reserved bits, tells which protocol string a peer
 * sent, writes or skips an HTTP CONNECT prefix, and reads the framing and compression offers from
 * the reserved bytes.
 */
#include "btcore/handshake.hpp"

#include "btcore/protocol_identifier.hpp"

#include <cstdio>
#include <cstring>

namespace libtorrent {
namespace aux {

namespace {

// Library bits that every handshake of the engine carries.
constexpr std::uint8_t reserved5_extensions = 0x10;
constexpr std::uint8_t reserved5_merkle = 0x08;
constexpr std::uint8_t reserved7_dht_port = 0x01;
constexpr std::uint8_t reserved7_fast = 0x04;

char const connect_text[] = "CONNECT ";

} // anonymous namespace

void write_reserved_bits(char* reserved, bool offer_compression)
{
	std::memset(reserved, 0, 8);
	reserved[7] |= char(reserved7_dht_port);
	reserved[4] |= char(reserved4_framing);
	if (offer_compression) reserved[4] |= char(reserved4_compression);
	reserved[5] |= char(reserved5_extensions);
	reserved[5] |= char(reserved5_merkle);
	reserved[7] |= char(reserved7_fast);
}

void write_handshake(char* out, bool custom, bool offer_compression, char const* info_hash,
                     char const* peer_id)
{
	// Layout: the byte 19 at 0, the 19-byte identifier at 1, reserved bytes at 20, the info-hash
	// at 28 and the peer id at 48, 68 bytes in all.
	protocol_identifier const id = custom ? custom_protocol_string() : standard_protocol_string();
	out[0] = 19;
	std::memcpy(out + 1, id.data(), 19);
	write_reserved_bits(out + 20, offer_compression);
	std::memcpy(out + 28, info_hash, 20);
	std::memcpy(out + 48, peer_id, 20);
}

identifier_kind classify_identifier(char const* first20)
{
	if (first20[0] != 19) return identifier_kind::not_plain;
	protocol_identifier const& standard = standard_protocol_string();
	protocol_identifier const custom = custom_protocol_string();
	// When both strings are equal, a match is reported as standard.
	bool const custom_differs = std::memcmp(custom.data(), standard.data(), 19) != 0;
	if (custom_differs && std::memcmp(first20 + 1, custom.data(), 19) == 0)
		return identifier_kind::custom;
	if (std::memcmp(first20 + 1, standard.data(), 19) == 0) return identifier_kind::standard;
	return identifier_kind::not_plain;
}

bool send_connect_prefix()
{
	// Sending the prefix is off while accepting it is on, so skip_connect_prefix only depends on
	// the text.
	return false;
}
bool accept_connect_prefix()
{
	return true;
}

bool skip_connect_prefix(char const* first8)
{
	// The comparison covers the 8 characters "CONNECT ", without the terminator.
	return accept_connect_prefix() && std::memcmp(first8, connect_text, 8) == 0;
}

bool write_connect_prefix(char* out, std::string const& host, int port)
{
	// One more byte for the terminator that snprintf writes. A result above the size means the
	// text was cut off, so nothing is written.
	char text[connect_prefix_size + 1];
	int const n = std::snprintf(text, sizeof(text), "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n",
	                            host.c_str(), port, host.c_str(), port);
	if (n < 0 || n > connect_prefix_size) return false;
	// Zero padding keeps the prefix at exactly connect_prefix_size bytes whatever the host's
	// length.
	std::memset(out, 0, connect_prefix_size);
	std::memcpy(out, text, std::size_t(n));
	return true;
}

wire_offers read_wire_offers(char const* reserved)
{
	wire_offers o;
	// Only byte 4 carries these two offers.
	auto const b4 = std::uint8_t(reserved[4]);
	o.framing = (b4 & reserved4_framing) != 0;
	o.compression = (b4 & reserved4_compression) != 0;
	return o;
}

} // namespace aux
} // namespace libtorrent
