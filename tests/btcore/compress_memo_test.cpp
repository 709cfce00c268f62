#include "btcore/compress_memo.hpp"
#include "btcore/compress_buffer_pool.hpp"
#include "compress_test_data.hpp"
#include "support/RandomBytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lta = libtorrent::aux;
using knbt::test::random_bytes;
using knbt::test::repeated_noise_block;
using knbt::test::zlib_compress;

namespace {

libtorrent::sha1_hash hash_of(char c)
{
    libtorrent::sha1_hash h;
    for (auto& b : h) b = std::uint8_t(c);
    return h;
}

lta::block_key key(char torrent, int piece, int start, int length = 16384)
{
    return lta::block_key{hash_of(torrent), piece, start, length};
}

// Bytes that name their key, so a block served under another key shows.
std::string bytes_for(lta::block_key const& k, int size)
{
    std::string b = std::to_string(int(k.info_hash[0])) + "/" + std::to_string(k.piece) + "/" +
                    std::to_string(k.start) + "/" + std::to_string(k.length) + ";";
    while (int(b.size()) < size) b += b;
    return b.substr(0, std::size_t(size));
}

std::string found(lta::compressed_block_cache& cache, lta::block_key const& k)
{
    std::vector<char> out(16384);
    int const n = cache.find(k, out.data(), int(out.size()));
    return n < 0 ? std::string("<none>") : std::string(out.data(), std::size_t(n));
}

std::string sent(lta::compressed_block const& c)
{
    return c ? std::string(c.holder.data(), std::size_t(c.size)) : std::string("<plain>");
}

} // anonymous namespace

TEST(CompressedBlockCache, ServesABlockOnlyUnderItsWholeKey)
{
    lta::compressed_block_cache cache(1 << 20);
    lta::block_key const stored = key('a', 7, 32768);
    cache.insert(stored, bytes_for(stored, 900).data(), 900);

    struct {
        char const* what;
        lta::block_key k;
    } const others[] = {
        {"other torrent", key('b', 7, 32768)},
        {"other piece", key('a', 8, 32768)},
        {"other offset", key('a', 7, 16384)},
        {"other length (a short last block)", key('a', 7, 32768, 5000)},
        {"piece and offset swapped", key('a', 32768, 7)},
    };
    for (auto const& o : others) {
        EXPECT_FALSE(cache.contains(o.k)) << o.what;
        EXPECT_EQ(found(cache, o.k), "<none>") << o.what;
    }
    EXPECT_TRUE(cache.contains(stored));
    EXPECT_EQ(found(cache, stored), bytes_for(stored, 900));

    // an out buffer too small for the entry gets nothing rather than a cut block
    std::vector<char> small(899);
    EXPECT_EQ(cache.find(stored, small.data(), int(small.size())), -1);

    // a new insert under the same key replaces the bytes and their charge
    cache.insert(stored, std::string(300, 'x').data(), 300);
    EXPECT_EQ(found(cache, stored), std::string(300, 'x'));
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(cache.bytes(), 300 + lta::compressed_block_cache::entry_overhead);
}

TEST(CompressedBlockCache, BudgetHoldsAndLeastRecentlyUsedGoFirst)
{
    std::size_t const entry_cost = 1000 + lta::compressed_block_cache::entry_overhead;
    lta::compressed_block_cache cache(10 * entry_cost);
    for (int i = 0; i < 10; ++i) cache.insert(key('a', i, 0), bytes_for(key('a', i, 0), 1000).data(), 1000);
    ASSERT_EQ(cache.entries(), 10u);
    ASSERT_EQ(cache.bytes(), 10 * entry_cost);

    // piece 0 was used lately: pieces 1 and 2, the least recently used, make room
    EXPECT_EQ(found(cache, key('a', 0, 0)), bytes_for(key('a', 0, 0), 1000));
    for (int i = 10; i < 12; ++i) cache.insert(key('a', i, 0), bytes_for(key('a', i, 0), 1000).data(), 1000);
    EXPECT_EQ(cache.entries(), 10u);
    EXPECT_LE(cache.bytes(), cache.budget());
    EXPECT_TRUE(cache.contains(key('a', 0, 0)));
    EXPECT_FALSE(cache.contains(key('a', 1, 0)));
    EXPECT_FALSE(cache.contains(key('a', 2, 0)));
    for (int i = 3; i < 12; ++i) EXPECT_EQ(found(cache, key('a', i, 0)), bytes_for(key('a', i, 0), 1000)) << i;

    // one large entry pushes out as many as it needs; one larger than the budget is not kept
    cache.insert(key('b', 0, 0), std::string(4500, 'L').data(), 4500);
    EXPECT_LE(cache.bytes(), cache.budget());
    EXPECT_EQ(found(cache, key('b', 0, 0)), std::string(4500, 'L'));
    std::string const huge(10 * entry_cost, 'H');
    cache.insert(key('c', 0, 0), huge.data(), int(huge.size()));
    EXPECT_FALSE(cache.contains(key('c', 0, 0)));
    EXPECT_LE(cache.bytes(), cache.budget());
}

