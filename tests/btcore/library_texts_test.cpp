/*
 * Checks the texts the engine shows to the outside: the user agent on tracker announces, the
 * browser user agent on a web seed's first request, and the client name for the KN peer-id code.
 * The first two tests run a real session against a local HTTP server and read back the requests it
 * recorded.
 */
#include "btcore/library_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "libtorrent/identify_client.hpp"

#include "libtorrent/peer_info.hpp"
#include "swarm.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

TEST(LibraryTexts, TrackerAnnounceCarriesTheEngineUserAgent)
{
    LocalHttpServer tracker;
    tracker.SetRules(empty_tracker_rules());
    auto const ti = make_torrent(tracker.Root(), {{"t/a.bin", 1000}}, 16384, {tracker.Url("/announce")});
    auto s = make_session();
    // The setting and the announce header must carry the same text.
    EXPECT_EQ(s->get_settings().get_str(lt::settings_pack::user_agent), "knbt/3.6.0.1");
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = tracker.Root();
    s->add_torrent(p);
    // The announce is asynchronous, so the test waits up to 30 seconds for the server to record a
    // request.
    ASSERT_TRUE(WaitUntil([&] { return !tracker.Requests().empty(); }, std::chrono::seconds(30)));
    auto const r = tracker.Requests().front();
    EXPECT_EQ(r.Path(), "/announce");
    EXPECT_EQ(r.Header("User-Agent"), "knbt/3.6.0.1");
}

TEST(LibraryTexts, WebSeedSendsTheBrowserUserAgentOnItsFirstRequestOnly)
{
    TempDir dl;
    LocalHttpServer server;
    // Several files: the web seed sends several requests on one connection.
    auto const ti = make_torrent(server.Root(), {{"w/a.bin", 40000}, {"w/b.bin", 20000}, {"w/c.bin", 30000}}, 16384);
    ASSERT_TRUE(download_from_web_seed(ti, dl.path(), server));

    // index counts the requests on one connection; only index 0 may carry a User-Agent header.
    auto const requests = server.Requests();
    int later = 0;
    for (auto const& r : requests) {
        SCOPED_TRACE(r.target);
        if (r.index == 0) {
            EXPECT_EQ(r.Header("User-Agent"), lt::aux::web_seed_user_agent);
            // Right after the Host line.
            auto const host = std::find_if(r.headers.begin(), r.headers.end(),
                                           [](std::string const& h) { return h.rfind("Host: ", 0) == 0; });
            ASSERT_NE(host, r.headers.end());
            ASSERT_NE(host + 1, r.headers.end());
            // rfind with position 0 matches only a prefix, so the line after Host must begin with
            // the Mozilla text.
            EXPECT_EQ(host[1].rfind("User-Agent: Mozilla/4.0", 0), 0u) << host[1];
        } else {
            EXPECT_FALSE(r.HasHeader("User-Agent"));
            ++later;
        }
    }
    // Fails a run with a single request, which would leave the rule for later requests unchecked.
    EXPECT_GT(later, 0);
}

TEST(LibraryTexts, ClientCodeKNIsNamedKNBT)
{
    // The table stays sorted: its neighbours are still found.
    struct Case {
        char const* id;
        char const* name;
    };
    Case const cases[] = {
        {"-KN3601-abcdefghijkl", "KNBT 3.6.0.1"},
        {"-KG1234-abcdefghijkl", "KGet 1.2.3.4"},
        {"-KT4512-abcdefghijkl", "KTorrent 4.5.1.2"},
    };
    for (auto const& c : cases) {
        lt::peer_id id;
        // Each id string is exactly 20 characters, the size of a peer_id.
        std::memcpy(id.data(), c.id, 20);
        EXPECT_EQ(lt::aux::identify_client_impl(id), c.name) << c.id;
    }
}

} // anonymous namespace
