// A peer that rejects every request: a rejected block is not asked of it again until something
// changed (an unchoke, a have of its piece, or a few seconds), instead of thousands of times a
// second.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

    // Sends `trigger`, waits for the next request, then goes on rejecting for a moment; returns the
    // requested blocks (none when no request came in time).
    std::vector<Block> after(std::string const& trigger, std::chrono::milliseconds timeout)
    {
        if (!trigger.empty()) wire.send(trigger);
        auto const deadline = Deadline(timeout);
        std::vector<Block> asked;
        while (asked.empty() && std::chrono::steady_clock::now() < deadline) asked = reject_for(100ms);
        if (asked.empty()) return asked;
        std::vector<Block> const more = reject_for(500ms);
        asked.insert(asked.end(), more.begin(), more.end());
        return asked;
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

        // an unchoke: the rejected blocks may be asked again
        EXPECT_FALSE(peer.after(message(1), 5s).empty()) << "asked again after an unchoke";

        // a have of a piece: its blocks may be asked again
        int const piece = times.begin()->first.first;
        std::vector<Block> const after_have = peer.after(message(4, be32(std::uint32_t(piece))), 5s);
        EXPECT_TRUE(std::any_of(after_have.begin(), after_have.end(), [&](Block const& b) { return b.first == piece; }))
            << "asked again for piece " << piece << " after a have";

        // nothing: asked again after a few seconds
        EXPECT_FALSE(peer.after("", 15s).empty()) << "asked again after a while";
    }
}
