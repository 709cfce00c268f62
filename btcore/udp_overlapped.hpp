// One outgoing datagram of the peer introducer, held by shared ownership while it is sent.
#ifndef KNBT_BTCORE_UDP_OVERLAPPED_HPP
#define KNBT_BTCORE_UDP_OVERLAPPED_HPP

#include "libtorrent/socket.hpp"

#include <array>
#include <cstdint>

namespace libtorrent {
namespace aux {

struct udp_overlapped
{
	explicit udp_overlapped(udp::endpoint const& to)
	    : destination(to)
	{}

	udp::endpoint destination;
	// bytes of `buffer` in use
	std::uint32_t length = 0;
	std::array<char, 512> buffer{};
};

} // namespace aux
} // namespace libtorrent

#endif
