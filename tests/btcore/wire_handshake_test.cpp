// The engine's handshake on real sockets: the bytes it writes, and which peers each torrent
// mode accepts, incoming and outgoing.
#include "wire_fixture.hpp"

#include "libtorrent/error_code.hpp"

#include <gtest/gtest.h>

using namespace knbt::test;
using knbt::tools::WireListener;
using knbt::tools::WirePeer;
using namespace std::chrono_literals;

namespace {

// Every engine in these tests gets the same 100000-byte noise payload, so only the handshake
// differs between rows.
std::string data()
{
    return noise_data(100000, 5);
}

// After an accepted handshake the engine goes on talking (bitfield, extensions).
bool keeps_talking(WirePeer& p)
{
    // Waits up to 2000 ms for one message; an id of zero or more counts as the engine having sent
    // something after the handshake.
    Message const m = read_message(p, 2000);
    return m.id >= 0;
}

} // anonymous namespace

TEST(WireHandshake, IncomingModeTable)
{
    for (auto const& r : incoming_mode_table()) {
        SCOPED_TRACE(r.name());
        // The second option is the torrent's compression allowance, as CompressionOfferInTheReply
        // varies it; with it off, the reply's reserved bytes must equal the framing bytes the peer
        // sent.
        Engine e(data(), {r.torrent_custom, false, true});
        WirePeer p;
        ASSERT_TRUE(p.connect(e.port));
        std::string const id = r.peer_custom ? custom_identifier() : standard_identifier();
        p.send(raw_handshake(id, reserved_framing(), e.torrent.info_hash()));
        // A handshake is 68 bytes: length byte 19, the 19-byte identifier, 8 reserved bytes at
        // offset 20, the 20-byte info hash at 28 and a 20-byte peer id; a shorter result means
        // nothing came before the scaled time-out.
        std::string const reply = p.read(68, scaled_ms(3000));
        if (r.accepted) {
            ASSERT_EQ(reply.size(), 68u);
            EXPECT_EQ(reply.substr(0, 20), "\x13" + id) << "the reply carries the peer's kind";
            EXPECT_EQ(reply.substr(20, 8), reserved_framing());
            EXPECT_EQ(reply.substr(28, 20), e.torrent.info_hash());
            EXPECT_TRUE(keeps_talking(p));
        } else {
            EXPECT_TRUE(reply.empty()) << "a refused peer gets no handshake";
            EXPECT_TRUE(p.wait_closed(scaled_ms(3000)));
            // A peer of the wrong kind is closed with the same invalid_info_hash error that an
            // unknown torrent gets in TorrentTheSessionDoesNotHaveIsRefused.
            EXPECT_EQ(wait_for_disconnect(*e.session, 3s), closed_with(lt::errors::invalid_info_hash, 2));
        }
    }
}

TEST(WireHandshake, OutgoingModeTable)
{
    for (auto const& r : outgoing_mode_table()) {
        SCOPED_TRACE(r.name());
        // With compression allowed and the engine dialling out, the handshake read below is the
        // engine's own, sent before the peer answers.
        Engine e(data(), {r.torrent_custom, true, true});
        WireListener l;
        WirePeer p = engine_calls(e, l);
        ASSERT_TRUE(p.is_open());
        std::string const hs = p.read(68, scaled_ms(3000));
        ASSERT_EQ(hs.size(), 68u);
        // a custom torrent calls with the private identifier; compression is offered because
        // the torrent allows it
        EXPECT_EQ(hs.substr(0, 20), "\x13" + (r.torrent_custom ? custom_identifier() : standard_identifier()));
        EXPECT_EQ(hs.substr(20, 8), reserved_compression());
        EXPECT_EQ(hs.substr(28, 20), e.torrent.info_hash());

        std::string const id = r.peer_custom ? custom_identifier() : standard_identifier();
        // The engine has already sent its handshake, so acceptance shows only as further messages
        // after this answer, which offers framing only.
        p.send(raw_handshake(id, reserved_framing(), e.torrent.info_hash()));
        if (r.accepted) {
            EXPECT_TRUE(keeps_talking(p));
        } else {
            EXPECT_TRUE(p.wait_closed(scaled_ms(3000)));
            EXPECT_EQ(wait_for_disconnect(*e.session, 3s), closed_with(lt::errors::invalid_info_hash, 2));
        }
    }
}

