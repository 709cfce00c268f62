// Transport choice and reconnect course for outgoing peer connections: the rules on single
// peer-list entries, then sessions against real sockets that refuse, drop or speak only uTP.
#include "peer_test_support.hpp"

#include "btcore/connection_strategy.hpp"

#include "libtorrent/torrent_peer.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace knbt::test;
using lt::aux::failure_action;
using lt::aux::peer_transport;

namespace {

// Every test on single entries starts from this tracker-sourced entry; the course test below
// relies on it coming with supports_utp and supports_holepunch set and with tcp_tried and
// punch_tried clear.
lt::ipv4_peer new_entry()
{
    return lt::ipv4_peer({lt::make_address_v4("10.0.0.1"), 6881}, true, lt::peer_info::tracker);
}

// Each row sets the three entry bits and the two outgoing settings, then checks the transport
// chosen and that choose_transport sets tcp_tried only when it picks TCP, leaving it as it was
// otherwise.
TEST(TransportChoice, FollowsTheEntryAndTheOutgoingSettings)
{
    struct row {
        // u, c and t are supports_utp, confirmed_supports_utp and tcp_tried on the entry; out_tcp
        // and out_utp stand for enable_outgoing_tcp and enable_outgoing_utp.
        bool u, c, t, out_tcp, out_utp;
        peer_transport want;
    };
    peer_transport const tcp = peer_transport::tcp, utp = peer_transport::utp, none = peer_transport::none;
    row const rows[] = {
        // both transports on
        {true, false, false, true, true, tcp}, // believed uTP, not confirmed: TCP first
        {true, false, true, true, true, utp},  // after a TCP attempt: uTP
        {false, false, false, true, true, tcp},
        {false, false, true, true, true, tcp}, // not believed: TCP whatever was tried
        {false, true, false, true, true, utp}, // confirmed: always uTP
        {true, true, false, true, true, utp},
        // only uTP
        {false, false, false, false, true, utp},
        {true, false, false, false, true, utp},
        // only TCP
        {true, true, true, true, false, tcp},
        {false, false, false, true, false, tcp},
        // neither
        {true, true, false, false, false, none},
    };
    for (row const& r : rows) {
        lt::ipv4_peer p = new_entry();
        p.supports_utp = r.u;
        p.confirmed_supports_utp = r.c;
        p.tcp_tried = r.t;
        // Example, first row: a believed but unconfirmed entry with nothing tried gets TCP and
        // tcp_tried becomes true, so the same entry asked again would get uTP, as the second row
        // shows.
        peer_transport const got = lt::aux::choose_transport(p, r.out_tcp, r.out_utp);
        SCOPED_TRACE(testing::Message() << "U" << r.u << " C" << r.c << " T" << r.t << " tcp" << r.out_tcp << " utp"
                                        << r.out_utp);
        EXPECT_EQ(got, r.want);
        // tcp_tried after the call is true if TCP was picked now or it was already set; picking
        // uTP or none never clears it.
        EXPECT_EQ(p.tcp_tried, got == tcp || r.t);
    }
}

// One entry is carried through six failed attempts, so each step sees the bits the previous
// plan_failure left behind.
TEST(ReconnectCourse, NewPeerWalksTcpUtpIntroductionThenAlternates)
{
    lt::ipv4_peer p = new_entry();
    EXPECT_TRUE(p.supports_utp);
    EXPECT_TRUE(p.supports_holepunch);
    EXPECT_FALSE(p.tcp_tried);
    EXPECT_FALSE(p.punch_tried);

    struct step {
        peer_transport attempt;
        failure_action then;
    };
    // Trace: TCP fails and uTP follows at once; uTP fails and sets punch_tried; uTP fails again
    // and clears supports_utp and tcp_tried; TCP fails, which believes uTP again and clears
    // punch_tried, so the next uTP failure may ask for an introduction once more.
    step const course[] = {
        {peer_transport::tcp, failure_action::reconnect_over_utp},
        {peer_transport::utp, failure_action::ask_for_introduction},
        {peer_transport::utp, failure_action::close}, // asked once only; uTP given up
        {peer_transport::tcp, failure_action::close}, // uTP believed again
        {peer_transport::utp, failure_action::ask_for_introduction},
        {peer_transport::utp, failure_action::close},
    };
    int n = 0;
    for (step const& s : course) {
        SCOPED_TRACE(testing::Message() << "attempt " << ++n);
        // Both outgoing transports are enabled here, so the choice depends only on the entry's
        // bits.
        peer_transport const t = lt::aux::choose_transport(p, true, true);
        ASSERT_EQ(t, s.attempt);
        // fast starts true, so the expectation below shows that plan_failure clears it on every
        // path except reconnect_over_utp.
        bool fast = true;
        // The arguments after the entry are: the attempt was uTP, it was not a holepunch
        // connection, and outgoing uTP is enabled.
        EXPECT_EQ(lt::aux::plan_failure(p, t == peer_transport::utp, false, true, fast), s.then);
        EXPECT_EQ(fast, s.then == failure_action::reconnect_over_utp);
    }

    // A new announcement starts over with TCP.
    lt::aux::on_peer_announced(p);
    EXPECT_FALSE(p.tcp_tried);
    EXPECT_FALSE(p.punch_tried);
    EXPECT_EQ(lt::aux::choose_transport(p, true, true), peer_transport::tcp);
}

// Each row starts from a fresh entry with the given bits and checks the action, the bits after,
// and the fast flag, which starts false here so a true value shows plan_failure set it.
TEST(ReconnectCourse, FailureBitsTable)
{
    struct row {
        char const* what;
        // u, t and p are supports_utp, tcp_tried and punch_tried before the call; utp and hp
        // describe the failed attempt; out_utp is the outgoing uTP setting.
        bool u, t, p, utp, hp, out_utp;
        failure_action want;
        bool u_after, t_after, p_after, fast;
    };
    row const rows[] = {
        {"tcp fails, uTP believed", true, true, false, false, false, true, failure_action::reconnect_over_utp, true,
         true, false, true},
        {"tcp fails, outgoing uTP off", true, true, false, false, false, false, failure_action::close, true, true,
         false, false},
        {"tcp fails, uTP not believed", false, true, false, false, false, true, failure_action::close, true, true,
         false, false},
        {"tcp fails after introduction", false, true, true, false, false, true, failure_action::close, true, true,
         false, false},
        {"utp fails first time", true, true, false, true, false, true, failure_action::ask_for_introduction, true, true,
         true, false},
        {"utp fails again", true, true, true, true, false, true, failure_action::close, false, false, true, false},
        {"utp fails, outgoing uTP off", true, false, false, true, false, false, failure_action::close, false, false,
         true, false},
        {"holepunch tcp fails", true, false, false, false, true, true, failure_action::close, true, true, false, true},
        {"holepunch utp fails", true, true, false, true, true, true, failure_action::close, true, true, false, true},
        {"holepunch utp fails after introduction", true, true, true, true, true, true, failure_action::close, true,
         true, true, true},
        {"holepunch, uTP not believed", false, true, true, true, true, true, failure_action::close, true, true, false,
         true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        lt::ipv4_peer p = new_entry();
        p.supports_utp = r.u;
        p.tcp_tried = r.t;
        p.punch_tried = r.p;
        bool fast = false;
        EXPECT_EQ(lt::aux::plan_failure(p, r.utp, r.hp, r.out_utp, fast), r.want);
        EXPECT_EQ(p.supports_utp, r.u_after);
        EXPECT_EQ(p.tcp_tried, r.t_after);
        EXPECT_EQ(p.punch_tried, r.p_after);
        EXPECT_EQ(fast, r.fast);
    }

    // on_outgoing_connected keeps tcp_tried after a uTP connection and clears it after a TCP one;
    // a null entry is passed too, and the test only asks that the call returns.
    lt::ipv4_peer p = new_entry();
    p.tcp_tried = true;
    lt::aux::on_outgoing_connected(&p, true);
    EXPECT_TRUE(p.tcp_tried);
    lt::aux::on_outgoing_connected(&p, false);
    EXPECT_FALSE(p.tcp_tried);
    lt::aux::on_outgoing_connected(nullptr, false);
}

// A downloading session on 127.0.0.1 with one torrent and a registered introduction server.
class StrategySession : public ::testing::Test {
protected:
    // The test skips when no private network can be entered; the server is made only afterwards so
    // its socket lives inside that network.
    void SetUp() override
    {
        std::string why;
        if (!enter_private_network(why)) GTEST_SKIP() << why;
        server = std::make_unique<udp_peer>();
        ti = make_torrent(dir.path(), "payload", 256 * 1024, 11);
        ses = std::make_unique<lt::session>(loopback_settings("127.0.0.1:0"));
        lt::add_torrent_params atp;
        atp.ti = ti;
        atp.save_path = dir / "down";
        h = ses->add_torrent(atp);
        ses->add_hole_server("127.0.0.1", server->port());
        // Waiting for the first keep-alive ensures the session has registered the server before
        // any test starts connecting.
        ASSERT_TRUE(server->receive(3000ms)) << "no keep-alive";
    }

    // The socket kind of the next outgoing attempt to `ep`.
    std::optional<lt::socket_type_t> next_attempt(lt::tcp::endpoint const& ep, std::chrono::milliseconds timeout)
    {
        // Only outgoing connect alerts to this endpoint match; other peers and incoming
        // connections are passed over, and a timeout gives nullopt.
        auto const* a = wait_for_alert(*ses, timeout, [&](lt::alert const* x) {
            auto const* c = lt::alert_cast<lt::peer_connect_alert>(x);
            return c && c->endpoint == ep && c->direction == lt::peer_connect_alert::direction_t::out;
        });
        auto const* c = lt::alert_cast<lt::peer_connect_alert>(a);
        if (c == nullptr) return std::nullopt;
        return std::optional<lt::socket_type_t>(c->socket_type);
    }

    // Introduction requests that reached the server within `window` (keep-alives left out).
    std::vector<udp_peer::datagram> requests(std::chrono::milliseconds window)
    {
        std::vector<udp_peer::datagram> out;
        for (auto& d : server->collect(window))
            if (d.bytes.size() != 1) out.push_back(std::move(d));
        return out;
    }

    // The next introduction request to reach the server.
    std::optional<udp_peer::datagram> next_request(std::chrono::milliseconds timeout)
    {
        // The time left is recomputed before each receive, so keep-alives arriving in between do
        // not stretch the total wait past the timeout.
        auto const end = Deadline(timeout);
        for (;;) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto d = server->receive(left);
            if (d && d->bytes.size() != 1) return d;
        }
    }

    // A seed of the payload listening on `address`, with a folder and a session of its own.
    struct Seed {
        TempDir folder;
        std::unique_ptr<lt::session> session;
        lt::tcp::endpoint peer;
    };
    std::unique_ptr<Seed> seed_on(std::string const& address) const
    {
        auto seed = std::make_unique<Seed>();
        // The seed gets a full copy of the payload in its own folder, so its check finds every
        // piece and it can start seeding.
        WriteFile(seed->folder / "payload", ReadFile(dir / "payload"));
        // Port 0 lets the seed's session take any free port on the address; the endpoint below is
        // read back from listen_port.
        seed->session = std::make_unique<lt::session>(loopback_settings(address + ":0"));
        lt::add_torrent_params atp;
        atp.ti = ti;
        atp.save_path = seed->folder.path();
        lt::torrent_handle const seeding = seed->session->add_torrent(atp);
        // A seed still checking its files closes new connections: none until it seeds.
        if (!WaitUntil([&] { return seeding.status().is_seeding; }, 10s)) return nullptr;
        seed->peer = lt::tcp::endpoint(lt::make_address_v4(address), seed->session->listen_port());
        return seed;
    }

    // The downloaded payload once every block is in the file: the finish comes once the last
    // piece passed its check, while its blocks may still wait for the library's disk thread.
    std::string downloaded()
    {
        // Flushing and waiting for cache_flushed_alert makes sure the file holds every block
        // before it is read.
        h.flush_cache();
        if (!wait_for_alert(*ses, 10000ms,
                            [](lt::alert const* a) { return lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr; }))
            return "(the blocks were not written in time)";
        return ReadFile(dir / "down/payload");
    }

    std::vector<std::uint8_t> request_for(lt::tcp::endpoint const& ep) const
    {
        // The exact bytes a request for this endpoint and torrent must carry, compared whole with
        // what the server received.
        return introduction_bytes(20, 0, ep.address().to_v4(), ep.port(), ti->info_hashes().v1);
    }

    // Holds the payload and, under down, the downloading session's copy.
    TempDir dir;
    // made inside the test's own network
    std::unique_ptr<udp_peer> server;
    // Shared with every seed so all sessions serve the same torrent.
    std::shared_ptr<lt::torrent_info> ti;
    std::unique_ptr<lt::session> ses;
    lt::torrent_handle h;
};

// A missing attempt counts as neither uTP nor TCP in these helpers.
bool is_utp(std::optional<lt::socket_type_t> t)
{
    return t && *t == lt::socket_type_t::utp;
}
bool is_tcp(std::optional<lt::socket_type_t> t)
{
    return t && *t == lt::socket_type_t::tcp;
}

TEST_F(StrategySession, RefusedPeerGetsUtpAtOnceThenOneIntroductionRequest)
{
    // Nothing listens here: TCP is refused, uTP goes unanswered.
    lt::tcp::endpoint const peer(lt::make_address_v4("127.0.0.2"), 40001);
    h.connect_peer(peer);

    // The uTP attempt must come within a second of the refused TCP one, showing the reconnect is
    // immediate.
    EXPECT_TRUE(is_tcp(next_attempt(peer, 5000ms)));
    EXPECT_TRUE(is_utp(next_attempt(peer, 1000ms)));

    // The failed uTP attempt asks every server; the request is 39 bytes from the session's
    // UDP port.
    auto const asked = next_request(3000ms);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->bytes, request_for(peer));
    EXPECT_EQ(asked->from, lt::udp::endpoint(lt::make_address_v4("127.0.0.1"), ses->listen_port()));

