// Framed messages on real sockets: the bytes the engine writes toward framing and stock peers,
// what it reads from them, and how it closes on malformed input.
#include "wire_fixture.hpp"

#include "btcore/compress_buffer_pool.hpp"
#include "libtorrent/error_code.hpp"

#include <gtest/gtest.h>

using namespace knbt::test;
using knbt::tools::be32;
using knbt::tools::read_be32;
using knbt::tools::WirePeer;
using namespace std::chrono_literals;

namespace {

// The three big-endian fields of request, cancel and reject bodies: 12 bytes.
std::string block_fields(int piece, int start, int length)
{
    return be32(std::uint32_t(piece)) + be32(std::uint32_t(start)) + be32(std::uint32_t(length));
}

// A piece message for stock peers: length, id 7, piece, start, then the block.
std::string plain_piece(int piece, int start, std::string const& block)
{
    return message(7, be32(std::uint32_t(piece)) + be32(std::uint32_t(start)) + block);
}

// The same fields in the framed layout, behind the marker and the extra zero byte.
std::string framed_piece(int piece, int start, std::string const& block)
{
    return framed_message(7, be32(std::uint32_t(piece)) + be32(std::uint32_t(start)) + block);
}

} // anonymous namespace

// While downloading, the engine must frame every request toward a framing peer; serve_blocks fails
// on any plain one.
TEST(WireFraming, EngineRequestsFramedFromAFramingPeer)
{
    Engine e(zero_run_data(128 * 1024, 11), {true, false, false});
    WirePeer p = connect_raw(e, custom_identifier(), reserved_framing());
    ASSERT_TRUE(p.is_open());
    ASSERT_TRUE(serve_blocks(e, p, true, framed_piece, 20s));
    EXPECT_TRUE(e.downloaded() == e.torrent.data);
    // the first request, byte for byte
    std::string const first = framing_marker() + std::string("\x00\x00\x00\x0E\x06\x00", 6) + block_fields(0, 0, 16384);
    EXPECT_NE(p.received().find(first), std::string::npos);
}

// A standard torrent toward a stock peer: requests carry length 13, and no marker appears anywhere
// in what the engine sent.
TEST(WireFraming, EngineKeepsTheLibraryLayoutTowardAStockPeer)
{
    Engine e(zero_run_data(128 * 1024, 12), {false, true, false});
    WirePeer p = connect_raw(e, standard_identifier(), reserved_stock());
    ASSERT_TRUE(p.is_open());
    ASSERT_TRUE(serve_blocks(e, p, false, plain_piece, 20s));
    EXPECT_TRUE(e.downloaded() == e.torrent.data);
    std::string const first = std::string("\x00\x00\x00\x0D\x06", 5) + block_fields(0, 0, 16384);
    EXPECT_NE(p.received().find(first), std::string::npos);
    EXPECT_EQ(p.received().find(framing_marker()), std::string::npos);
}

TEST(WireFraming, PieceHeadersTheEngineSends)
{
    struct row {
        char const* what;
        std::string identifier;
        std::string reserved;
        bool zeros;
        int markers;
        int header; // counted from the id
        bool compressed;
    };
    row const rows[] = {
        {"stock peer", standard_identifier(), reserved_stock(), true, 0, 9, false},
        {"framing, no compression", custom_identifier(), reserved_framing(), true, 1, 10, false},
        {"compression, zeros", custom_identifier(), reserved_compression(), true, 1, 14, true},
        {"compression, random bytes", custom_identifier(), reserved_compression(), false, 1, 14, false},
    };
    // Each row gets its own seeding engine; the peer asks for piece 1's second block, bytes 49152
    // to 65535 of the 64 KiB payload.
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const data = r.zeros ? std::string(64 * 1024, '\0') : noise_data(64 * 1024, 13);
        bool const custom = r.identifier != standard_identifier();
        Engine e(data, {custom, true, true});
        WirePeer p = connect_raw(e, r.identifier, r.reserved);
        bool const framed = r.markers == 1;
        p.send(message(2)); // interested
        ASSERT_EQ(read_until(p, 1, 5000).id, 1) << "unchoke";
        std::string const request =
            framed ? framed_message(6, block_fields(1, 16384, 16384)) : message(6, block_fields(1, 16384, 16384));
        p.send(request);
        Message const m = read_until(p, 7, 5000);
        ASSERT_EQ(m.id, 7);
        EXPECT_EQ(m.markers, r.markers);
        // Payload = body plus the id byte, less the header: a stock piece body of 16392 bytes
        // gives 16392 + 1 - 9 = 16384.
        std::size_t const payload = m.body.size() + 1 - std::size_t(r.header);
        char const* f = m.body.data() + (framed ? 1 : 0);
        if (framed) {
            EXPECT_EQ(m.body[0], '\0') << "extra byte";
        }
        EXPECT_EQ(read_be32(f), 1u);
        EXPECT_EQ(read_be32(f + 4), 16384u);
        // Only the 14-byte header carries the uncompressed length, between start and the data.
        if (r.header == 14) {
            EXPECT_EQ(read_be32(f + 8), 16384u) << "uncompressed length";
        }
        std::string const block = m.body.substr(std::size_t(r.header) - 1);
        std::string const expected = data.substr(32768 + 16384, 16384); // piece 1, second block
        // An all-zero block compresses under 200 bytes; random bytes go plain under the same
        // 14-byte header, with 16384 as the uncompressed length.
        if (r.compressed) {
            EXPECT_LT(payload, 200u);
            std::int32_t size = 0;
            // The inflated buffer comes from the pool and goes back through release_pool_buffer.
            char* inflated = lt::aux::uncompress_to_pool_buffer(block.data(), std::int32_t(block.size()), &size);
            ASSERT_NE(inflated, nullptr);
            EXPECT_TRUE(std::string(inflated, std::size_t(size)) == expected);
            lt::aux::release_pool_buffer(inflated);
        } else {
            EXPECT_EQ(payload, 16384u);
            EXPECT_TRUE(block == expected) << "plain payload";
        }
    }
}

