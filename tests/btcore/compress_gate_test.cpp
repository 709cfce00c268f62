/*
 * Tests the gate that decides which outgoing blocks are worth a compression attempt. A quick
 * sample passes plainly compressible blocks. Failed attempts make the gate skip blocks, probing at
 * doubling intervals until a success reopens it. Helpers make blocks of known kinds, and `tried`
 * runs one gate decision and records its outcome the way a sender would.
 */
#include "btcore/compress_gate.hpp"
#include "btcore/compress_buffer_pool.hpp"
#include "compress_test_data.hpp"
#include "support/RandomBytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace lta = libtorrent::aux;
using knbt::test::random_bytes;
using knbt::test::repeated_noise_block;

namespace {

// Repetitive text cut to 16384 bytes, clearly compressible.
std::string text_block()
{
    std::string t;
    while (t.size() < 16384) t += "level " + std::to_string(t.size() % 97) + " textures, sounds; ";
    return t.substr(0, 16384);
}

// Takes 16 KiB starting 1000 bytes into a compressed stream, past its start, so the block is dense
// compressed data.
std::string deflated_block()
{
    // already-compressed bytes: the middle of a deflate stream of varied text
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < 200000)
        text += "entry " + std::to_string(rng()) + " size " + std::to_string(rng() % 9999) + "\n";
    uLongf n = compressBound(uLong(text.size()));
    std::string out(n, '\0');
    ::compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<Bytef const*>(text.data()), uLong(text.size()));
    return out.substr(1000, 16384);
}

// Records an outcome only when the gate allows the attempt; returns whether it did.
bool tried(lta::compress_gate& gate, std::string const& block, bool compressed)
{
    if (!gate.should_try(block.data(), int(block.size()))) return false;
    gate.record(compressed);
    return true;
}

// Feeds failed attempts until the gate starts skipping; each of them must be allowed.
lta::compress_gate skipping_gate(std::string const& noise)
{
    lta::compress_gate gate;
    while (!gate.skipping()) EXPECT_TRUE(tried(gate, noise, false));
    return gate;
}

} // anonymous namespace

