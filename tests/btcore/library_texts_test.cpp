#include "btcore/library_texts.hpp"

#include <gtest/gtest.h>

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
    TempDir data;
    HttpServer tracker(data.path());
    std::string const announce = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce";
    auto const ti = make_torrent(data.path(), {{"t/a.bin", 1000}}, 16384, {announce});
    auto s = make_session();
    EXPECT_EQ(s->get_settings().get_str(lt::settings_pack::user_agent), "knbt/3.6.0.1");
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = data.path();
    s->add_torrent(p);
    ASSERT_TRUE(WaitUntil([&] { return !tracker.requests().empty(); }, std::chrono::seconds(30)));
    auto const r = tracker.requests().front();
    EXPECT_EQ(r.path, "/announce");
    EXPECT_EQ(header_value(r.head, "User-Agent"), "knbt/3.6.0.1");
}

TEST(LibraryTexts, WebSeedSendsTheBrowserUserAgentOnItsFirstRequestOnly)
{
    TempDir data, dl;
    // Several files: the web seed sends several requests on one connection.
    auto const ti = make_torrent(data.path(), {{"w/a.bin", 40000}, {"w/b.bin", 20000}, {"w/c.bin", 30000}}, 16384);
    HttpServer server(data.path());
    ASSERT_TRUE(download_from_web_seed(ti, dl.path(), server));

    auto const requests = server.requests();
    int later = 0;
    for (auto const& r : requests) {
        SCOPED_TRACE(r.head);
        if (r.index == 0) {
            EXPECT_EQ(header_value(r.head, "User-Agent"), lt::aux::web_seed_user_agent);
        } else {
            EXPECT_FALSE(has_header(r.head, "User-Agent"));
            ++later;
        }
        // Right after the Host line.
        if (r.index == 0) {
            auto const host = r.head.find("\r\nHost: ");
            ASSERT_NE(host, std::string::npos);
            auto const next = r.head.find("\r\n", host + 2);
            std::string const ua_line = "\r\nUser-Agent: Mozilla/4.0";
            EXPECT_EQ(r.head.compare(next, ua_line.size(), ua_line), 0);
        }
    }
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
        std::memcpy(id.data(), c.id, 20);
        EXPECT_EQ(lt::aux::identify_client_impl(id), c.name) << c.id;
    }
}

} // anonymous namespace