    // The closed TCP attempt counted no failure, the uTP one did.
    entry_bits bits = peer_entry(*ses, h, peer);
    // A count of one shows that only the uTP failure was counted and the refused TCP was not.
    EXPECT_EQ(bits.failcount, 1);
    EXPECT_TRUE(bits.supports_utp && bits.tcp_tried && bits.punch_tried);

    // A new announcement starts the course over: TCP, uTP at once, a new request.
    h.connect_peer(peer);
    // connect_peer on a known endpoint acts as a new announcement and clears both tried bits.
    bits = peer_entry(*ses, h, peer);
    EXPECT_FALSE(bits.tcp_tried);
    EXPECT_FALSE(bits.punch_tried);
    EXPECT_TRUE(is_tcp(next_attempt(peer, 8000ms)));
    EXPECT_TRUE(is_utp(next_attempt(peer, 1000ms)));
    auto const again = next_request(3000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, request_for(peer));
}

TEST_F(StrategySession, SilentPeerIsAskedForOnceThenTransportsAlternate)
{
    lt::tcp::endpoint const peer(lt::make_address_v4("127.0.0.3"), 40002);
    ASSERT_TRUE(nft("table ip knbt_drop {\n"
                    " chain out { type filter hook output priority 0; ip daddr 127.0.0.3 drop; }\n"
                    "}\n"));
    h.connect_peer(peer);

    // TCP times out; uTP follows at once and times out too; then one request.
    EXPECT_TRUE(is_tcp(next_attempt(peer, 5000ms)));
    EXPECT_TRUE(is_utp(next_attempt(peer, 4000ms)));
    auto const asked = next_request(2500ms);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->bytes, request_for(peer));

    // The second failed uTP attempt asks nobody and gives uTP up; TCP comes next.
    EXPECT_TRUE(is_utp(next_attempt(peer, 6000ms)));
    EXPECT_TRUE(requests(2000ms).empty());
    entry_bits const bits = peer_entry(*ses, h, peer);
    EXPECT_FALSE(bits.supports_utp);
    EXPECT_FALSE(bits.tcp_tried);
    EXPECT_TRUE(bits.punch_tried);
    EXPECT_TRUE(is_tcp(next_attempt(peer, 8000ms)));
}