TEST(CompressGate, SampleTellsPlainlyCompressibleBlocks)
{
    std::string const noise = random_bytes(16384, 1);
    std::string const zero_tail = noise.substr(0, 2048) + std::string(14336, '\0');
    std::string const zero_middle = noise.substr(0, 7000) + std::string(2048, '\0') + noise.substr(0, 7336);
    std::string half_alphabet = noise;
    // Clearing the top bit halves the byte alphabet, and the sample is expected to pass the
    // result.
    for (auto& c : half_alphabet) c = char(c & 0x7f);

    struct {
        char const* name;
        std::string block;
        bool compressible;
    } const cases[] = {
        {"random", noise, false},
        {"random, other seed", random_bytes(16384, 2), false},
        {"deflate output", deflated_block(), false},
        {"short last block of random bytes", noise.substr(0, 5000), false},
        {"zeros", std::string(16384, '\0'), true},
        {"2 KiB noise, then zeros", zero_tail, true},
        {"a 2 KiB zero run in the middle", zero_middle, true},
        {"text", text_block(), true},
        {"random over 128 byte values", half_alphabet, true},
        {"shorter than the sample", noise.substr(0, 1000), true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(lta::looks_compressible(c.block.data(), int(c.block.size())), c.compressible) << c.name;

    // every one of many random blocks is told apart, not just the two above
    for (unsigned seed = 10; seed < 400; ++seed) {
        std::string const b = random_bytes(16384, seed);
        ASSERT_FALSE(lta::looks_compressible(b.data(), int(b.size()))) << seed;
    }
}

TEST(CompressGate, SkipsAfterFailuresAndProbesWithBackoff)
{
    std::string const noise = random_bytes(16384, 4);
    lta::compress_gate gate;
    std::vector<int> tries;
    for (int i = 0; i < 400; ++i)
        if (tried(gate, noise, false)) tries.push_back(i);

    // three tries, then probes 1 in 2, 4, 8, 16, 32 and 64 from then on
    std::vector<int> expected = {0, 1, 2};
    // Rebuilds the schedule: after tries 0, 1 and 2 the probes fall at 4, 8, 16, 32, 64 and 128,
    // and from there every max_probe_interval blocks.
    for (int interval = 2, at = 2; at < 400;) {
        at += interval;
        if (at < 400) expected.push_back(at);
        interval = std::min(interval * 2, lta::compress_gate::max_probe_interval);
    }
    EXPECT_EQ(tries, expected);
}

TEST(CompressGate, LowEntropyBlockIsTriedAtOnceAndSuccessReopens)
{
    std::string const noise = random_bytes(16384, 5);
    lta::compress_gate gate = skipping_gate(noise);
    // 200 more failures push the interval up to its cap.
    for (int i = 0; i < 200; ++i) tried(gate, noise, false);
    ASSERT_EQ(gate.probe_interval(), lta::compress_gate::max_probe_interval);

    // not due for a probe, yet a zero block is tried
    ASSERT_FALSE(gate.should_try(noise.data(), int(noise.size())));
    std::string const zeros(16384, '\0');
    ASSERT_TRUE(gate.should_try(zeros.data(), int(zeros.size())));
    gate.record(true);

    // the success reopens the gate: every block is tried again, and the backoff starts over
    EXPECT_FALSE(gate.skipping());
    // After the reopening, failures_before_skip failures are each tried before the gate skips
    // again.
    for (int i = 0; i < lta::compress_gate::failures_before_skip; ++i) EXPECT_TRUE(tried(gate, noise, false)) << i;
    EXPECT_TRUE(gate.skipping());
    EXPECT_EQ(gate.probe_interval(), lta::compress_gate::first_probe_interval);
    // With the backoff restarted, the next block is skipped and the one after it is probed.
    EXPECT_FALSE(tried(gate, noise, false));
    EXPECT_TRUE(tried(gate, noise, false));
}

TEST(CompressGate, SenderFindsCompressibleDataAgain)
{
    // A long run of random blocks, then blocks that only deflate can shrink: a probe finds
    // them within one backoff interval, and from then on every block goes compressed with
    // exactly what the ungated sender gives.
    lta::compress_gate gate;
    // 300 incompressible blocks put the gate into skipping.
    for (unsigned i = 0; i < 300; ++i) {
        std::string const b = random_bytes(16384, 100 + i);
        EXPECT_FALSE(lta::compress_block_for_send(gate, b.data(), int(b.size())));
    }
    ASSERT_TRUE(gate.skipping());

    int first_compressed = -1;
    for (int i = 0; i < 200; ++i) {
        std::string const b = repeated_noise_block(unsigned(i));
        // These blocks fail the sample, so only a probe can reach them.
        ASSERT_FALSE(lta::looks_compressible(b.data(), int(b.size())));
        lta::compressed_block const c = lta::compress_block_for_send(gate, b.data(), int(b.size()));
        if (first_compressed < 0 && c) first_compressed = i;
        if (first_compressed < 0) continue;
        ASSERT_TRUE(c) << i;
        // Each gated result must match the ungated sender's byte for byte.
        lta::compressed_block const ungated = lta::compress_block_for_send(b.data(), int(b.size()));
        ASSERT_TRUE(ungated);
        EXPECT_EQ(std::string(c.holder.data(), std::size_t(c.size)),
                  std::string(ungated.holder.data(), std::size_t(ungated.size)));
    }
    EXPECT_GE(first_compressed, 0);
    // Found before one full interval at the cap has passed.
    EXPECT_LT(first_compressed, lta::compress_gate::max_probe_interval);
    // Every compressed_block holder has gone out of scope, so all pool blocks are back.
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}
