#include "btcore/byte_counters.hpp"

#include <gtest/gtest.h>

#include "swarm.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

struct Totals {
    std::uint64_t web_seed, utp, tcp;
};

Totals totals()
{
    auto const& c = lt::aux::engine_byte_counters();
    return {c.web_seed.load(), c.utp.load(), c.tcp.load()};
}

enum class Transport { tcp, utp };

// Downloads a small torrent from a seed session over the given transport and returns how much
// each counter grew.
Totals download_from_peer(Transport const transport)
{
    TempDir data, dl;
    auto const ti = make_torrent(data.path(), {{"c/a.bin", 150000}, {"c/b.bin", 70000}}, 16384);
    lt::settings_pack sp = loopback_settings();
    bool const utp = transport == Transport::utp;
    sp.set_bool(lt::settings_pack::enable_outgoing_tcp, !utp);
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, !utp);
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    auto seed = make_session(sp);
    auto leech = make_session(sp);

    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = data.path();
    lt::torrent_handle const s = seed->add_torrent(p);
    EXPECT_TRUE(WaitUntil([&] { return s.status().is_seeding; }, std::chrono::seconds(30)));

    Totals const before = totals();
    p.save_path = dl.path();
    lt::torrent_handle const h = leech->add_torrent(p);
    h.connect_peer(listen_endpoint(*seed));
    EXPECT_TRUE(WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30)));
    // The last tick's payload is counted when the connection leaves the torrent at the
    // latest; the sessions end here.
    leech.reset();
    seed.reset();
    Totals const after = totals();
    EXPECT_EQ(ReadFile(dl / "c/a.bin"), ReadFile(data / "c/a.bin"));
    return {after.web_seed - before.web_seed, after.utp - before.utp, after.tcp - before.tcp};
}

TEST(EngineByteCounters, TcpPayloadRaisesOnlyTheTcpTotal)
{
    Totals const d = download_from_peer(Transport::tcp);
    // Exactly the payload: handshakes, bitfields, requests and the seed's received protocol
    // bytes count nowhere.
    EXPECT_EQ(d.tcp, 220000u);
    EXPECT_EQ(d.utp, 0u);
    EXPECT_EQ(d.web_seed, 0u);
}

TEST(EngineByteCounters, UtpPayloadRaisesOnlyTheUtpTotal)
{
    Totals const d = download_from_peer(Transport::utp);
    EXPECT_EQ(d.utp, 220000u);
    EXPECT_EQ(d.tcp, 0u);
    EXPECT_EQ(d.web_seed, 0u);
}

TEST(EngineByteCounters, WebSeedPayloadRaisesOnlyTheWebSeedTotal)
{
    TempDir dl;
    LocalHttpServer server;
    auto const ti = make_torrent(server.Root(), {{"w/a.bin", 100000}, {"w/b.bin", 30000}}, 16384);
    Totals const before = totals();
    ASSERT_TRUE(download_from_web_seed(ti, dl.path(), server));
    Totals const after = totals();
    EXPECT_EQ(after.web_seed - before.web_seed, 130000u);
    EXPECT_EQ(after.utp, before.utp);
    EXPECT_EQ(after.tcp, before.tcp);
    EXPECT_EQ(ReadFile(dl / "w/b.bin"), ReadFile(server.FilePath("w/b.bin")));
}

} // anonymous namespace
