// The session's client of the UDP introduction servers, against real sockets on loopback.
#include "peer_test_support.hpp"

#include "btcore/udp_hole_introducer.hpp"

#include "libtorrent/aux_/session_impl.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <random>
#include <thread>

using namespace knbt::test;

namespace {

// Fixture that gives each test a loopback session on an ephemeral port, or skips the test when the
// private test network cannot be entered, with `why` explaining the skip.
class IntroducerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enter_private_network(why)) GTEST_SKIP() << why;
        ses = std::make_unique<lt::session>(loopback_settings("127.0.0.1:0"));
        // A zero port means the session is not listening; session_udp() takes this port as the UDP
        // source that the fake servers must see.
        ASSERT_NE(ses->listen_port(), 0);
    }

    lt::udp::endpoint session_udp() const { return {lt::make_address_v4("127.0.0.1"), ses->listen_port()}; }

    lt::torrent_handle add_torrent(std::shared_ptr<lt::torrent_info> ti)
    {
        lt::add_torrent_params atp;
        atp.ti = std::move(ti);
        atp.save_path = dir / "save";
        return ses->add_torrent(atp);
    }

    // The receive hook's verdict on one datagram, asked on the network thread.
    bool consumed(lt::udp::endpoint const& from, std::vector<std::uint8_t> const& bytes)
    {
        // The introducer is reached through the session internals and asked on the network thread;
        // `result` is read only after on_network_thread returns, so the call has finished by then.
        bool result = false;
        auto impl = ses->native_handle();
        on_network_thread(*ses, [&] {
            lt::aux::udp_hole_introducer* in = impl->hole_introducer();
            // A null introducer (no valid server registered yet) counts as not consumed; the bytes
            // are passed as a char span over `bytes`, which outlives the call.
            result = in != nullptr && in->incoming_packet(from, {reinterpret_cast<char const*>(bytes.data()),
                                                                 std::ptrdiff_t(bytes.size())});
        });
        return result;
    }

    TempDir dir;
    std::unique_ptr<lt::session> ses;
};

TEST_F(IntroducerTest, KeepAlivesStartWithTheFirstValidServerAndStopWithTheSession)
{
    udp_peer server;
    udp_peer later;

    // Invalid registrations leave the introducer unstarted: nothing is ever sent.
    ses->add_hole_server("0.0.0.0", server.port());
    ses->add_hole_server("127.0.0.1", 0);
    ses->add_hole_server("127.0.0.1", 65536 + server.port());
    // A host name is rejected with an exception rather than resolved.
    EXPECT_THROW(ses->add_hole_server("introducer.example", 8080), boost::system::system_error);
    // Silence for 1.5 s, longer than one keep-alive period, shows that no timer was started.
    EXPECT_TRUE(server.collect(1500ms).empty());

    // Registered twice: still one keep-alive per second, no second timer.
    ses->add_hole_server("127.0.0.1", server.port());
    ses->add_hole_server("127.0.0.1", server.port());
    ses->add_hole_server("127.0.0.1", later.port());
    // At one keep-alive per second, 3.3 s allows 2 to 4 datagrams; a second timer would roughly
    // double the count, and the spacing check below catches interleaved ticks.
    auto const alive = server.collect(3300ms);
    ASSERT_GE(alive.size(), 2u);
    EXPECT_LE(alive.size(), 4u);
    for (std::size_t i = 0; i < alive.size(); ++i) {
        // A keep-alive is a single zero byte, sent from the session's own UDP port.
        EXPECT_EQ(alive[i].bytes, std::vector<std::uint8_t>{0x00});
        EXPECT_EQ(alive[i].from, session_udp());
        if (i > 0) {
            EXPECT_GT(alive[i].at - alive[i - 1].at, 500ms);
        }
    }
    // A server added after the first one also receives keep-alives.
    auto const second = later.collect(1500ms);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front().bytes, std::vector<std::uint8_t>{0x00});

    // The session's end stops the ticks and does not wait on them.
    ses.reset();
    // Drain any datagram already in flight, so the following check sees only ticks sent after the
    // reset.
    server.collect(200ms);
    EXPECT_TRUE(server.collect(1500ms).empty());
}

