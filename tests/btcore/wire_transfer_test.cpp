// Whole transfers between separate processes on loopback: two engine sessions in custom mode
// with compression, and the engine in standard mode with a stock BitTorrent client.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace knbt::test;
using namespace std::chrono_literals;

namespace {

// The peers' own time-out, scaled like every wait of the tests.
std::string child_timeout()
{
    return std::to_string(int(60 * TimeScale()));
}

std::vector<std::string> session_args(TestTorrent const& t, std::string const& save, int listen,
                                      std::vector<std::string> extra)
{
    std::vector<std::string> args = {KNBT_SESSION_TOOL,      "--torrent", t.torrent_path, "--save", save, "--listen",
                                     std::to_string(listen), "--timeout", child_timeout()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> stock_args(TestTorrent const& t, std::string const& save, int listen,
                                    std::vector<std::string> extra)
{
    std::vector<std::string> args = {
        "/usr/bin/python3", KNBT_STOCK_PEER,        "--torrent", t.torrent_path, "--save", save,
        "--listen",         std::to_string(listen), "--timeout", child_timeout()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::size_t const transfer_size = 4 * 1024 * 1024;

std::vector<std::string> operator+(std::vector<std::string> a, std::vector<std::string> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // anonymous namespace

TEST(WireTransfer, EngineToEngineInCustomModeWithCompression)
{
    struct row {
        char const* what;
        bool zero_runs;
        bool encrypted;
    };
    row const rows[] = {
        {"random data", false, false},
        {"zero runs", true, false},
        {"zero runs, encrypted", true, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir seed_dir;
        TempDir save_dir;
        TestTorrent const t =
            make_torrent(seed_dir.path(),
                         r.zero_runs ? zero_run_data(transfer_size, 31) : noise_data(transfer_size, 32), 256 * 1024);
        std::vector<std::string> mode = {"--custom", "--compress", "--protocol-string", test_identifier};
        if (r.encrypted) mode.insert(mode.end(), {"--encryption", "forced"});
        int const seed_port = free_port();
        Child seed(session_args(t, seed_dir.path(), seed_port, mode + std::vector<std::string>{"--seed"}));
        ASSERT_TRUE(seed.wait_for_output("seeding\n", 60s)) << seed.output();
        auto down_mode = mode;
        down_mode.insert(down_mode.end(), {"--connect", std::to_string(seed_port)});
        Child down(session_args(t, save_dir.path(), free_port(), down_mode));
        ASSERT_EQ(down.wait(60s), 0) << down.output();
        seed.terminate();

        EXPECT_TRUE(ReadFile(save_dir / "payload.bin") == t.data) << "byte-identical";
        auto const got = down.stats();
        auto const sent = seed.stats();
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(got.at("failed_bytes"), 0);
        auto const size = static_cast<long long>(transfer_size);
        if (r.zero_runs) {
            // 2 KiB of noise in every 64 KiB: the wire carries a small part of the payload,
            // and the seed's upload counts the compressed bytes
            EXPECT_LT(got.at("recv_bytes"), size / 8) << down.output();
            EXPECT_LT(sent.at("sent_payload_bytes"), size / 8) << seed.output();
        } else {
            EXPECT_GE(got.at("recv_payload_bytes"), size);
            EXPECT_LT(got.at("recv_bytes"), size + size / 20);
        }
    }
}

TEST(WireTransfer, SeedServesDownloadersInTurnFromWhatItLearned)
{
    // The second and third downloaders of one seed get the blocks the seed compressed for the
    // first one (from its cache) and skip what it found incompressible: every download must
    // still be byte-identical, on data with compressible, incompressible and mixed pieces.
    TempDir seed_dir;
    std::string const data = zero_run_data(transfer_size / 2, 34) + noise_data(transfer_size / 2, 35);
    TestTorrent const t = make_torrent(seed_dir.path(), data, 256 * 1024);
    std::vector<std::string> const mode = {"--custom", "--compress", "--protocol-string", test_identifier};
    int const seed_port = free_port();
    Child seed(session_args(t, seed_dir.path(), seed_port, mode + std::vector<std::string>{"--seed"}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("downloader " + std::to_string(i + 1));
        TempDir save_dir;
        Child down(session_args(t, save_dir.path(), free_port(),
                                mode + std::vector<std::string>{"--connect", std::to_string(seed_port)}));
        ASSERT_EQ(down.wait(60s), 0) << down.output();
        EXPECT_TRUE(ReadFile(save_dir / "payload.bin") == t.data) << "byte-identical";
        auto const got = down.stats();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.at("failed_bytes"), 0);
        // the zero-run half crosses the wire compressed every time
        EXPECT_LT(got.at("recv_bytes"), static_cast<long long>(transfer_size) * 5 / 8) << down.output();
    }
    seed.terminate();
}

TEST(WireTransfer, StandardModeWithAStockClient)
{
    for (bool const engine_seeds : {true, false}) {
        SCOPED_TRACE(engine_seeds ? "engine seeds" : "engine downloads");
        TempDir seed_dir;
        TempDir save_dir;
        TestTorrent const t = make_torrent(seed_dir.path(), zero_run_data(2 * 1024 * 1024, 33), 64 * 1024);
        int const seed_port = free_port();
        std::vector<std::string> const seed_extra = {"--seed"};
        std::vector<std::string> const down_extra = {"--connect", std::to_string(seed_port)};
        // the engine allows compression: a stock peer never gets it
        std::vector<std::string> engine_extra = {"--compress", "--protocol-string", test_identifier};
        Child seed(engine_seeds ? session_args(t, seed_dir.path(), seed_port, engine_extra + seed_extra)
                                : stock_args(t, seed_dir.path(), seed_port, seed_extra));
        // A downloader that finds nobody listening tries again only minutes later.
        ASSERT_TRUE(seed.wait_for_output("seeding\n", 60s)) << seed.output();
        Child down(engine_seeds ? stock_args(t, save_dir.path(), free_port(), down_extra)
                                : session_args(t, save_dir.path(), free_port(), engine_extra + down_extra));
        ASSERT_EQ(down.wait(60s), 0) << down.output();
        seed.terminate();
        EXPECT_TRUE(ReadFile(save_dir / "payload.bin") == t.data) << "byte-identical";
        auto const engine = engine_seeds ? seed.stats() : down.stats();
        ASSERT_FALSE(engine.empty());
        // plain pieces: every payload byte crosses the wire
        if (engine_seeds)
            EXPECT_GE(engine.at("sent_payload_bytes"), static_cast<long long>(t.data.size()));
        else
            EXPECT_GE(engine.at("recv_payload_bytes"), static_cast<long long>(t.data.size()));
    }
}
