// The protocol-mode check inside encrypted connections (the library's encryption forced on):
// two engine sessions for the incoming side, and an encrypted raw peer that answers the
// engine's call with either identifier.
#include "wire_fixture.hpp"

#include "tools/encrypted_wire_peer.hpp"

#include "libtorrent/error_code.hpp"
#include "libtorrent/hasher.hpp"
#include "libtorrent/pe_crypto.hpp"

#include <gtest/gtest.h>

using namespace knbt::test;
using knbt::tools::EncryptedWirePeer;
using knbt::tools::WireListener;
using namespace std::chrono_literals;

namespace {

SessionOptions const encrypted{true};

std::string data()
{
    return noise_data(100000, 41);
}

} // anonymous namespace

TEST(WireEncrypted, EngineToEngineModeTable)
{
    struct row {
        bool caller_custom;
        bool answer_custom;
        bool accepted;
    };
    row const rows[] = {
        {true, true, true},   // incoming custom/custom, outgoing custom with a custom reply
        {false, false, true}, // standard both ways
        {true, false, false}, // incoming standard torrent, custom peer
        {false, true, false}, // incoming custom torrent, standard peer
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string("caller ") + (r.caller_custom ? "custom" : "standard") + ", answering torrent " +
                     (r.answer_custom ? "custom" : "standard"));
        Engine seed(data(), {r.answer_custom, true, true}, encrypted);
        Engine caller(data(), {r.caller_custom, true, false}, encrypted);
        caller.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(seed.port)));
        if (r.accepted) {
            // both sides refuse plain connections: the transfer ran encrypted
            ASSERT_TRUE(wait_until_seeding(*caller.session, caller.handle, 10s));
            EXPECT_TRUE(caller.downloaded() == caller.torrent.data);
        } else {
            EXPECT_EQ(wait_for_disconnect(*seed.session, 5s), closed_with(lt::errors::invalid_info_hash, 2));
            EXPECT_FALSE(caller.handle.status().is_seeding);
        }
    }
}

// The answering side finds the torrent through SHA1("req3", S) over S as 96 bytes. A secret
// with a leading zero byte (one exchange in 256) used to hash differently on each side, and the
// encrypted connection failed with "invalid info-hash".
TEST(WireEncrypted, InfoHashMaskOfASecretWithALeadingZero)
{
    int found = 0;
    for (int i = 0; i < 20000 && found < 2; ++i) {
        lt::dh_key_exchange a;
        lt::dh_key_exchange b;
        a.compute_secret(b.get_local_key());
        b.compute_secret(a.get_local_key());
        ASSERT_EQ(a.get_secret(), b.get_secret());
        std::array<char, 96> const s = lt::export_key(a.get_secret());
        if (s[0] != 0) continue;
        ++found;
        lt::sha1_hash const mask = lt::hasher("req3", 4).update(s).final();
        EXPECT_EQ(a.get_hash_xor_mask(), mask);
        EXPECT_EQ(b.get_hash_xor_mask(), mask);
    }
    EXPECT_EQ(found, 2);
}

TEST(WireEncrypted, OutgoingModeTable)
{
    for (auto const& r : outgoing_mode_table()) {
        SCOPED_TRACE(r.name());
        Engine e(data(), {r.torrent_custom, false, true}, encrypted);
        WireListener l;
        EncryptedWirePeer p(engine_calls(e, l));
        ASSERT_TRUE(p.answer(e.torrent.info_hash(), scaled_ms(3000)));
        std::string const hs = p.read(68, scaled_ms(3000));
        ASSERT_EQ(hs.size(), 68u);
        EXPECT_EQ(hs.substr(0, 20), "\x13" + (r.torrent_custom ? custom_identifier() : standard_identifier()));
        EXPECT_EQ(hs.substr(20, 8), reserved_framing());

        std::string const id = r.peer_custom ? custom_identifier() : standard_identifier();
        p.send(raw_handshake(id, reserved_framing(), e.torrent.info_hash()));
        if (r.accepted) {
            // the engine goes on with its bitfield (or have-all): 4 length bytes at least
            EXPECT_EQ(p.read(4, scaled_ms(3000)).size(), 4u);
        } else {
            EXPECT_TRUE(p.wait_closed(scaled_ms(3000)));
            EXPECT_EQ(wait_for_disconnect(*e.session, 3s), closed_with(lt::errors::invalid_info_hash, 2));
        }
    }
}