TEST_F(IntroducerTest, ConsumesOnlyWellFormedIntroductionsFromItsServers)
{
    udp_peer server;
    udp_peer stranger;
    auto ti = make_torrent(dir.path(), "payload", 64 * 1024, 1);
    lt::torrent_handle h = add_torrent(ti);
    lt::sha1_hash const ih = ti->info_hashes().v1;
    lt::address_v4 const peer_ip = lt::make_address_v4("127.0.0.9");

    // Type 21 with address kind 0 is the well-formed introduction; each row below changes one
    // thing about it.
    auto const valid = introduction_bytes(21, 0, peer_ip, 6881, ih);
    // Before any server is registered the introducer does not take anything.
    EXPECT_FALSE(consumed(server.endpoint(), valid));

    ses->add_hole_server("127.0.0.1", server.port());
    // Waiting for the first keep-alive ensures the introducer is running before datagrams are fed
    // to it.
    server.receive(1500ms);

    auto shorter = valid;
    shorter.pop_back();
    auto longer = valid;
    longer.push_back(0);
    auto bad_tag = valid;
    // Byte 7 is the last byte of the second four-byte tag.
    bad_tag[7] ^= 1;
    // Same address but a different port: datagrams must come from the server's exact endpoint.
    lt::udp::endpoint const other_port(server.endpoint().address(), std::uint16_t(server.port() + 1));
    struct row {
        char const* what;
        lt::udp::endpoint from;
        std::vector<std::uint8_t> bytes;
        bool taken;
    };
    std::vector<row> const rows = {
        {"type 20", server.endpoint(), introduction_bytes(20, 0, peer_ip, 6881, ih), false},
        {"address kind 1", server.endpoint(), introduction_bytes(21, 1, peer_ip, 6881, ih), false},
        {"stranger", stranger.endpoint(), valid, false},
        {"server address, other port", other_port, valid, false},
        {"38 bytes", server.endpoint(), shorter, false},
        {"40 bytes", server.endpoint(), longer, false},
        {"second tag differs", server.endpoint(), bad_tag, false},
        {"unknown info-hash", server.endpoint(),
         introduction_bytes(21, 0, peer_ip, 6881, lt::sha1_hash("01234567890123456789")), true},
    };
    // A well-formed introduction for an unknown info-hash is still consumed, but it adds no peer.
    for (row const& r : rows) EXPECT_EQ(consumed(r.from, r.bytes), r.taken) << r.what;

    // None of them added the peer.
    EXPECT_FALSE(peer_entry(*ses, h, {peer_ip, 6881}).found);
    EXPECT_TRUE(consumed(server.endpoint(), valid));
    EXPECT_TRUE(peer_entry(*ses, h, {peer_ip, 6881}).found);
}

TEST_F(IntroducerTest, RequestsGoToEveryServerForIpv4PeersOnly)
{
    udp_peer first;
    udp_peer second("127.0.0.2");
    ses->add_hole_server("127.0.0.1", first.port());
    ses->add_hole_server("127.0.0.2", second.port());
    // Requests are sent only once the introducer has started; the first keep-alive shows that it
    // has.
    ASSERT_TRUE(first.receive(2000ms));

    lt::sha1_hash const ih("abcdefghij0123456789");
    lt::tcp::endpoint const v4(lt::make_address_v4("192.0.2.7"), 0x1a2b);
    auto impl = ses->native_handle();
    on_network_thread(*ses, [&] {
        lt::aux::udp_hole_introducer* in = impl->hole_introducer();
        // The IPv6 peer must produce no request; only the IPv4 one goes out.
        in->request_introduction(ih, {lt::make_address_v6("2001:db8::7"), 6881});
        in->request_introduction(ih, v4);
    });

    // After the eight tag bytes come type 20 in a four-byte field, address kind 0, the IPv4
    // address, the big-endian port 0x1a2b and the 20 info-hash bytes, 39 bytes in all.
    std::vector<std::uint8_t> const want = {0x10, 0x79, 0x19, 0x82, 0x10, 0x73, 0x19, 0x88, 0x00, 0x00,
                                            0x00, 0x14, 0x00, 192,  0,    2,    7,    0x1a, 0x2b, 'a',
                                            'b',  'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j',  '0',
                                            '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9'};
    for (udp_peer* server : {&first, &second}) {
        std::vector<std::vector<std::uint8_t>> requests;
        for (auto const& d : server->collect(800ms)) {
            // Single-byte datagrams are keep-alives and are skipped.
            if (d.bytes.size() == 1) continue;
            requests.push_back(d.bytes);
            EXPECT_EQ(d.from, session_udp());
        }
        // Exactly one request per server, so the IPv6 call sent nothing.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], want);
    }
}

