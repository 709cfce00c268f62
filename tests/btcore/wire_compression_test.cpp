// Compressed piece payloads received by the engine from a raw engine-like seed: inflated
// before they are stored; damaged ones are dropped, their sender banned, and the block is
// fetched again from another peer.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

using namespace knbt::test;
using knbt::tools::be32;
using knbt::tools::WirePeer;
using namespace std::chrono_literals;

namespace {

std::string compressed_piece(int piece, int start, int length, std::string const& payload)
{
    return framed_message(7, be32(std::uint32_t(piece)) + be32(std::uint32_t(start)) + be32(std::uint32_t(length)) +
                                 payload);
}

// What the raw seed does to the first compressible block it sends.
enum class first_block {
    intact,
    damaged, // bytes of the compressed stream changed
    too_long // inflates to more than one block
};

struct Served {
    int compressed = 0;
    int plain = 0;
    int bad_piece = -1;
    std::map<std::pair<int, int>, int> requests;
};

piece_encoder compressing_seed(Served& served, first_block first)
{
    return [&served, first](int piece, int start, std::string const& block) {
        ++served.requests[{piece, start}];
        std::string payload = zlib_compress(block);
        if (payload.size() >= block.size()) {
            ++served.plain;
            return compressed_piece(piece, start, int(block.size()), block);
        }
        if (served.compressed++ == 0 && first != first_block::intact) {
            served.bad_piece = piece;
            if (first == first_block::damaged) {
                payload[payload.size() / 2] = char(payload[payload.size() / 2] ^ 0x55);
                payload[payload.size() - 2] = char(payload[payload.size() - 2] ^ 0x55);
            } else if (first == first_block::too_long) {
                payload = zlib_compress(block + std::string(100, '\0'));
            }
        }
        return compressed_piece(piece, start, int(block.size()), payload);
    };
}

} // anonymous namespace

TEST(WireCompression, InflatesBeforeStoring)
{
    // compressible blocks and random ones, and a short last block
    Engine e(zero_run_data(192 * 1024, 21) + noise_data(40000, 22), {true, true, false});
    WirePeer p = connect_raw(e, custom_identifier(), reserved_compression());
    Served served;
    ASSERT_TRUE(serve_blocks(e, p, true, compressing_seed(served, first_block::intact), 20s));
    EXPECT_TRUE(e.downloaded() == e.torrent.data);
    EXPECT_GT(served.compressed, 0);
    EXPECT_GT(served.plain, 0);
    EXPECT_EQ(e.handle.status().total_failed_bytes, 0);
}

TEST(WireCompression, BadPayloadIsDroppedItsSenderBannedAndTheBlockFetchedAgain)
{
    for (first_block const kind : {first_block::damaged, first_block::too_long}) {
        SCOPED_TRACE(kind == first_block::damaged ? "damaged" : "inflates past one block");
        Engine e(zero_run_data(192 * 1024, 23), {true, true, false});

        WirePeer bad = connect_raw(e, custom_identifier(), reserved_compression());
        Served bad_served;
        EXPECT_FALSE(serve_blocks(e, bad, true, compressing_seed(bad_served, kind), 10s));
        EXPECT_TRUE(bad.peer_closed());
        EXPECT_EQ(e.handle.status().total_failed_bytes, 0) << "the bad block was never stored";
        ASSERT_GE(bad_served.bad_piece, 0);
        EXPECT_FALSE(e.handle.have_piece(lt::piece_index_t(bad_served.bad_piece)));

        // another host: the banned one is remembered
        WirePeer good =
            connect_raw(e, custom_identifier(), reserved_compression(), nullptr, "127.0.0.2", std::string(20, 'G'));
        Served good_served;
        bool const served = serve_blocks(e, good, true, compressing_seed(good_served, first_block::intact), 20s);
        ASSERT_TRUE(served);
        EXPECT_GE(good_served.requests[std::make_pair(bad_served.bad_piece, 0)], 1)
            << "the dropped block was fetched again";
        EXPECT_TRUE(e.downloaded() == e.torrent.data);
        EXPECT_EQ(e.handle.status().total_failed_bytes, 0);
    }
}
