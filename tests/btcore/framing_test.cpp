/*
 * Checks the bytes the framing helpers write for block messages and piece headers, in the framed
 * form and the plain one. It also checks how classify_packet_length sorts a length prefix by
 * whether the peer offered framing. Each writer fills a buffer preset to 0x55, and the test keeps
 * only the count the writer returns, so a skipped byte or a wrong count shows up in the
 * comparison.
 */
#include "btcore/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lta = libtorrent::aux;

namespace {

// Builds one block message with index 0x01020304, begin 0x4000 and length 0x4000. The buffer
// starts at the framed size, the larger of the two forms, and is cut to the returned length.
std::string block_message(bool framed, int id)
{
    std::string out(lta::framed_block_message_size, '\x55');
    int const n = lta::write_block_message(&out[0], framed, id, 0x01020304, 0x4000, 0x4000);
    out.resize(std::size_t(n));
    return out;
}

std::string piece_header(bool framed, bool compression, int payload)
{
    std::string out(lta::max_piece_header_size, '\x55');
    int const n = lta::write_piece_header(&out[0], framed, compression, 7, 0x8000, 16384, payload);
    out.resize(std::size_t(n));
    return out;
}

} // anonymous namespace

TEST(Framing, BlockMessagesFramedAndPlain)
{
    // These three fields follow the prefix big-endian in both forms: 10 prefix bytes before them
    // when framed and 5 when plain, so the messages are 22 and 17 bytes.
    std::string const fields("\x01\x02\x03\x04\x00\x00\x40\x00\x00\x00\x40\x00", 12);
    EXPECT_EQ(block_message(true, 6), std::string("\xFF\xFF\xFF\x9D\x00\x00\x00\x0E\x06\x00", 10) + fields);
    EXPECT_EQ(block_message(true, 8), std::string("\xFF\xFF\xFF\x9D\x00\x00\x00\x0E\x08\x00", 10) + fields);
    EXPECT_EQ(block_message(true, 16), std::string("\xFF\xFF\xFF\x9D\x00\x00\x00\x0E\x10\x00", 10) + fields);
    EXPECT_EQ(block_message(false, 6), std::string("\x00\x00\x00\x0D\x06", 5) + fields);
    // These match the length fields written above: 0x0E in the framed prefix and 0x0D in the plain
    // one.
    EXPECT_EQ(lta::block_message_length(true), 14);
    EXPECT_EQ(lta::block_message_length(false), 13);
}

TEST(Framing, PieceHeaders)
{
    // Piece index 7 and offset 0x8000, big-endian, follow the prefix in every form.
    std::string const fields("\x00\x00\x00\x07\x00\x00\x80\x00", 8);
    // framed, no compression: length = payload + 10
    EXPECT_EQ(piece_header(true, false, 16384), std::string("\xFF\xFF\xFF\x9D\x00\x00\x40\x0A\x07\x00", 10) + fields);
    // framed with compression and a plain payload: length = payload + 14, field = payload
    EXPECT_EQ(piece_header(true, true, 16384), std::string("\xFF\xFF\xFF\x9D\x00\x00\x40\x0E\x07\x00", 10) + fields +
                                                   std::string("\x00\x00\x40\x00", 4));
    // a compressed payload of 100 bytes still names the block's 16384 bytes
    EXPECT_EQ(piece_header(true, true, 100), std::string("\xFF\xFF\xFF\x9D\x00\x00\x00\x72\x07\x00", 10) + fields +
                                                 std::string("\x00\x00\x40\x00", 4));
    // library form
    EXPECT_EQ(piece_header(false, false, 16384), std::string("\x00\x00\x40\x09\x07", 5) + fields);
    // These match the headers above; the compressed form adds a 4-byte field for the block's size,
    // which makes 16384 + 14 = 16398 (0x400E) and 100 + 14 = 114 (0x72).
    EXPECT_EQ(lta::piece_header_size(false, false), 9);
    EXPECT_EQ(lta::piece_header_size(true, false), 10);
    EXPECT_EQ(lta::piece_header_size(true, true), 14);
}

TEST(Framing, PacketLengths)
{
    using k = lta::packet_length_kind;
    struct row {
        std::int32_t length;
        bool framing;
        k kind;
    };
    // 10485760 (10 MiB) is the largest length still taken as a message in either form. -99 is a
    // marker only when framing was offered; every other negative length down to INT32_MIN counts
    // as too large.
    row const rows[] = {
        {-99, true, k::marker},         {-99, false, k::too_large}, // a marker from a peer that did not offer framing
        {-98, true, k::too_large},      {0, true, k::keepalive},         {0, false, k::keepalive},
        {1, false, k::message},         {10485760, true, k::message},    {10485760, false, k::message},
        {10485761, true, k::too_large}, {10485761, false, k::too_large}, {INT32_MIN, true, k::too_large},
    };
    for (auto const& r : rows)
        EXPECT_EQ(lta::classify_packet_length(r.length, r.framing), r.kind) << r.length << " framing " << r.framing;
}