TEST_F(IntroducerTest, IntroductionConnectsInHolepunchModeAndJunkChangesNothing)
{
    udp_peer server;
    udp_peer stranger;
    tcp_listener peer("127.0.0.7");
    auto ti = make_torrent(dir.path(), "payload", 64 * 1024, 2);
    lt::torrent_handle h = add_torrent(ti);
    lt::sha1_hash const ih = ti->info_hashes().v1;
    lt::address_v4 const peer_ip = lt::make_address_v4("127.0.0.7");
    lt::tcp::endpoint const peer_ep(peer_ip, peer.port());

    ses->add_hole_server("127.0.0.1", server.port());
    ASSERT_TRUE(server.receive(2000ms));

    // A flood of junk: strangers with perfect introductions, truncated and mangled datagrams
    // from the server, random bytes with and without the tags.
    std::mt19937 rng(7);
    auto const valid = introduction_bytes(21, 0, peer_ip, peer.port(), ih);
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> junk = valid;
        switch (i % 4) {
        // Case 0 sends a perfect introduction, but from an endpoint that is not a registered
        // server.
        case 0: stranger.send_to(session_udp(), valid); continue;
        // The length is 0 to 38 bytes, always shorter than the 39-byte introduction.
        case 1: junk.resize(std::size_t(rng() % 39)); break;
        case 2:
            for (std::size_t k = 8; k < junk.size(); ++k) junk[k] = std::uint8_t(rng());
            // Byte 11 is the low byte of the type field; forcing it to 20 keeps the datagram from
            // ever being a type-21 introduction.
            junk[11] = 20;
            break;
        // Random length below 600, filled with one repeated random byte.
        case 3: junk.assign(std::size_t(rng() % 600), std::uint8_t(rng())); break;
        }
        server.send_to(session_udp(), junk);
    }
    // No connection attempt within 1.5 s shows that none of the 3000 datagrams was acted on.
    EXPECT_FALSE(peer.accept_one(1500ms));
    EXPECT_FALSE(peer_entry(*ses, h, peer_ep).found);

    // The real introduction: the peer is added from peer exchange, marked for uTP, and
    // reached at once, over TCP first since it never spoke uTP with us.
    server.send_to(session_udp(), valid);
    // The valid introduction makes the session connect to the peer's TCP listener.
    ASSERT_TRUE(peer.accept_one(3000ms));
    entry_bits const bits = peer_entry(*ses, h, peer_ep);
    ASSERT_TRUE(bits.found);
    EXPECT_TRUE(bits.source & lt::peer_info::pex);
    EXPECT_TRUE(bits.supports_utp);
    EXPECT_TRUE(bits.connected);

    std::vector<lt::peer_info> peers;
    // Peer info may lag the accept, so poll up to 50 times, 50 ms apart.
    for (int i = 0; i < 50 && peers.empty(); ++i) {
        h.get_peer_info(peers);
        if (peers.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].ip, peer_ep);
    EXPECT_TRUE(peers[0].flags & lt::peer_info::holepunched);
    // The connection carries the holepunched flag but runs over TCP, not a uTP socket.
    EXPECT_FALSE(peers[0].flags & lt::peer_info::utp_socket);
}

} // namespace
