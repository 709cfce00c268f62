// A hostile peer that answers requests with compressed payloads that do not inflate to their
// block, or with blocks of wrong data, must never stop a download while an honest seed is
// reachable: its blocks are dropped or fail their piece, they are asked of others, and only it is
// banned, never the seed that filled the rest of its pieces. A ban that rests only on a failed piece
// ends with the session; a proven one is kept in the resume file.
#include "wire_fixture.hpp"

#include "common/TextConvert.h"
#include "engine/LibraryHooks.h"
#include "libtorrent/bdecode.hpp"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <set>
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

enum class bad_kind { not_inflating, inflates_short, inflates_past_block, zlib_bomb, wrong_data };

char const* name(bad_kind k)
{
    switch (k) {
    case bad_kind::not_inflating: return "does not inflate";
    case bad_kind::inflates_short: return "inflates short";
    case bad_kind::inflates_past_block: return "inflates past 16 KiB";
    case bad_kind::zlib_bomb: return "zlib bomb";
    case bad_kind::wrong_data: return "wrong data";
    }
    return "";
}

// The downloading engine keeps one peer-list entry per address, as the engine does, so a ban
// holds for the hostile peer's address.
SessionOptions engine_rules()
{
    SessionOptions o;
    o.one_peer_per_address = true;
    o.posix_disk = true; // the engine's disk back end
    return o;
}

// The block with one byte changed.
std::string wrong_block(std::string block)
{
    block[block.size() / 2] = char(block[block.size() / 2] ^ 0x5a);
    return block;
}

// A payload shorter than `block` (so the receiver takes it as compressed) that does not
// inflate to it; for wrong data, one that inflates cleanly to other bytes.
std::string bad_payload(bad_kind k, std::string const& block)
{
    switch (k) {
    case bad_kind::wrong_data: return zlib_compress(wrong_block(block));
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
// payload (a custom-mode peer with compression) or with wrong data (a standard one); whenever the
// engine closes, connects again from the next loopback address (a host it has not banned yet),
// until `stop`.
struct HostilePeer {
    HostilePeer(Engine& e, bad_kind k, bool c) : engine(e), kind(k), custom(c), thread([this] { run(); }) {}
    ~HostilePeer()
    {
        stop = true;
        thread.join();
    }

    void run()
    {
        int const piece_size = engine.torrent.info->piece_length();
        while (!stop) {
            std::string const source = address(std::min(int(attempts++), address_count - 1));
            WirePeer p = connect_raw(engine, custom ? custom_identifier() : standard_identifier(),
                                     custom ? reserved_compression() : reserved_stock(), nullptr, source.c_str(),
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
                std::size_t const framing = custom ? 1 : 0; // the framed request's extra byte
                if (m.id != 6 || m.body.size() != 12u + framing) continue;
                char const* f = m.body.data() + framing;
                int const piece = int(knbt::tools::read_be32(f));
                int const start = int(knbt::tools::read_be32(f + 4));
                int const length = int(knbt::tools::read_be32(f + 8));
                std::string const block = engine.torrent.data.substr(
                    std::size_t(piece) * std::size_t(piece_size) + std::size_t(start), std::size_t(length));
                std::string const head = be32(std::uint32_t(piece)) + be32(std::uint32_t(start));
                std::string const reply =
                    custom ? framed_message(7, head + be32(std::uint32_t(length)) + bad_payload(kind, block))
                           : message(7, head + wrong_block(block));
                if (!p.send(reply)) break;
                ++bad_blocks;
            }
        }
    }

    static constexpr int address_count = 250;
    static std::string address(int i) { return "127.0.0." + std::to_string(3 + i); }

    // Banned peer-list entries of the addresses used so far.
    int banned(lt::session& s, lt::torrent_handle const& h) const
    {
        int n = 0;
        for (int i = 0; i < std::min(int(attempts), address_count); ++i) n += peer_entries(s, h, address(i)).banned;
        return n;
    }

    Engine& engine;
    bad_kind const kind;
    bool const custom;
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    std::atomic<int> connections{0};
    std::atomic<int> bad_blocks{0};
    std::thread thread;
};

} // anonymous namespace

TEST(WireBadPayload, HonestSeedCompletesTheDownloadBesideAHostilePeer)
{
    struct Case {
        bad_kind kind;
        bool custom; // custom mode with compression, or standard mode
    };
    Case const cases[] = {
        {bad_kind::not_inflating, true},
        {bad_kind::inflates_short, true},
        {bad_kind::inflates_past_block, true},
        {bad_kind::zlib_bomb, true},
        {bad_kind::wrong_data, true},
        {bad_kind::wrong_data, false},
    };
    // The fault depends on how requests spread over the two peers, so each kind runs a few times.
    int const rounds = 3;
    for (Case const& c : cases) {
        bad_kind const kind = c.kind;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(name(kind)) + (c.custom ? ", custom mode" : ", standard mode") + ", round " +
                         std::to_string(round));
            TorrentOptions const mode{c.custom, c.custom, false};
            // compressible data, so the honest seed sends compressed blocks too
            Engine down(zero_run_data(4 * 1024 * 1024, 41 + unsigned(round)), mode, engine_rules(), 64 * 1024);
            std::unique_ptr<lt::session> seed = make_session();
            lt::torrent_handle const seeding =
                add_torrent(*seed, down.torrent, down.dir.path(), {c.custom, c.custom, true});
            ASSERT_TRUE(wait_until_seeding(*seed, seeding, scaled(20s)));

            HostilePeer hostile(down, kind, c.custom);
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
            // a block comparison that bans may end just after the download
            EXPECT_TRUE(WaitUntil([&] { return hostile.banned(*down.session, down.handle) > 0; }, 5s))
                << "the hostile peer is banned";
            PeerEntries const seed_entries = peer_entries(*down.session, down.handle, "127.0.0.1");
            EXPECT_GE(seed_entries.total, 1);
            EXPECT_EQ(seed_entries.banned, 0) << "the seed is not banned";
            if (!done) continue;
            if (kind != bad_kind::wrong_data) {
                EXPECT_EQ(down.handle.status().total_failed_bytes, 0) << "no bad block was stored";
            }
            EXPECT_TRUE(down.downloaded() == down.torrent.data);
        }
    }
}