TEST(WireHandshake, CompressionOfferInTheReply)
{
    struct row {
        bool torrent_allows;
        std::string peer_reserved;
        char reply_byte4;
    };
    // Bit 0x04 of reply byte 4 is set only in the first row, where the torrent allows compression
    // and the peer offered it; every other row gets 0x08 alone.
    row const rows[] = {
        {true, reserved_compression(), 0x0C},
        {false, reserved_compression(), 0x08},
        {true, reserved_framing(), 0x08},
        // compression without framing is never switched on
        {true, std::string("\x00\x00\x00\x00\x04\x18\x00\x05", 8), 0x08},
        {true, reserved_stock(), 0x08},
    };
    for (auto const& r : rows) {
        Engine e(data(), {true, r.torrent_allows, true});
        WirePeer p;
        ASSERT_TRUE(p.connect(e.port));
        p.send(raw_handshake(custom_identifier(), r.peer_reserved, e.torrent.info_hash()));
        std::string const reply = p.read(68, scaled_ms(3000));
        ASSERT_EQ(reply.size(), 68u);
        EXPECT_EQ(reply[24], r.reply_byte4)
            << "peer byte 4 " << int(r.peer_reserved[4]) << " allows " << r.torrent_allows;
        // Apart from byte 4 the reply's reserved bytes are fixed in every row: four zeros, then
        // 0x18 0x00 0x05.
        EXPECT_EQ(reply.substr(20, 4), std::string(4, '\0'));
        EXPECT_EQ(reply.substr(25, 3), std::string("\x18\x00\x05", 3));
    }
}

TEST(WireHandshake, ConnectPrefixIsSkippedOnce)
{
    Engine e(data(), {true, false, true});
    std::string prefix = "CONNECT 127.0.0.1:6881 HTTP/1.1\r\nHost: 127.0.0.1:6881\r\n\r\n";
    // NUL padding brings the prefix to 71 bytes in total.
    prefix.resize(71, '\0');
    std::string const hs = raw_handshake(custom_identifier(), reserved_framing(), e.torrent.info_hash());

    WirePeer one;
    ASSERT_TRUE(one.connect(e.port));
    // in pieces, so the prefix and the identifier arrive apart
    one.send(prefix.substr(0, 30));
    // The remaining 41 prefix bytes and the first 10 handshake bytes go in one write; the other 58
    // handshake bytes follow alone.
    one.send(prefix.substr(30) + hs.substr(0, 10));
    one.send(hs.substr(10));
    std::string const reply = one.read(68, scaled_ms(3000));
    ASSERT_EQ(reply.size(), 68u);
    EXPECT_EQ(reply.substr(0, 20), "\x13" + custom_identifier());

    WirePeer two;
    ASSERT_TRUE(two.connect(e.port));
    two.send(prefix + prefix + hs);
    // the second prefix is taken for the start of an encrypted handshake
    EXPECT_NE(two.read(68, 1500).substr(0, 20), "\x13" + custom_identifier());
}

TEST(WireHandshake, TorrentTheSessionDoesNotHaveIsRefused)
{
    for (bool const custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom identifier" : "standard identifier");
        Engine e(data(), {custom, false, true});
        WirePeer p;
        ASSERT_TRUE(p.connect(e.port));
        p.send(raw_handshake(custom ? custom_identifier() : standard_identifier(), reserved_framing(),
                             std::string(20, '\x5a')));
        EXPECT_TRUE(p.read(68, scaled_ms(3000)).empty()) << "no reply handshake";
        EXPECT_TRUE(p.wait_closed(scaled_ms(3000)));
        EXPECT_EQ(wait_for_disconnect(*e.session, 3s), closed_with(lt::errors::invalid_info_hash, 2));
    }
}
