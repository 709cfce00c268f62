// Process-wide totals of downloaded payload by connection kind.
//
// Written on the library's network thread (at each torrent tick, and when a connection leaves
// its torrent, from the payload that the connection received since its previous tick); read
// by the engine and the application from any thread. The totals start at 0 with the process
// and only grow.
#ifndef KNBT_BTCORE_BYTE_COUNTERS_HPP
#define KNBT_BTCORE_BYTE_COUNTERS_HPP

#include <atomic>
#include <cstdint>

namespace libtorrent {

class peer_connection;

namespace aux {

struct EngineByteCounters
{
	// Payload from web seeds and HTTP seeds.
	std::atomic<std::uint64_t> web_seed{0};
	// Payload from peers over uTP.
	std::atomic<std::uint64_t> utp{0};
	// Payload from peers over TCP (the standard BitTorrent connection).
	std::atomic<std::uint64_t> tcp{0};
};

// The process's counters. Any thread; read each total with load().
EngineByteCounters const& engine_byte_counters() noexcept;

// Adds the payload that `p` received since its previous tick to the total of its kind. Network
// thread, before the connection's own tick clears that figure.
void count_tick_payload(peer_connection const& p);

} // namespace aux
} // namespace libtorrent

#endif
