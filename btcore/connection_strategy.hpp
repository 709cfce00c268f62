// How outgoing peer connections choose between TCP and uTP, and what a failed attempt leads to.
//
// A peer not confirmed to speak uTP is tried over TCP first. A failed TCP attempt leads to a
// uTP attempt, at once when the peer is believed to support uTP. A failed uTP attempt asks,
// once, for a hole-punch rendezvous through a connected peer and for an introduction by the
// introduction servers; after that the attempts alternate between the transports. The state
// lives in two bits of the peer-list entry, `tcp_tried` and `punch_tried`, which a new
// announcement of the peer clears.
//
// All functions run on the network thread (peer-list entries are only touched there).
#ifndef KNBT_BTCORE_CONNECTION_STRATEGY_HPP
#define KNBT_BTCORE_CONNECTION_STRATEGY_HPP

#include "libtorrent/error_code.hpp"

namespace libtorrent {

struct torrent_peer;
class peer_connection;

namespace aux {

enum class peer_transport
{
	none,
	tcp,
	utp
};

// The transport of the next outgoing connection to `p`; sets `tcp_tried` when it is TCP.
// `none` when both outgoing transports are off.
peer_transport choose_transport(torrent_peer& p, bool outgoing_tcp, bool outgoing_utp);

// What a failed attempt leads to, after the entry's bits were updated.
enum class failure_action
{
	// close without counting a failure and try again over uTP at once
	reconnect_over_utp,
	// ask for a rendezvous and an introduction, then close counting a failure
	ask_for_introduction,
	// close counting a failure
	close
};

// Updates the bits of `p` for a failed attempt and says what to do with the connection.
// `fast_reconnect` is set when the peer is to be tried again soon (holepunch mode).
failure_action plan_failure(torrent_peer& p, bool utp, bool holepunch_mode, bool outgoing_utp,
                            bool& fast_reconnect);

// peer_connection::connect_failed, after the half-open bookkeeping: carries out the plan.
void connect_failed(peer_connection& c, error_code const& e, bool holepunch_mode,
                    bool outgoing_utp);

// An outgoing connection was established (the entry may be null).
void on_outgoing_connected(torrent_peer* p, bool utp);

// The peer list added or found `p` again through an announcement from any source.
void on_peer_announced(torrent_peer& p);

} // namespace aux
} // namespace libtorrent

#endif