// Markers may come in runs and before any message; the engine must skip them and still answer
// interested with unchoke.
TEST(WireFraming, MarkersKeepAliveAndTheLargestPacket)
{
    Engine e(noise_data(64 * 1024, 14), {true, false, true});
    WirePeer p = connect_raw(e, custom_identifier(), reserved_framing());
    // several markers before a have, one before interested: all skipped
    p.send(framing_marker() + framing_marker() + framing_marker() + message(4, be32(0)) + framing_marker() +
           message(2));
    ASSERT_EQ(read_until(p, 1, 5000).id, 1) << "unchoke after interested";

    // a keep-alive still works; a packet of exactly 10 MiB is read whole
    std::size_t const len = 10485760;
    // The length field is 10485760 and the packet after it is exactly that long, 10485764 bytes in
    // all with the prefix, as the assertion checks.
    std::string const text_len = std::to_string(len - 2 - 6 - 1);
    std::string big = be32(std::uint32_t(len)) + '\x14' + '\0' + "d1:x" + text_len + ":";
    big.append(len + 4 - big.size() - 1, 'a');
    big += 'e';
    ASSERT_EQ(big.size(), len + 4);
    p.send(be32(0) + big);
    // A framed request after the big packet; a block coming back shows the engine read the packet
    // whole and stayed aligned.
    p.send(framed_message(6, block_fields(0, 0, 16384)));
    Message const m = read_until(p, 7, 10000);
    ASSERT_EQ(m.id, 7) << "the connection is still in step after 10 MiB";
    // Skips the extra byte, piece and start: 9 bytes.
    EXPECT_TRUE(m.body.substr(9) == e.torrent.data.substr(0, 16384));
}

// Each bad input must close the connection with a level-2 close carrying the row's error.
TEST(WireFraming, MalformedInputClosesTheConnection)
{
    struct row {
        char const* what;
        std::string reserved;
        std::string bytes;
        lt::error_code error;
    };
    std::string const fields = block_fields(0, 0, 16384);
    // Dropping the marker from the framed request leaves a 14-length request, which a stock peer
    // refuses; 10485761 is one byte past the largest packet read whole in the test above.
    row const rows[] = {
        {"13-byte request from a framing peer", reserved_framing(), message(6, fields), lt::errors::invalid_request},
        {"framed request from a stock peer", reserved_stock(), framed_message(6, fields).substr(4),
         lt::errors::invalid_request},
        {"13-byte cancel from a framing peer", reserved_framing(), message(8, fields), lt::errors::invalid_cancel},
        {"13-byte reject from a framing peer", reserved_framing(), message(16, fields), lt::errors::invalid_reject},
        {"marker from a stock peer", reserved_stock(), framing_marker() + message(2), lt::errors::packet_too_large},
        {"packet of 10485761 bytes", reserved_framing(), be32(10485761) + '\x14', lt::errors::packet_too_large},
        {"negative length", reserved_framing(), be32(std::uint32_t(-98)) + '\x02', lt::errors::packet_too_large},
        {"uncompressed length past one block", reserved_compression(),
         framed_message(7, be32(0) + be32(0) + be32(16385) + std::string(100, 'z')), lt::errors::packet_too_large},
    };
    // A fresh engine for each row, so one closed connection cannot affect the next.
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const id = r.reserved == reserved_stock() ? standard_identifier() : custom_identifier();
        Engine s(noise_data(64 * 1024, 15), {id != standard_identifier(), true, false});
        WirePeer p = connect_raw(s, id, r.reserved);
        ASSERT_TRUE(p.is_open());
        p.send(r.bytes);
        EXPECT_TRUE(p.wait_closed(scaled_ms(3000)));
        EXPECT_EQ(wait_for_disconnect(*s.session, 3s), closed_with(r.error, 2));
    }
}
