// knbt-session: one libtorrent session of the engine's patched library that seeds or downloads
// one torrent on loopback, with the engine's added parameters. Tests and benchmarks start two
// of them (a seed and a downloader) as separate processes.
//
//   knbt-session --torrent F --save DIR --listen PORT [--seed] [--connect PORT]
//                [--custom] [--compress] [--protocol-string TEXT] [--encryption forced]
//                [--upload-limit BYTES_PER_SECOND] [--timeout SECONDS]
//
// A downloader exits 0 once the torrent is complete (1 on time-out); a seed prints "seeding" once
// it listens and serves its data, and runs until SIGTERM or SIGINT. Both print one line
// "stats key=value ..." at exit: the session's byte counters and the process's CPU time.
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/alert_types.hpp"
#include "libtorrent/ip_filter.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/session_stats.hpp"
#include "libtorrent/torrent_info.hpp"
#include "tools/loopback_settings.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop = true;
}

struct options {
    std::string torrent;
    std::string save;
    int listen = 0;
    int connect = 0;
    bool seed = false;
    bool custom = false;
    bool compress = false;
    bool forced_encryption = false;
    std::string protocol_string;
    int upload_limit = 0;
    int timeout = 120;
};

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        auto value = [&]() -> char const* { return i + 1 < argc ? argv[++i] : nullptr; };
        char const* v = nullptr;
        if (a == "--seed")
            o.seed = true;
        else if (a == "--custom")
            o.custom = true;
        else if (a == "--compress")
            o.compress = true;
        else if (a == "--torrent" && (v = value()))
            o.torrent = v;
        else if (a == "--save" && (v = value()))
            o.save = v;
        else if (a == "--listen" && (v = value()))
            o.listen = std::atoi(v);
        else if (a == "--connect" && (v = value()))
            o.connect = std::atoi(v);
        else if (a == "--protocol-string" && (v = value()))
            o.protocol_string = v;
        else if (a == "--encryption" && (v = value()))
            o.forced_encryption = std::string(v) == "forced";
        else if (a == "--upload-limit" && (v = value()))
            o.upload_limit = std::atoi(v);
        else if (a == "--timeout" && (v = value()))
            o.timeout = std::atoi(v);
        else
            return false;
    }
    return !o.torrent.empty() && !o.save.empty() && o.listen > 0;
}

long cpu_ms(timeval const& t)
{
    return long(t.tv_sec) * 1000 + long(t.tv_usec) / 1000;
}

void print_stats(lt::session& ses, lt::torrent_handle const& h)
{
    ses.post_session_stats();
    std::int64_t values[4] = {-1, -1, -1, -1};
    char const* names[4] = {"net.recv_bytes", "net.recv_payload_bytes", "net.sent_bytes", "net.sent_payload_bytes"};
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        ses.wait_for_alert(std::chrono::milliseconds(200));
        std::vector<lt::alert*> alerts;
        ses.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            auto* s = lt::alert_cast<lt::session_stats_alert>(a);
            if (s == nullptr) continue;
            auto const counters = s->counters();
            for (int i = 0; i < 4; ++i) values[i] = counters[lt::find_metric_idx(names[i])];
            got = true;
        }
    }
    lt::torrent_status const st = h.status();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("stats recv_bytes=%lld recv_payload_bytes=%lld sent_bytes=%lld"
                " sent_payload_bytes=%lld failed_bytes=%lld complete=%d cpu_user_ms=%ld cpu_sys_ms=%ld\n",
                static_cast<long long>(values[0]), static_cast<long long>(values[1]), static_cast<long long>(values[2]),
                static_cast<long long>(values[3]), static_cast<long long>(st.total_failed_bytes), st.is_seeding ? 1 : 0,
                cpu_ms(ru.ru_utime), cpu_ms(ru.ru_stime));
    std::fflush(stdout);
}

} // anonymous namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: knbt-session --torrent F --save DIR --listen PORT [--seed]"
                             " [--connect PORT] [--custom] [--compress] [--protocol-string TEXT]"
                             " [--encryption forced] [--upload-limit BYTES_PER_SECOND] [--timeout SECONDS]\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    lt::settings_pack settings = knbt::tools::loopback_settings(
        o.listen, o.forced_encryption ? knbt::tools::encryption::forced : knbt::tools::encryption::library_default,
        lt::alert_category::error | lt::alert_category::status | lt::alert_category::peer);
    // A slow seed lets a demo show its progress.
    if (o.upload_limit > 0) settings.set_int(lt::settings_pack::upload_rate_limit, o.upload_limit);
    lt::session ses(lt::session_params(std::move(settings)));
    if (o.upload_limit > 0) {
        // Loopback peers are local, and local peers are not limited: put every address in the
        // global class alone.
        lt::ip_filter classes;
        classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                         1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
        ses.set_peer_class_filter(classes);
    }
    if (!o.protocol_string.empty()) ses.set_protocol_string(o.protocol_string.c_str());

    lt::add_torrent_params p;
    lt::error_code ec;
    p.ti = std::make_shared<lt::torrent_info>(o.torrent, ec);
    if (ec) {
        std::fprintf(stderr, "knbt-session: %s: %s\n", o.torrent.c_str(), ec.message().c_str());
        return 2;
    }
    p.save_path = o.save;
    p.use_custom_protocol = o.custom;
    p.allow_block_compression = o.compress;
    // The seed's data comes from the test itself: no need to hash it first.
    if (o.seed) p.flags |= lt::torrent_flags::seed_mode;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    lt::torrent_handle h = ses.add_torrent(std::move(p), ec);
    if (ec) {
        std::fprintf(stderr, "knbt-session: add_torrent: %s\n", ec.message().c_str());
        return 2;
    }
    if (o.connect > 0) h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(o.connect)));

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
    int rc = 0;
    bool serving = false;
    while (!g_stop) {
        if (std::chrono::steady_clock::now() > deadline) {
            rc = 1;
            break;
        }
        ses.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        ses.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (lt::alert_cast<lt::hash_failed_alert>(a) || lt::alert_cast<lt::peer_disconnected_alert>(a) ||
                lt::alert_cast<lt::peer_error_alert>(a))
                std::fprintf(stderr, "%s\n", a->message().c_str());
        }
        if (!o.seed && h.status().is_seeding) break;
        // Whoever starts a downloader next waits for this line: a peer that is refused once
        // is tried again only after the library's reconnect delay (minutes).
        if (o.seed && !serving && ses.is_listening() && h.status().is_seeding) {
            serving = true;
            std::printf("seeding\n");
            std::fflush(stdout);
        }
        // a downloader whose seed went away reconnects
        if (!o.seed && o.connect > 0 && h.status().num_peers == 0)
            h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(o.connect)));
    }
    print_stats(ses, h);
    return rc;
}