TEST_F(StrategySession, FirstAttemptFollowsTheOutgoingSettings)
{
    struct row {
        bool out_tcp, out_utp;
        std::optional<lt::socket_type_t> want;
    };
    row const rows[] = {
        {true, true, lt::socket_type_t::tcp},
        {false, true, lt::socket_type_t::utp},
        {true, false, lt::socket_type_t::tcp},
        {false, false, std::nullopt},
    };
    // Each row uses a new port so an alert for an earlier row's peer cannot match this row's wait.
    std::uint16_t port = 41000;
    for (row const& r : rows) {
        SCOPED_TRACE(testing::Message() << "tcp " << r.out_tcp << " utp " << r.out_utp);
        lt::settings_pack p;
        p.set_bool(lt::settings_pack::enable_outgoing_tcp, r.out_tcp);
        p.set_bool(lt::settings_pack::enable_outgoing_utp, r.out_utp);
        ses->apply_settings(p);
        lt::tcp::endpoint const peer(lt::make_address_v4("127.0.0.2"), port++);
        h.connect_peer(peer);
        // A row expecting no attempt only waits out the shorter time, since nothing should arrive.
        auto const got = next_attempt(peer, r.want ? 5000ms : 2500ms);
        EXPECT_EQ(got.has_value(), r.want.has_value());
        if (got && r.want) {
            EXPECT_EQ(*got, *r.want);
        }
    }
}

