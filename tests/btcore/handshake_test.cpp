/*
 * Checks the 68-byte handshake writer and the custom protocol identifier it may send in place of
 * the standard one. It also checks how a peer's first 20 bytes are classified, the CONNECT prefix
 * text, and how the reserved bits decide framing and block compression. The custom identifier is
 * process-wide: each set_custom_protocol_string call changes what later tests in this file write
 * and match.
 */
#include "btcore/handshake.hpp"
#include "btcore/protocol_identifier.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lta = libtorrent::aux;

namespace {

std::string const info_hash(20, '\x11');
std::string const peer_id(20, '\x22');

// The info hash and peer id are fixed 20-byte patterns, so their places after the reserved bytes
// can be checked.
std::string handshake(bool custom, bool compression)
{
    std::string out(lta::handshake_size, '\0');
    lta::write_handshake(&out[0], custom, compression, info_hash.data(), peer_id.data());
    return out;
}

// Forms a first block as a peer would send it: a 0x13 length byte, then the text, zero-filled or
// cut to 20 bytes in all.
std::string identifier_block(std::string const& text)
{
    std::string s(1, '\x13');
    s += text;
    s.resize(20, '\0');
    return s;
}

} // anonymous namespace

TEST(Handshake, StandardBytesAndReservedBits)
{
    std::string const h = handshake(false, false);
    ASSERT_EQ(h.size(), 68u);
    EXPECT_EQ(h.substr(0, 20), "\x13"
                               "BitTorrent protocol");
    EXPECT_EQ(h.substr(20, 8), std::string("\x00\x00\x00\x00\x08\x18\x00\x05", 8));
    EXPECT_EQ(h.substr(28, 20), info_hash);
    EXPECT_EQ(h.substr(48, 20), peer_id);

    std::string const c = handshake(false, true);
    // Offering compression changes only byte 4 of the reserved bytes, from 0x08 to 0x0C.
    EXPECT_EQ(c.substr(20, 8), std::string("\x00\x00\x00\x00\x0C\x18\x00\x05", 8));
}

TEST(Handshake, CustomIdentifierIsZeroFilledAndCut)
{
    // Shorter than 19 bytes, so the handshake pads it with two zero bytes.
    lta::set_custom_protocol_string("ABCDEFGHIJKLMNOPQ"); // 17 characters
    std::string const h = handshake(true, true);
    EXPECT_EQ(h.substr(0, 20), std::string("\x13"
                                           "ABCDEFGHIJKLMNOPQ\0\0",
                                           20));
    EXPECT_EQ(h.substr(20, 8), std::string("\x00\x00\x00\x00\x0C\x18\x00\x05", 8));
    // a connection that is not custom still sends the standard identifier
    EXPECT_EQ(handshake(false, false).substr(1, 19), "BitTorrent protocol");

    // This is 24 characters, and only the first 19 fit after the length byte.
    lta::set_custom_protocol_string("0123456789abcdefghijKLMN");
    EXPECT_EQ(handshake(true, false).substr(1, 19), "0123456789abcdefghi");
    // A null identifier leaves the one set before it in place.
    lta::set_custom_protocol_string(nullptr);
    EXPECT_EQ(handshake(true, false).substr(1, 19), "0123456789abcdefghi");
}

TEST(Handshake, ClassifiesIdentifiers)
{
    // Before an identifier is set, the custom one is the standard one: no peer is custom.
    EXPECT_EQ(lta::classify_identifier(identifier_block("BitTorrent protocol").data()), lta::identifier_kind::standard);

    lta::set_custom_protocol_string("ABCDEFGHIJKLMNOPQ");
    struct row {
        std::string first20;
        lta::identifier_kind kind;
    };
    // A block that differs from both the custom and the standard identifier in any byte is
    // not_plain, the length byte and the zero padding included.
    row const rows[] = {
        {identifier_block("ABCDEFGHIJKLMNOPQ"), lta::identifier_kind::custom},
        {identifier_block("BitTorrent protocol"), lta::identifier_kind::standard},
        // the two zero bytes are compared too
        {identifier_block("ABCDEFGHIJKLMNOPQxy"), lta::identifier_kind::not_plain},
        {identifier_block("BitTorrent protocoL"), lta::identifier_kind::not_plain},
        {"\x12" + identifier_block("BitTorrent protocol").substr(1), lta::identifier_kind::not_plain},
        {std::string(20, '\xAB'), lta::identifier_kind::not_plain},
    };
    for (auto const& r : rows) EXPECT_EQ(lta::classify_identifier(r.first20.data()), r.kind) << r.first20;
}

TEST(Handshake, ConnectPrefix)
{
    // Starts from 'x' bytes, so the check below shows that the writer zero-fills the rest of the
    // buffer.
    std::string p(lta::connect_prefix_size, 'x');
    // The longest IPv4 address and port give the longest text. The buffer holds 71 bytes in all,
    // and everything after the text must be zero.
    ASSERT_TRUE(lta::write_connect_prefix(&p[0], "255.255.255.255", 65535));
    std::string const text = "CONNECT 255.255.255.255:65535 HTTP/1.1\r\nHost: 255.255.255.255:65535\r\n\r\n";
    EXPECT_EQ(p.substr(0, text.size()), text);
    EXPECT_EQ(p.substr(text.size()), std::string(71 - text.size(), '\0'));
    EXPECT_TRUE(lta::skip_connect_prefix(p.data()));
    // Rejected because the eighth byte is not the space that follows CONNECT.
    EXPECT_FALSE(lta::skip_connect_prefix("CONNECT_"));
    // As the engine starts here, it accepts a prefix from peers but does not send one.
    EXPECT_FALSE(lta::send_connect_prefix());
    EXPECT_TRUE(lta::accept_connect_prefix());
}

TEST(Handshake, CompressionNeedsFramingAndPermission)
{
    struct row {
        char byte4;
        bool allow;
        bool framing;
        bool on;
    };
    // Bit 0x08 of byte 4 offers framing and 0x04 offers compression. Compression turns on only
    // when it is allowed and the peer's byte offers both.
    row const rows[] = {
        {0x0C, true, true, true},   {0x0C, false, true, false},
        {0x04, true, false, false}, // compression without framing is never on
        {0x08, true, true, false},  {0x00, true, false, false},
    };
    for (auto const& r : rows) {
        char reserved[8] = {0, 0, 0, 0, r.byte4, 0x18, 0, 5};
        lta::wire_offers const o = lta::read_wire_offers(reserved);
        EXPECT_EQ(o.framing, r.framing) << int(r.byte4);
        EXPECT_EQ(lta::negotiate_block_compression(r.allow, o), r.on) << int(r.byte4);
    }
}

TEST(Handshake, TorrentFlagsByte)
{
    // Each flag sets its own bit: the first sets 1, the second sets 2.
    EXPECT_EQ(lta::torrent_wire_flags(false, false), 0);
    EXPECT_EQ(lta::torrent_wire_flags(true, false), 1);
    EXPECT_EQ(lta::torrent_wire_flags(false, true), 2);
    EXPECT_EQ(lta::torrent_wire_flags(true, true), 3);
}
