/*
 * Chooses the transport of each outgoing attempt and decides what a failed attempt leads to,
 * keeping the state in the peer entry's `supports_utp`, `tcp_tried` and `punch_tried` bits.
 * choose_transport runs before connecting. On failure, plan_failure updates the bits, and
 * connect_failed then disconnects, posts a uTP retry, or asks a connected peer and the
 * introduction servers for a hole punch. on_outgoing_connected and on_peer_announced clear bits so
 * the cycle starts over.
 */
#include "btcore/connection_strategy.hpp"

#include "btcore/udp_hole_introducer.hpp"

#include "libtorrent/aux_/session_interface.hpp"
#include "libtorrent/aux_/socket_type.hpp"
#include "libtorrent/bt_peer_connection.hpp"
#include "libtorrent/peer_connection.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"

#include <algorithm>
#include <memory>

namespace libtorrent {
namespace aux {

// Example with both transports on and a peer whose `supports_utp` is set but not confirmed: the
// first call falls to the last branch and picks TCP, setting `tcp_tried`, so the next call picks
// uTP. A peer believed not to support uTP gets TCP whenever TCP is allowed.
peer_transport choose_transport(torrent_peer& p, bool const outgoing_tcp, bool const outgoing_utp)
{
	peer_transport choice;
	if (!outgoing_utp)
		choice = outgoing_tcp ? peer_transport::tcp : peer_transport::none;
	else if (outgoing_tcp && !p.supports_utp && !p.confirmed_supports_utp)
		choice = peer_transport::tcp;
	else if (p.confirmed_supports_utp || p.tcp_tried || !outgoing_tcp)
		choice = peer_transport::utp;
	else
		choice = peer_transport::tcp;

	if (choice == peer_transport::tcp) p.tcp_tried = true;
	return choice;
}

failure_action plan_failure(torrent_peer& p, bool const utp, bool const hp, bool const outgoing_utp,
                            bool& fast_reconnect)
{
	fast_reconnect = false;
	// Set on every failure; the uTP-failure branch below is the only place here that clears it
	// again.
	p.tcp_tried = true;
	bool const utp_believed = p.supports_utp || p.confirmed_supports_utp;

	// A failed TCP attempt to a believed uTP peer is retried over uTP without counting a failure.
	if (!p.punch_tried && !utp && outgoing_utp && utp_believed && !hp)
	{
		fast_reconnect = true;
		return failure_action::reconnect_over_utp;
	}

	// In holepunch mode every remaining path asks for a fast reconnect.
	if (hp) fast_reconnect = true;

	if (!p.punch_tried && utp && outgoing_utp && p.supports_holepunch && utp_believed && !hp)
	{
		p.punch_tried = true;
		return failure_action::ask_for_introduction;
	}

	// Flipping `supports_utp` makes attempts alternate: after a failed uTP attempt it is cleared
	// with `tcp_tried`, so the second branch of choose_transport picks TCP unless uTP is
	// confirmed; after a failed TCP attempt it is set again.
	if (p.punch_tried || utp)
	{
		if (p.supports_utp && !hp)
		{
			p.supports_utp = false;
			p.tcp_tried = false;
			p.punch_tried = true;
		}
		else if (!p.supports_utp)
		{
			p.supports_utp = true;
			p.punch_tried = false;
		}
	}
	else if (!p.supports_utp)
	{
		p.supports_utp = true;
		p.punch_tried = false;
	}
	return failure_action::close;
}

namespace {

// The reconnect cannot run inside connect_failed: it may be called while the torrent walks
// its connection list, which a new connection would change. The entry is looked up again
// because the peer list may have dropped it in the meantime.
void reconnect_later(std::shared_ptr<torrent> const& t, torrent_peer* p, tcp::endpoint const& ep)
{
	std::weak_ptr<torrent> weak_t = t;
	// The handler holds only a weak pointer, so a torrent removed before it runs is skipped.
	post(t->session().get_context(), [weak_t, p, ep] {
		std::shared_ptr<torrent> tor = weak_t.lock();
		if (!tor || tor->is_aborted()) return;
		auto const range = tor->find_peers(ep.address());
		// `p` is compared as a value before it is dereferenced, because the entry may have been
		// freed.
		if (std::find(range.first, range.second, p) == range.second) return;
		if (p->connection != nullptr || p->banned) return;
		tor->connect_to_peer(p, true);
	});
}

} // anonymous namespace

void connect_failed(peer_connection& c, error_code const& e, bool const hp, bool const outgoing_utp)
{
	torrent_peer* p = c.peer_info_struct();
	// Without a peer-list entry there are no bits to update, so the attempt simply counts as a
	// failure.
	if (p == nullptr)
	{
		c.disconnect(e, operation_t::connect, peer_connection_interface::failure);
		return;
	}

	bool fast = false;
	failure_action const action = plan_failure(*p, is_utp(c.get_socket()), hp, outgoing_utp, fast);
	std::shared_ptr<torrent> t = c.associated_torrent().lock();
	tcp::endpoint const remote = c.remote();
	// Set before the disconnect so that the disconnect sees it.
	if (fast) c.fast_reconnect(true);

	switch (action)
	{
		case failure_action::reconnect_over_utp:
			c.disconnect(e, operation_t::connect, peer_connection_interface::normal);
			if (t) reconnect_later(t, p, remote);
			return;
		case failure_action::ask_for_introduction:
			if (t)
			{
#ifndef TORRENT_DISABLE_EXTENSIONS
				if (bt_peer_connection* introducer = t->find_introducer(remote))
					introducer->write_holepunch_msg(bt_peer_connection::hp_message::rendezvous,
					                                remote);
#endif
				udp_hole_introducer* servers = t->session().hole_introducer();
				if (servers != nullptr && servers->started())
					servers->request_introduction(t->info_hash().get_best(), remote);
			}
			// Falls through to the failure disconnect below.
			break;
		case failure_action::close: break;
	}
	c.disconnect(e, operation_t::connect, peer_connection_interface::failure);
}

void on_outgoing_connected(torrent_peer* p, bool const utp)
{
	// A TCP success clears `tcp_tried`, so the next choice may start with TCP again.
	if (p != nullptr && !utp) p->tcp_tried = false;
}

void on_peer_announced(torrent_peer& p)
{
	p.tcp_tried = false;
	p.punch_tried = false;
}

} // namespace aux
} // namespace libtorrent
