// The peer-introduction datagrams exchanged between a session and its introduction servers.
//
// Header only and free of library types: the introducer inside the library, the local
// introduction server in tools/ and the tests all read and write the same layout.
//
// Introduction request (session to server) and introduction (server to session), 39 bytes,
// multi-byte fields big-endian:
//   0  4  first tag 0x10791982
//   4  4  second tag 0x10731988
//   8  4  type: 20 request, 21 introduction
//  12  1  address kind: 0 = IPv4, the only kind
//  13  4  IPv4 address of the peer
//  17  2  port of the peer
//  19 20  info-hash of the torrent
// Keep-alive (session to server): one byte, 0x00.
#ifndef KNBT_BTCORE_INTRODUCTION_DATAGRAM_HPP
#define KNBT_BTCORE_INTRODUCTION_DATAGRAM_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace libtorrent {
namespace aux {
namespace introduction {

constexpr std::uint32_t first_tag = 0x10791982;
constexpr std::uint32_t second_tag = 0x10731988;
constexpr std::uint32_t type_request = 20;
constexpr std::uint32_t type_introduction = 21;
constexpr std::uint8_t address_ipv4 = 0;
constexpr std::size_t datagram_size = 39;
constexpr std::size_t keep_alive_size = 1;

struct message
{
	std::uint32_t type = 0;
	std::uint8_t address_kind = address_ipv4;
	std::array<std::uint8_t, 4> address{};
	std::uint16_t port = 0;
	std::array<std::uint8_t, 20> info_hash{};
};

namespace detail {

inline void put32(std::uint8_t* p, std::uint32_t v)
{
	p[0] = std::uint8_t(v >> 24);
	p[1] = std::uint8_t(v >> 16);
	p[2] = std::uint8_t(v >> 8);
	p[3] = std::uint8_t(v);
}

inline std::uint32_t get32(std::uint8_t const* p)
{
	return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8
	       | std::uint32_t(p[3]);
}

} // namespace detail

// Writes the 39 bytes of `m` to `out`.
inline void write(message const& m, void* out)
{
	auto* p = static_cast<std::uint8_t*>(out);
	detail::put32(p, first_tag);
	detail::put32(p + 4, second_tag);
	detail::put32(p + 8, m.type);
	p[12] = m.address_kind;
	for (std::size_t i = 0; i < 4; ++i) p[13 + i] = m.address[i];
	p[17] = std::uint8_t(m.port >> 8);
	p[18] = std::uint8_t(m.port);
	for (std::size_t i = 0; i < 20; ++i) p[19 + i] = m.info_hash[i];
}

// True when `len` is 39 and both tags match: the cheap test made on every datagram that
// reaches the session's UDP socket.
inline bool has_tags(void const* data, std::size_t len)
{
	if (len != datagram_size) return false;
	auto const* p = static_cast<std::uint8_t const*>(data);
	return detail::get32(p) == first_tag && detail::get32(p + 4) == second_tag;
}

// Reads a tagged 39-byte datagram; false for any other length or wrong tags. Type and
// address kind are returned as they stand, for the caller to judge.
inline bool read(void const* data, std::size_t len, message& m)
{
	if (!has_tags(data, len)) return false;
	auto const* p = static_cast<std::uint8_t const*>(data);
	m.type = detail::get32(p + 8);
	m.address_kind = p[12];
	for (std::size_t i = 0; i < 4; ++i) m.address[i] = p[13 + i];
	m.port = std::uint16_t(p[17] << 8 | p[18]);
	for (std::size_t i = 0; i < 20; ++i) m.info_hash[i] = p[19 + i];
	return true;
}

} // namespace introduction
} // namespace aux
} // namespace libtorrent

#endif
