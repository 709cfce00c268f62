/*
 * Keeps a session's NAT mappings open towards UDP introduction servers, and turns their
 * introductions into outgoing peer connections. The first successful registration arms a
 * one-second timer; its handler re-arms itself and sends a keep-alive to every server in
 * m_servers. request_introduction sends one request datagram per server. incoming_packet narrows
 * the session's UDP traffic down to full-size datagrams from registered servers, and
 * on_introduction decodes each into a peer of a known torrent and connects to it. Every datagram
 * leaves through the socket that socket_towards picks for its destination.
 */
#include "btcore/udp_hole_introducer.hpp"

#include "btcore/introduction_datagram.hpp"

#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/aux_/session_interface.hpp"
#include "libtorrent/enum_net.hpp"
#include "libtorrent/peer_connection.hpp"
#include "libtorrent/peer_info.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace libtorrent {
namespace aux {

namespace {

// The UDP socket that a peer of `to` would see our datagrams come from. Outgoing uTP
// connections pick their listen socket the same way: one on the destination's own subnet,
// else one with a route beyond the local network. Among several of the latter the first is
// taken, so every keep-alive keeps the same NAT mapping open.
listen_socket_t* socket_towards(session_interface& ses, address const& to)
{
	listen_socket_t* same_subnet = nullptr;
	listen_socket_t* with_gateway = nullptr;
	ses.for_each_listen_socket([&](listen_socket_handle const& h) {
		listen_socket_t* ls = h.get();
		if (ls == nullptr || !ls->udp_sock) return;
		if (ls->ssl != transport::plaintext) return;
		if (ls->local_endpoint.address().is_v4() != to.is_v4()) return;
		// A socket on the destination's subnet replaces any earlier match, so the last such socket
		// wins. A socket with a gateway is kept only if none was set yet.
		if (match_addr_mask(ls->local_endpoint.address(), to, ls->netmask))
			same_subnet = ls;
		else if (with_gateway == nullptr && !(ls->flags & listen_socket_t::local_network))
			with_gateway = ls;
	});
	return same_subnet != nullptr ? same_subnet : with_gateway;
}

} // anonymous namespace

udp_hole_introducer::udp_hole_introducer(session_interface& ses)
    : m_ses(ses)
    , m_timer(ses.get_context())
{}

udp_hole_introducer::~udp_hole_introducer() = default;

bool udp_hole_introducer::register_server(udp::endpoint const& server, int const listen_port)
{
	// The server is added even after the start. Once started, the result only says whether the
	// server was new, and the timer is not touched again.
	bool const ok = add_server(server);
	if (m_started) return ok;
	if (!ok) return false;
	return start(listen_port);
}

bool udp_hole_introducer::add_server(udp::endpoint const& server)
{
	// Only the IPv4 wildcard is refused; an unspecified IPv6 address with a port is accepted.
	if (server.address() == address_v4::any() || server.port() == 0) return false;
	std::lock_guard<std::recursive_mutex> l(m_lock);
	if (std::find(m_servers.begin(), m_servers.end(), server) != m_servers.end()) return false;
	m_servers.push_back(server);
	return true;
}

bool udp_hole_introducer::start(int)
{
	// After stop() this never arms the timer again, so a session being torn down cannot restart
	// the keep-alives.
	if (!m_started && !m_stopped)
	{
		arm_timer();
		m_started = true;
	}
	return true;
}

void udp_hole_introducer::stop()
{
	m_stopped = true;
	// The cancelled wait completes with an error, and on_timer treats that as the end of the
	// cycle.
	if (m_started) m_timer.cancel();
}

void udp_hole_introducer::arm_timer()
{
	m_timer.expires_after(std::chrono::seconds(1));
	m_timer.async_wait([this](error_code const& ec) { on_timer(ec); });
}

void udp_hole_introducer::on_timer(error_code const& ec)
{
	if (ec || m_stopped) return;
	// The timer is re-armed before the sends, so the next tick is scheduled whatever the sends do.
	arm_timer();

	std::lock_guard<std::recursive_mutex> l(m_lock);
	for (udp::endpoint const& server : m_servers)
	{
		auto d = std::make_shared<udp_overlapped>(server);
		// The keep-alive is keep_alive_size bytes of the zeroed buffer, starting with a 0 byte.
		d->buffer[0] = 0;
		d->length = introduction::keep_alive_size;
		send(d);
	}
}

void udp_hole_introducer::request_introduction(sha1_hash const& info_hash,
                                               tcp::endpoint const& peer)
{
	std::lock_guard<std::recursive_mutex> l(m_lock);
	// Each server gets its own copy of the request. A server that no socket can reach is skipped
	// inside send.
	for (udp::endpoint const& server : m_servers) send_introduce_request(info_hash, peer, server);
}

void udp_hole_introducer::send_introduce_request(sha1_hash const& info_hash,
                                                 tcp::endpoint const& peer,
                                                 udp::endpoint const& server)
{
	// An IPv6 peer cannot be encoded as address_ipv4, so no datagram goes out for it.
	if (!peer.address().is_v4()) return;

	introduction::message m;
	m.type = introduction::type_request;
	m.address_kind = introduction::address_ipv4;
	m.address = peer.address().to_v4().to_bytes();
	m.port = peer.port();
	std::memcpy(m.info_hash.data(), info_hash.data(), m.info_hash.size());

	auto d = std::make_shared<udp_overlapped>(server);
	introduction::write(m, d->buffer.data());
	d->length = introduction::datagram_size;
	send(d);
}

bool udp_hole_introducer::incoming_packet(udp::endpoint const& from, span<char const> buf)
{
	// Before the first registration, every datagram goes on to uTP and the trackers untouched.
	if (!m_started) return false;
	if (!introduction::has_tags(buf.data(), std::size_t(buf.size()))) return false;
	return on_receive(buf.data(), std::size_t(buf.size()), from);
}

bool udp_hole_introducer::on_receive(char const* buf, std::size_t const len,
                                     udp::endpoint const& sender)
{
	if (len != introduction::datagram_size) return false;
	std::lock_guard<std::recursive_mutex> l(m_lock);
	// The sender must match a registered server in both address and port. A datagram from anyone
	// else returns false and is left for the other handlers.
	if (std::find(m_servers.begin(), m_servers.end(), sender) == m_servers.end()) return false;

	// The buffer is zeroed first so that no bytes of an earlier datagram sit behind this one. The
	// length is reset afterwards, so the buffer reads as empty between datagrams.
	m_receive_buffer.fill(0);
	std::memcpy(m_receive_buffer.data(), buf, len);
	m_receive_length = std::uint32_t(len);
	bool const consumed = on_introduction();
	m_receive_length = 0;
	return consumed;
}

bool udp_hole_introducer::on_introduction()
{
	introduction::message m;
	if (!introduction::read(m_receive_buffer.data(), m_receive_length, m)) return false;
	if (m.type != introduction::type_introduction) return false;
	if (m.address_kind != introduction::address_ipv4) return false;

	tcp::endpoint const peer(address_v4(m.address), m.port);
	sha1_hash info_hash;
	std::memcpy(info_hash.data(), m.info_hash.data(), m.info_hash.size());

	std::shared_ptr<torrent> t = m_ses.find_torrent(info_hash_t(info_hash)).lock();
	// An introduction for a torrent this session does not have is still consumed, so it never
	// reaches the uTP layer.
	if (!t) return true;

	torrent_peer* p = t->add_peer(peer, peer_info::pex);
	// The datagram also counts as consumed when the peer could not be added, is already connected
	// or is banned; only the connection attempt is skipped.
	if (p == nullptr || p->connection != nullptr || p->banned) return true;

#ifndef TORRENT_DISABLE_LOGGING
	if (t->should_log())
		t->debug_log("introduced by a hole-punch server: %s", print_endpoint(peer).c_str());
#endif

	// adding the entry cleared tcp_tried, so a peer that never spoke uTP with us is tried
	// over TCP first and falls back to uTP at once
	p->supports_utp = true;
	t->connect_to_peer(p, true);
	// The connection may fail at once and not exist, so holepunch mode is set only on a connection
	// that was created.
	if (p->connection != nullptr) p->connection->set_holepunch_mode();
	return true;
}

void udp_hole_introducer::send(std::shared_ptr<udp_overlapped> const& datagram)
{
	listen_socket_t* ls = socket_towards(m_ses, datagram->destination.address());
	// With no plaintext UDP socket of the destination's address family, the datagram is dropped
	// without an error.
	if (ls == nullptr) return;
	error_code ec;
	ls->udp_sock->sock.send(datagram->destination,
	                        {datagram->buffer.data(), std::ptrdiff_t(datagram->length)}, ec);
}

} // namespace aux
} // namespace libtorrent
