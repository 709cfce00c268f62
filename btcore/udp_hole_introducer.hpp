// Client of the UDP peer-introduction servers, one per session.
//
// From the first valid server registration on, every server gets a one-byte keep-alive each
// second from the session's UDP socket, so that its NAT mapping stays open and the server
// knows the session's public endpoint. When the connection strategy gives up reaching a
// peer directly it asks every server to introduce that peer; when a server introduces a
// peer the session connects to it in holepunch mode, so both sides punch at once.
//
// Everything runs on the session's network thread. The lock guards the server list and the
// receive buffer all the same, so the object keeps its guarantees if a caller ever reaches
// it from elsewhere; it is recursive because a connection attempt made while handling an
// introduction may fail at once and come back to request_introduction.
#ifndef KNBT_BTCORE_UDP_HOLE_INTRODUCER_HPP
#define KNBT_BTCORE_UDP_HOLE_INTRODUCER_HPP

#include "btcore/udp_overlapped.hpp"

#include "libtorrent/deadline_timer.hpp"
#include "libtorrent/error_code.hpp"
#include "libtorrent/sha1_hash.hpp"
#include "libtorrent/socket.hpp"
#include "libtorrent/span.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace libtorrent {
namespace aux {

struct session_interface;

class udp_hole_introducer
{
public:
	explicit udp_hole_introducer(session_interface& ses);
	virtual ~udp_hole_introducer();
	udp_hole_introducer(udp_hole_introducer const&) = delete;
	udp_hole_introducer& operator=(udp_hole_introducer const&) = delete;

	// Registration as the session does it: add the server, and start the keep-alives on
	// the first successful registration. False when nothing was added and the introducer
	// had not started.
	bool register_server(udp::endpoint const& server, int listen_port);

	// True when `server` was appended: not 0.0.0.0, not port 0, not registered yet.
	bool add_server(udp::endpoint const& server);

	// Arms the keep-alive timer once; always true. The port is not used.
	bool start(int port);

	// Cancels the keep-alives for good (session abort). Servers stay registered.
	void stop();

	bool started() const { return m_started; }

	// One introduction request per server for `peer` (IPv4 only; others send nothing).
	void request_introduction(sha1_hash const& info_hash, tcp::endpoint const& peer);
	void send_introduce_request(sha1_hash const& info_hash, tcp::endpoint const& peer,
	                            udp::endpoint const& server);

	void on_timer(error_code const& ec);

	// The session's receive hook, for every datagram on its UDP socket. True when the
	// datagram was consumed as an introduction and must not go on to uTP or the trackers.
	bool incoming_packet(udp::endpoint const& from, span<char const> buf);

	// True when a 39-byte datagram from a registered server was taken as an introduction.
	bool on_receive(char const* buf, std::size_t len, udp::endpoint const& sender);

	// Handles the datagram in the receive buffer.
	bool on_introduction();

	// Sends through the session's UDP socket that a peer would see; errors are ignored.
	virtual void send(std::shared_ptr<udp_overlapped> const& datagram);

private:
	void arm_timer();

	std::recursive_mutex m_lock;
	session_interface& m_ses;
	deadline_timer m_timer;
	std::vector<udp::endpoint> m_servers;
	std::uint32_t m_receive_length = 0;
	std::array<char, 512> m_receive_buffer{};
	bool m_started = false;
	// set by stop(); no timer is armed afterwards, also not by a tick that was already
	// due when the timer was cancelled, so the network thread can finish
	bool m_stopped = false;
};

} // namespace aux
} // namespace libtorrent

#endif
