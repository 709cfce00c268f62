#include "btcore/byte_counters.hpp"

#include "libtorrent/peer_connection.hpp"
#include "libtorrent/aux_/socket_type.hpp"

namespace libtorrent {
namespace aux {

namespace {
EngineByteCounters g_counters;
}

EngineByteCounters const& engine_byte_counters() noexcept
{
	return g_counters;
}

void count_tick_payload(peer_connection const& p)
{
	int const bytes = p.statistics().last_payload_downloaded();
	if (bytes <= 0) return;
	std::atomic<std::uint64_t>* total = &g_counters.tcp;
	if (p.type() != connection_type::bittorrent)
		total = &g_counters.web_seed;
	else if (is_utp(p.get_socket()))
		total = &g_counters.utp;
	// Only the network thread writes, so a relaxed add is enough; readers load whole values.
	total->fetch_add(std::uint64_t(bytes), std::memory_order_relaxed);
}

} // namespace aux
} // namespace libtorrent