namespace {

// The addresses of the "banned_peers" entries of a resume file.
std::multiset<std::string> banned_in(std::string const& resume_file)
{
    std::string const bytes = ReadFile(resume_file);
    lt::error_code ec;
    lt::bdecode_node const root = lt::bdecode(bytes, ec);
    std::multiset<std::string> out;
    if (ec || root.type() != lt::bdecode_node::dict_t) return out;
    auto const banned = root.dict_find_string_value("banned_peers");
    for (std::size_t i = 0; i + 6 <= banned.size(); i += 6)
        out.insert(std::to_string(std::uint8_t(banned[i])) + "." + std::to_string(std::uint8_t(banned[i + 1])) + "." +
                   std::to_string(std::uint8_t(banned[i + 2])) + "." + std::to_string(std::uint8_t(banned[i + 3])));
    return out;
}

std::multiset<std::string> save_banned(lt::torrent_handle const& h, std::string const& resume_file)
{
    std::u16string const path = knbt::Utf8ToWide(resume_file);
    knbt::RequestResumeFile(h, path);
    EXPECT_TRUE(knbt::WaitForResumeFile(path, scaled_ms(10000)));
    return banned_in(resume_file);
}

} // anonymous namespace

// A ban that rests on a failed piece alone ends with the session; one that the block comparison
// proved (the piece passed later with other bytes in the peer's blocks) is saved in the resume
// file and holds after a restart.
TEST(WireBadPayload, OnlyAProvenBanOutlivesTheSession)
{
    TempDir state;
    std::string const resume = state / "down.knbt";
    Engine down(zero_run_data(1024 * 1024, 51), {true, true, false, resume}, engine_rules(), 64 * 1024);
    {
        // alone, the hostile peer fills whole pieces with wrong data: banned for them, unproven
        HostilePeer hostile(down, bad_kind::wrong_data, true);
        ASSERT_TRUE(WaitUntil([&] { return hostile.banned(*down.session, down.handle) > 0; }, 10s));
        hostile.stop = true;
    }
    EXPECT_TRUE(save_banned(down.handle, resume).empty()) << "an unproven ban is not saved";
    std::string const unproven = state / "unproven.knbt";
    WriteFile(unproven, ReadFile(resume));

    // the seed's copies of those pieces pass: the hostile peer's blocks differed, its ban is proven
    std::unique_ptr<lt::session> seed = make_session();
    lt::torrent_handle const seeding = add_torrent(*seed, down.torrent, down.dir.path(), {true, true, true});
    ASSERT_TRUE(wait_until_seeding(*seed, seeding, scaled(20s)));
    down.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(listen_port(*seed))));
    ASSERT_TRUE(wait_until_seeding(*down.session, down.handle, scaled(30s)));
    std::multiset<std::string> proven;
    EXPECT_TRUE(WaitUntil(
        [&] {
            proven = save_banned(down.handle, resume);
            return proven.count(HostilePeer::address(0)) > 0;
        },
        5s, 200ms))
        << "a proven ban is saved";
    EXPECT_EQ(proven.count("127.0.0.1"), 0u);
    down.session.reset();

    struct Restart {
        char const* what;
        std::string file;
        bool banned;
    };
    for (Restart const& r : {Restart{"unproven ban", unproven, false}, Restart{"proven ban", resume, true}}) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<lt::session> s = make_session(engine_rules());
        lt::torrent_handle const h = add_torrent(*s, down.torrent, down.save.path(), {true, true, false, r.file});
        EXPECT_EQ(peer_entries(*s, h, HostilePeer::address(0)).banned, r.banned ? 1 : 0);
    }
}
