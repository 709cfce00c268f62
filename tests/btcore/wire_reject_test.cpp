// A peer that rejects every request: a rejected block is not asked of it again until something
// changed (an unchoke, a have of its piece, or a few seconds), instead of thousands of times a
// second.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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

} // anonymous namespace

TEST(WireReject, ARejectedBlockIsAskedAgainOnlyAfterAChange)
{
    for (bool const custom : {true, false}) {
        SCOPED_TRACE(custom ? "custom mode, framed rejects" : "standard mode, fast-extension rejects");
        Engine e(noise_data(128 * 1024, 61), {custom, false, false});
        WirePeer p = connect_raw(e, custom ? custom_identifier() : standard_identifier(),
                                 custom ? reserved_framing() : reserved_stock());
        ASSERT_TRUE(p.is_open());
        RejectingPeer peer{p, custom};
        p.send(message(14) + message(1)); // have all, unchoke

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