TEST(CompressedBlockCache, ManyThreadsNeverSeeAnotherKeysBytes)
{
    // 24 keys of 200 B to 2 KiB each do not all fit: entries are replaced and dropped meanwhile
    lta::compressed_block_cache cache(24 * 1024);
    std::atomic<int> wrong{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> out(16384);
            for (int i = 0; i < 4000; ++i) {
                // keys overlap between threads and sizes vary
                lta::block_key const k = key(char('a' + (i + t) % 3), i % 8, (i % 2) * 16384, 16384 - i % 2);
                int const size = 200 + (i * 37 + t) % 1800;
                int const n = cache.find(k, out.data(), int(out.size()));
                if (n >= 0) {
                    ++hits;
                    if (std::string(out.data(), std::size_t(n)) != bytes_for(k, n)) ++wrong;
                }
                cache.insert(k, bytes_for(k, size).data(), size);
                if (cache.bytes() > cache.budget()) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_LE(cache.bytes(), cache.budget());
}

TEST(PieceCompressMemo, PieceSettlesOnlyOnFailuresWithoutSuccess)
{
    lta::piece_compress_memo memo(100);
    auto const h = hash_of('a');
    EXPECT_FALSE(memo.settled_incompressible(h, 3, 1)) << "nothing known";
    memo.record(h, 3, false);
    EXPECT_TRUE(memo.settled_incompressible(h, 3, 1));
    EXPECT_FALSE(memo.settled_incompressible(h, 3, 2)) << "one failure of the two asked for";
    EXPECT_TRUE(memo.settled_incompressible(h, 3, 0)) << "at least one failure is always asked for";
    memo.record(h, 3, false);
    EXPECT_TRUE(memo.settled_incompressible(h, 3, 2));

    // other pieces and other torrents know nothing of it
    EXPECT_FALSE(memo.settled_incompressible(h, 4, 1));
    EXPECT_FALSE(memo.settled_incompressible(hash_of('b'), 3, 1));

    // one success keeps the piece open for good
    memo.record(h, 3, true);
    for (int i = 0; i < 10; ++i) memo.record(h, 3, false);
    EXPECT_FALSE(memo.settled_incompressible(h, 3, 1));
    EXPECT_EQ(memo.size(), 1u);
}

TEST(PieceCompressMemo, KeepsAtMostItsBoundDroppingTheLeastRecentlyUsed)
{
    lta::piece_compress_memo memo(4);
    auto const h = hash_of('a');
    for (int p = 0; p < 4; ++p) memo.record(h, p, false);
    memo.record(h, 0, false); // piece 0 used lately
    memo.record(h, 4, false);
    EXPECT_EQ(memo.size(), 4u);
    EXPECT_TRUE(memo.settled_incompressible(h, 0, 2));
    EXPECT_FALSE(memo.settled_incompressible(h, 1, 1)) << "the least recently used piece went";
    for (int p = 2; p < 5; ++p) EXPECT_TRUE(memo.settled_incompressible(h, p, 1)) << p;
}

TEST(CompressMemoSender, SettledPieceSavesProbesButNeverLowEntropyTries)
{
    // Two connections of one seed send the blocks of one piece of 64 blocks (one probe per
    // piece at the widest interval). The first finds the piece incompressible; the second
    // skips its probes there, while a zero block in that piece is still tried and a block of
    // another piece is probed as before.
    lta::piece_compress_memo memo;
    lta::compressed_block_cache cache(1 << 20);
    int const piece_length = 64 * 16384;
    auto const h = hash_of('s');

    lta::compress_gate first;
    for (int i = 0; i < 3; ++i) {
        std::string const b = random_bytes(16384, 200u + unsigned(i));
        EXPECT_FALSE(lta::compress_block_for_send(first, memo, cache, key('s', 5, i * 16384), piece_length, b.data()));
    }
    ASSERT_TRUE(first.skipping());
    ASSERT_TRUE(memo.settled_incompressible(h, 5, 1));

    // The second connection's gate is open: its tries of high-entropy blocks in the settled
    // piece are not made. A block that deflate would shrink shows whether deflate ran.
    lta::compress_gate second;
    std::string const shrinkable = repeated_noise_block(1);
    ASSERT_FALSE(lta::looks_compressible(shrinkable.data(), int(shrinkable.size())));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(lta::compress_block_for_send(second, memo, cache, key('s', 5, (10 + i) * 16384), piece_length,
                                                  shrinkable.data()))
            << i;
    EXPECT_TRUE(second.skipping()) << "skipped tries count as failed ones";
    int made = 0;
    for (int i = 0; i < 40; ++i)
        if (lta::compress_block_for_send(second, memo, cache, key('s', 5, (20 + i) * 16384), piece_length,
                                         shrinkable.data()))
            ++made;
    EXPECT_EQ(made, 0) << "probes in the settled piece";

    // a zero block is tried in the settled piece, and the success reopens the piece
    std::string const zeros(16384, '\0');
    EXPECT_EQ(
        sent(lta::compress_block_for_send(second, memo, cache, key('s', 5, 63 * 16384), piece_length, zeros.data())),
        zlib_compress(zeros));
    EXPECT_FALSE(memo.settled_incompressible(h, 5, 1));

    // in a piece nobody has tried, the same block goes through deflate on a probe
    lta::compress_gate third;
    std::string const noise = random_bytes(16384, 300);
    for (int i = 0; i < 3; ++i)
        lta::compress_block_for_send(third, memo, cache, key('s', 6, i * 16384), piece_length, noise.data());
    ASSERT_TRUE(third.skipping());
    ASSERT_TRUE(memo.settled_incompressible(h, 6, 1));
    EXPECT_EQ(sent(lta::compress_block_for_send(third, memo, cache, key('s', 7, 0), piece_length, shrinkable.data())),
              "<plain>")
        << "not due for a probe";
    EXPECT_EQ(
        sent(lta::compress_block_for_send(third, memo, cache, key('s', 7, 16384), piece_length, shrinkable.data())),
        zlib_compress(shrinkable))
        << "the probe, in a piece not settled";
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}

TEST(CompressMemoSender, CachedBlockGoesAsDeflateMadeItAndOnlyUnderItsKey)
{
    lta::piece_compress_memo memo;
    lta::compressed_block_cache cache(1 << 20);
    int const piece_length = 4 * 16384;

    // the first connection deflates a text block and stores what went on the wire
    std::string text;
    while (text.size() < 16384) text += "level " + std::to_string(text.size() % 89) + " sounds, maps; ";
    text.resize(16384);
    lta::compress_gate first;
    ASSERT_EQ(sent(lta::compress_block_for_send(first, memo, cache, key('t', 2, 16384), piece_length, text.data())),
              zlib_compress(text));
    EXPECT_EQ(found(cache, key('t', 2, 16384)), zlib_compress(text));

    // A second connection gets the stored bytes: planting other bytes under the key shows that
    // they come from the cache, not from deflate. Under any other key, deflate runs.
    std::string const planted = "stored bytes";
    cache.insert(key('t', 2, 16384), planted.data(), int(planted.size()));
    lta::compress_gate second;
    EXPECT_EQ(sent(lta::compress_block_for_send(second, memo, cache, key('t', 2, 16384), piece_length, text.data())),
              planted);
    for (lta::block_key const& k : {key('u', 2, 16384), key('t', 3, 16384), key('t', 2, 0)})
        EXPECT_EQ(sent(lta::compress_block_for_send(second, memo, cache, k, piece_length, text.data())),
                  zlib_compress(text));

    // A hit counts as a success: a skipping gate opens again.
    lta::compress_gate skipping;
    std::string const noise = random_bytes(16384, 9);
    for (int i = 0; i < 3; ++i)
        lta::compress_block_for_send(skipping, memo, cache, key('t', 9, i * 16384), piece_length, noise.data());
    ASSERT_TRUE(skipping.skipping());
    EXPECT_TRUE(lta::compress_block_for_send(skipping, memo, cache, key('t', 2, 0), piece_length, text.data()));
    EXPECT_FALSE(skipping.skipping());

    // a plain block is never stored; a stored entry not shorter than the block is not served
    EXPECT_FALSE(cache.contains(key('t', 9, 0)));
    std::string const long_entry(16384, 'z');
    cache.insert(key('t', 1, 0), long_entry.data(), int(long_entry.size()));
    EXPECT_EQ(sent(lta::compress_block_for_send(second, memo, cache, key('t', 1, 0), piece_length, text.data())),
              zlib_compress(text));
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}
