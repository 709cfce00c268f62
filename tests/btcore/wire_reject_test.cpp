// A peer that rejects every request: a rejected block is not asked of it again until something
// changed (an unchoke, a have of its piece, or a few seconds), instead of thousands of times a
// second, and the pieces it did not reject are asked of it meanwhile.
#include "wire_fixture.hpp"

#include "libtorrent/peer_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

using namespace knbt::test;
using knbt::tools::be32;
using knbt::tools::read_be32;
using knbt::tools::WirePeer;
using namespace std::chrono_literals;

namespace {

using Block = std::pair<int, int>; // piece, start

// A raw peer that has every piece and rejects every request, framed or in the library's layout.
struct RejectingPeer {
    WirePeer& wire;
    bool framed;

    void send(int id, std::string const& body) { wire.send(framed ? framed_message(id, body) : message(id, body)); }

    // Reads for `window` (a measured window, not a deadline), rejecting every request; returns the
    // requested blocks in order.
    std::vector<Block> reject_for(std::chrono::milliseconds window)
    {
        std::vector<Block> asked;
        auto const end = std::chrono::steady_clock::now() + window;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            Message const m = read_message(wire, std::max(1, left));
            if (m.id != 6) continue;
            std::string const fields = m.body.substr(framed ? 1 : 0);
            if (fields.size() != 12u) continue;
            asked.emplace_back(int(read_be32(fields.data())), int(read_be32(fields.data() + 4)));
            send(16, fields);
        }
        return asked;
    }

    // Rejects requests until none comes for 300 ms (for at most 5 s), so what a step sees is
    // what its trigger brought.
    void drain()
    {
        auto const end = std::chrono::steady_clock::now() + 5s;
        while (!reject_for(300ms).empty() && std::chrono::steady_clock::now() < end) {}
    }

    // Sends `trigger` until a request for which `wanted` holds comes, rejecting every request;
    // false when none came in time. The trigger goes again every 200 ms, so that one lands after
    // the engine has taken in the rejects sent before it.
    bool asks_after(std::string const& trigger, std::function<bool(Block const&)> const& wanted,
                    std::chrono::milliseconds timeout)
    {
        auto const deadline = Deadline(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!trigger.empty()) wire.send(trigger);
            std::vector<Block> const asked = reject_for(200ms);
            if (std::any_of(asked.begin(), asked.end(), wanted)) {
                drain();
                return true;
            }
        }
        return false;
    }
};

// An engine with one torrent of noise bytes, and a raw peer in the torrent's mode that has every
// piece, has unchoked the engine and rejects every request.
struct RejectingSeed {
    RejectingSeed(std::size_t size, unsigned seed, bool custom)
        : engine(noise_data(size, seed), {custom, false, false}),
          wire(connect_raw(engine, custom ? custom_identifier() : standard_identifier(),
                           custom ? reserved_framing() : reserved_stock())),
          peer{wire, custom}
    {
        wire.send(message(14) + message(1)); // have all, unchoke
    }
    Engine engine;
    WirePeer wire;
    RejectingPeer peer;
};

char const* mode_name(bool custom)
{
    return custom ? "custom mode, framed rejects" : "standard mode, fast-extension rejects";
}

// Requests the engine holds to its peers: sent and not yet answered, or queued.
int requests_held(Engine& e)
{
    std::vector<lt::peer_info> peers;
    e.handle.get_peer_info(peers);
    int n = 0;
    for (auto const& p : peers) n += p.download_queue_length;
    return n;
}

} // anonymous namespace

TEST(WireReject, ARejectedBlockIsAskedAgainOnlyAfterAChange)
{
    for (bool const custom : {true, false}) {
        SCOPED_TRACE(mode_name(custom));
        RejectingSeed s(128 * 1024, 61, custom);
        ASSERT_TRUE(s.wire.is_open());
        RejectingPeer& peer = s.peer;

        std::map<Block, int> times;
        for (Block const& b : peer.reject_for(2s)) ++times[b];
        ASSERT_FALSE(times.empty()) << "the engine asked for blocks";
        int most = 0;
        for (auto const& t : times) most = std::max(most, t.second);
        EXPECT_LE(most, 2) << "requests of one block in 2 s";
        peer.drain();

        auto const any = [](Block const&) { return true; };
        // an unchoke: the rejected blocks may be asked again
        EXPECT_TRUE(peer.asks_after(message(1), any, 5s)) << "asked again after an unchoke";

        // a have of a piece: its blocks may be asked again
        int const piece = times.begin()->first.first;
        EXPECT_TRUE(peer.asks_after(
            message(4, be32(std::uint32_t(piece))), [&](Block const& b) { return b.first == piece; }, 5s))
            << "asked again for piece " << piece << " after a have";

        // nothing: asked again after a few seconds
        EXPECT_TRUE(peer.asks_after("", any, 15s)) << "asked again after a while";
    }
}

// Rejects of some pieces do not keep the engine from asking the peer for its other pieces: it
// holds no request to a peer that rejects everything only once it asked for every piece.
TEST(WireReject, ThePeerIsAskedForEveryPieceBeforeTheEngineWaits)
{
    for (bool const custom : {true, false}) {
        SCOPED_TRACE(mode_name(custom));
        RejectingSeed s(512 * 1024, 62, custom);
        ASSERT_TRUE(s.wire.is_open());

        // every request read so far is rejected; once the engine has taken in the rejects and
        // holds no request, it asks nothing more until something changes
        std::set<int> asked;
        bool waiting = false;
        auto const deadline = Deadline(5s);
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            for (Block const& b : s.peer.reject_for(50ms)) asked.insert(b.first);
            waiting = !asked.empty() && requests_held(s.engine) == 0;
        }
        ASSERT_TRUE(waiting) << "the engine took in the rejects";
        EXPECT_EQ(int(asked.size()), s.engine.torrent.info->num_pieces()) << "pieces asked before the engine waits";
    }
}
