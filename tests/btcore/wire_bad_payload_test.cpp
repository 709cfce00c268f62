// A hostile custom-mode peer that answers requests with compressed payloads that do not inflate
// to their block must never stop a download while an honest seed is reachable: its blocks are
// dropped and asked of others, and only it is blamed.
#include "wire_fixture.hpp"

#include "support/Wait.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

using namespace knbt::test;
using knbt::tools::be32;
using knbt::tools::WirePeer;
using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds scaled(std::chrono::milliseconds const ms)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(ms));
}

enum class bad_kind { not_inflating, inflates_short, inflates_past_block, zlib_bomb };

char const* name(bad_kind k)
{
    switch (k) {
    case bad_kind::not_inflating: return "does not inflate";
    case bad_kind::inflates_short: return "inflates short";
    case bad_kind::inflates_past_block: return "inflates past 16 KiB";
    case bad_kind::zlib_bomb: return "zlib bomb";
    }
    return "";
}

// A payload shorter than `block` (so the receiver takes it as compressed) that does not
// inflate to it.
std::string bad_payload(bad_kind k, std::string const& block)
{
    switch (k) {
    case bad_kind::not_inflating: {
        std::string p = "\x78\x9c" + noise_data(block.size() / 2, 7);
        return p;
    }
    case bad_kind::inflates_short: return zlib_compress(block.substr(0, block.size() / 2));
    case bad_kind::inflates_past_block: return zlib_compress(block + std::string(4096, 'x'));
    case bad_kind::zlib_bomb: {
        static std::string const bomb = zlib_compress(std::string(8 << 20, '\0'));
        return bomb;
    }
    }
    return {};
}

// Connects from another loopback host, offers every piece and answers each request with a bad
// payload; connects again whenever the engine closes, until `stop`.
struct HostilePeer {
    HostilePeer(Engine& e, bad_kind k) : engine(e), kind(k), thread([this] { run(); }) {}
    ~HostilePeer()
    {
        stop = true;
        thread.join();
    }

    void run()
    {
        int const piece_size = engine.torrent.info->piece_length();
        while (!stop) {
            WirePeer p = connect_raw(engine, custom_identifier(), reserved_compression(), nullptr, "127.0.0.3",
                                     std::string(20, 'H'));
            if (!p.is_open() || p.peer_closed()) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            ++connections;
            p.send(message(14) + message(1)); // have all, unchoke
            while (!stop) {
                Message const m = read_message(p, 100);
                if (m.id == -2 && p.peer_closed()) break;
                if (m.id != 6 || m.body.size() != 13u) continue;
                char const* f = m.body.data() + 1;
                int const piece = int(knbt::tools::read_be32(f));
                int const start = int(knbt::tools::read_be32(f + 4));
                int const length = int(knbt::tools::read_be32(f + 8));
                std::string const block = engine.torrent.data.substr(
                    std::size_t(piece) * std::size_t(piece_size) + std::size_t(start), std::size_t(length));
                if (!p.send(framed_message(7, be32(std::uint32_t(piece)) + be32(std::uint32_t(start)) +
                                                  be32(std::uint32_t(length)) + bad_payload(kind, block))))
                    break;
                ++bad_blocks;
            }
        }
    }

    Engine& engine;
    bad_kind const kind;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<int> bad_blocks{0};
    std::thread thread;
};

} // anonymous namespace

TEST(WireBadPayload, HonestSeedCompletesTheDownloadBesideAHostilePeer)
{
    // The fault depends on how requests spread over the two peers, so each kind runs a few times.
    int const rounds = 3;
    for (bad_kind const kind :
         {bad_kind::not_inflating, bad_kind::inflates_short, bad_kind::inflates_past_block, bad_kind::zlib_bomb}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(name(kind)) + ", round " + std::to_string(round));
            // compressible data, so the honest seed sends compressed blocks too
            Engine down(zero_run_data(4 * 1024 * 1024, 41 + unsigned(round)), {true, true, false}, SessionOptions{},
                        64 * 1024);
            std::unique_ptr<lt::session> seed = make_session();
            lt::torrent_handle const seeding = add_torrent(*seed, down.torrent, down.dir.path(), {true, true, true});
            ASSERT_TRUE(wait_until_seeding(*seed, seeding, scaled(20s)));

            HostilePeer hostile(down, kind);
            // let the hostile peer be asked first, then bring in the honest seed
            auto const asked = std::chrono::steady_clock::now() + scaled(5s);
            while (hostile.bad_blocks == 0 && std::chrono::steady_clock::now() < asked)
                std::this_thread::sleep_for(10ms);
            down.handle.connect_peer(
                lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(listen_port(*seed))));

            bool const done = wait_until_seeding(*down.session, down.handle, scaled(30s));
            hostile.stop = true;
            EXPECT_TRUE(done) << "the download stalled";
            EXPECT_GT(hostile.bad_blocks.load(), 0) << "the hostile peer was asked for blocks";
            if (!done) continue;
            EXPECT_EQ(down.handle.status().total_failed_bytes, 0) << "no bad block was stored";
            EXPECT_TRUE(down.downloaded() == down.torrent.data);
        }
    }
}
