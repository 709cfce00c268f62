// nat_peer: one engine session for the NAT traversal test, run inside a network namespace.
//
//   nat_peer --listen IP:PORT --torrent FILE --save DIR --server IP:PORT
//            [--peer IP:PORT] [--seed] [--timeout SECONDS]
//
// It registers the introduction server and, when given --peer, announces that endpoint to its
// torrent. A downloader exits 0 once the torrent is complete and prints how it got the data
// ("finished utp=1 tcp=0"); 1 on time-out. A seed runs until it is terminated. Both
// print each outgoing attempt ("attempt 10.99.1.2:6881 utp").

#include "libtorrent/alert_types.hpp"
#include "tools/loopback_settings.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/socket_io.hpp"
#include "libtorrent/torrent_info.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int)
{
    g_stop = 1;
}

lt::tcp::endpoint parse_endpoint(std::string const& s)
{
    auto const colon = s.rfind(':');
    return {lt::make_address(s.substr(0, colon)), std::uint16_t(std::stoi(s.substr(colon + 1)))};
}

} // anonymous namespace

int main(int argc, char** argv)
{
    std::string listen, torrent, save, server, peer;
    bool seed = false;
    int timeout = 60;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--listen")
            listen = value();
        else if (a == "--torrent")
            torrent = value();
        else if (a == "--save")
            save = value();
        else if (a == "--server")
            server = value();
        else if (a == "--peer")
            peer = value();
        else if (a == "--seed")
            seed = true;
        else if (a == "--timeout")
            timeout = std::stoi(value());
    }
    std::signal(SIGTERM, on_signal);

    lt::settings_pack p = knbt::tools::isolated_settings(listen);
    p.set_int(lt::settings_pack::alert_mask,
              int(lt::alert_category::error | lt::alert_category::connect | lt::alert_category::status));
    p.set_int(lt::settings_pack::min_reconnect_time, 1);
    p.set_int(lt::settings_pack::max_failcount, 20);
    p.set_int(lt::settings_pack::peer_connect_timeout, 2);
    p.set_int(lt::settings_pack::utp_connect_timeout, 1000);
    lt::session ses(p);

    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(torrent);
    atp.save_path = save;
    lt::torrent_handle h = ses.add_torrent(atp);
    // a seed that takes a second or two lets the downloader see which transport carries the
    // payload (a torrent's own limit holds for private addresses too)
    if (seed) h.set_upload_limit(1024 * 1024);

    auto const ep = parse_endpoint(server);
    ses.add_hole_server(ep.address().to_string(), ep.port());
    if (!peer.empty()) h.connect_peer(parse_endpoint(peer));

    // The connection may be closed by the time the torrent reports completion (two seeds
    // part), so the transports that carried payload are noted while the download runs.
    bool from_utp = false;
    bool from_tcp = false;
    auto note_sources = [&](lt::torrent_handle const& th) {
        std::vector<lt::peer_info> peers;
        th.get_peer_info(peers);
        for (lt::peer_info const& pi : peers) {
            if (pi.total_download == 0) continue;
            if (pi.flags & lt::peer_info::utp_socket)
                from_utp = true;
            else
                from_tcp = true;
        }
    };

    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::vector<lt::alert*> alerts;
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        ses.wait_for_alert(std::chrono::milliseconds(50));
        ses.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            std::fprintf(stderr, "%s: %s\n", seed ? "seed" : "downloader", a->message().c_str());
            if (auto const* c = lt::alert_cast<lt::peer_connect_alert>(a)) {
                if (c->direction == lt::peer_connect_alert::direction_t::out)
                    std::printf("attempt %s %s\n", lt::print_endpoint(c->endpoint).c_str(),
                                c->socket_type == lt::socket_type_t::utp ? "utp" : "tcp");
                std::fflush(stdout);
            }
            if (seed || lt::alert_cast<lt::torrent_finished_alert>(a) == nullptr) continue;
            note_sources(h);
            std::printf("finished utp=%d tcp=%d\n", from_utp ? 1 : 0, from_tcp ? 1 : 0);
            std::fflush(stdout);
            return 0;
        }
        if (!seed) note_sources(h);
    }
    return seed ? 0 : 1;
}