// A seed on 127.0.0.4 whose TCP port refuses; it accepts uTP only.
TEST_F(StrategySession, UtpOnlyPeerIsReachedWithoutCountingTheRefusedTcp)
{
    auto const payload = ReadFile(dir / "payload");
    auto const seed = seed_on("127.0.0.4");
    ASSERT_TRUE(seed) << "the seed did not finish checking its files";
    lt::tcp::endpoint const peer = seed->peer;
    // Only the seed's TCP port is answered with a reset; uTP runs over UDP and gets through.
    ASSERT_TRUE(nft("table ip knbt_reject {\n chain out { type filter hook output priority 0;"
                    " ip daddr 127.0.0.4 tcp dport " +
                    std::to_string(peer.port()) + " reject with tcp reset; }\n}\n"));

    h.connect_peer(peer);
    EXPECT_TRUE(is_tcp(next_attempt(peer, 5000ms)));
    EXPECT_TRUE(is_utp(next_attempt(peer, 1000ms)));
    ASSERT_TRUE(wait_for_alert(
        *ses, 20000ms, [](lt::alert const* a) { return lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr; }));
    EXPECT_EQ(downloaded(), payload);

    entry_bits const bits = peer_entry(*ses, h, peer);
    EXPECT_EQ(bits.failcount, 0);
    EXPECT_TRUE(bits.confirmed_supports_utp);
    // TCP was tried before the uTP connection succeeded, and that connection does not reset the
    // bit.
    EXPECT_TRUE(bits.tcp_tried); // a uTP connection leaves it alone
    EXPECT_TRUE(requests(200ms).empty());
}

TEST_F(StrategySession, WorkingTcpConnectionClearsTcpTried)
{
    auto const payload = ReadFile(dir / "payload");
    auto const seed = seed_on("127.0.0.5");
    ASSERT_TRUE(seed) << "the seed did not finish checking its files";
    lt::tcp::endpoint const peer = seed->peer;

    h.connect_peer(peer);
    EXPECT_TRUE(is_tcp(next_attempt(peer, 5000ms)));
    ASSERT_TRUE(wait_for_alert(
        *ses, 20000ms, [](lt::alert const* a) { return lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr; }));
    entry_bits const bits = peer_entry(*ses, h, peer);
    EXPECT_TRUE(bits.found);
    // The TCP connection that worked cleared tcp_tried, and no uTP connection confirmed uTP
    // support.
    EXPECT_FALSE(bits.tcp_tried);
    EXPECT_FALSE(bits.confirmed_supports_utp);
    EXPECT_EQ(downloaded(), payload);
}

} // namespace
