#include "btcore/compress_buffer_pool.hpp"
#include "compress_test_data.hpp"
#include "support/RandomBytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace lta = libtorrent::aux;
using knbt::test::random_bytes;
using knbt::test::zlib_compress;

TEST(CompressBufferPool, KeepsFortyNineAndReusesLastFreedFirst)
{
    lta::compress_buffer_pool pool;
    std::vector<char*> blocks;
    for (int i = 0; i < 60; ++i) blocks.push_back(pool.allocate_buffer(16384));
    EXPECT_EQ(pool.handed_out_count(), 60u);
    for (char* b : blocks) pool.free_buffer(b, 16384);
    EXPECT_EQ(pool.free_count(), 49u);
    EXPECT_EQ(pool.handed_out_count(), 0u);
    EXPECT_EQ(pool.next_free(), blocks[48]);
    EXPECT_EQ(pool.allocate_buffer(16384), blocks[48]);
    EXPECT_EQ(pool.free_count(), 48u);
}

TEST(CompressBufferPool, UnknownBlocksAreLeftAlone)
{
    lta::compress_buffer_pool pool;
    char outside[16];
    pool.free_buffer(outside, 16); // empty map: nothing happens
    char* b = pool.allocate_buffer(16384);
    pool.free_buffer(outside, 16);
    pool.free_buffer(nullptr, 16);
    EXPECT_EQ(pool.free_count(), 0u);
    EXPECT_EQ(pool.handed_out_count(), 1u);
    pool.free_buffer(b, 16384);
    pool.free_buffer(b, 16384); // a second give-back is not recorded twice
    EXPECT_EQ(pool.free_count(), 1u);
    lta::release_pool_buffer(nullptr);
}

TEST(CompressBufferPool, CompressAndInflateRoundTrip)
{
    std::string const zeros(16384, '\0');
    std::int32_t size = 0;
    char* c = lta::compress_to_pool_buffer(zeros.data(), 16384, &size);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(size, 100);
    std::int32_t inflated_size = 0;
    char* d = lta::uncompress_to_pool_buffer(c, size, &inflated_size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(inflated_size, 16384);
    EXPECT_EQ(std::memcmp(d, zeros.data(), 16384), 0);
    lta::release_pool_buffer(c);
    lta::release_pool_buffer(d);
}

TEST(CompressBufferPool, InflationPastOneBlockIsRefused)
{
    std::string const big = zlib_compress(std::string(16385, 'a'));
    std::int32_t size = 0;
    EXPECT_EQ(lta::uncompress_to_pool_buffer(big.data(), std::int32_t(big.size()), &size), nullptr);
    EXPECT_EQ(size, 16384);

    std::string const damaged = "\x78\x9c garbage that is not deflate data";
    EXPECT_EQ(lta::uncompress_to_pool_buffer(damaged.data(), std::int32_t(damaged.size()), &size), nullptr);
    // the failed attempts gave their blocks back
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}

TEST(CompressBufferPool, SenderKeepsOnlyShorterResults)
{
    // random bytes do not shrink: sent plain, and the pool block goes back
    std::string const noise = random_bytes(16384, 1);
    EXPECT_FALSE(lta::compress_block_for_send(noise.data(), 16384));
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);

    // a block longer than one pool block is never compressed
    std::string const long_zeros(16385, '\0');
    EXPECT_FALSE(lta::compress_block_for_send(long_zeros.data(), 16385));

    // zeros shrink; a short last block is compressed like any other
    for (int length : {16384, 1000}) {
        std::string const zeros(std::size_t(length), '\0');
        lta::compressed_block c = lta::compress_block_for_send(zeros.data(), length);
        ASSERT_TRUE(c) << length;
        EXPECT_LT(c.size, length);
        EXPECT_EQ(std::string(c.holder.data(), std::size_t(c.size)), zlib_compress(zeros))
            << "default level, zlib format";
    }
    // the holders gave their blocks back through the release function
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}

TEST(CompressBufferPool, CompressedBytesAreThoseOfZlibCompress)
{
    // One block after another on the same thread, a failed one in between: each result is
    // byte for byte what zlib's compress() gives, so nothing of an earlier block leaks in.
    std::string const noise = random_bytes(16384, 5);
    std::string const text = [] {
        std::string t;
        while (t.size() < 16384) t += "piece " + std::to_string(t.size()) + " of the package; ";
        return t.substr(0, 16384);
    }();
    std::string const blocks[] = {
        noise.substr(0, 2048) + std::string(14336, '\0'),
        text,
        noise, // needs more than one pool block: fails
        std::string(16384, '\0'),
        text.substr(0, 777), // a short last block
        noise.substr(0, 2048) + std::string(14336, '\0'),
    };
    for (std::string const& b : blocks) {
        std::int32_t size = 0;
        char* c = lta::compress_to_pool_buffer(b.data(), std::int32_t(b.size()), &size);
        std::string const expected = zlib_compress(b);
        if (expected.size() > 16384) {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(size, 16384);
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(std::string(c, std::size_t(size)) == expected) << b.size();
        lta::release_pool_buffer(c);
    }
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}

TEST(CompressBufferPool, CompressedSizeEqualToBlockIsSentPlain)
{
    // Find a block whose compressed form is exactly its own length (and one that is one byte
    // shorter): random bytes followed by a run of zeros, tuned by the length of the run.
    std::string const noise = random_bytes(16384, 7);
    bool seen_equal = false;
    bool seen_shorter = false;
    for (int zeros = 0; zeros < 64 && !(seen_equal && seen_shorter); ++zeros) {
        std::string block = noise.substr(0, std::size_t(1000 - zeros)) + std::string(std::size_t(zeros), '\0');
        std::size_t const packed = zlib_compress(block).size();
        lta::compressed_block c = lta::compress_block_for_send(block.data(), int(block.size()));
        if (packed == block.size()) {
            seen_equal = true;
            EXPECT_FALSE(c);
        } else if (packed + 1 == block.size()) {
            seen_shorter = true;
            ASSERT_TRUE(c);
            EXPECT_EQ(std::size_t(c.size), packed);
        }
    }
    EXPECT_TRUE(seen_equal);
    EXPECT_TRUE(seen_shorter);
}

TEST(CompressBufferPool, ReceiverInflatesOnlyCompressedPayloads)
{
    std::string const plain = random_bytes(16384, 3);
    lta::received_block r;
    // equal length: stored as received, no inflation
    ASSERT_TRUE(lta::uncompress_received_block(true, plain.data(), 16384, 16384, r));
    EXPECT_EQ(r.data, plain.data());
    // compression off: never inflated
    ASSERT_TRUE(lta::uncompress_received_block(false, plain.data(), 100, 16384, r));
    EXPECT_EQ(r.data, plain.data());

    std::string const block = std::string(8000, 'x') + std::string(8384, '\0');
    std::string const packed = zlib_compress(block);
    ASSERT_TRUE(lta::uncompress_received_block(true, packed.data(), int(packed.size()), 16384, r));
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(std::string(r.data, 16384), block);

    // Anything that does not inflate to exactly the header's length is dropped, never stored.
    std::string bad = packed;
    bad[bad.size() / 2] ^= 0x5A;
    bad[bad.size() - 1] ^= 0x5A;
    struct row {
        char const* what;
        std::string payload;
        int length;
    };
    row const rows[] = {
        {"does not inflate", bad, 16384},
        {"inflates short", zlib_compress(block.substr(0, 9000)), 16384},
        {"inflates long of its length", packed, 12000},
        {"inflates past one block", zlib_compress(block + std::string(100, 'y')), 16384},
        {"zlib bomb", zlib_compress(std::string(8 << 20, '\0')), 16384},
    };
    for (row const& c : rows) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(int(c.payload.size()), c.length);
        ASSERT_TRUE(lta::uncompress_received_block(true, c.payload.data(), int(c.payload.size()), c.length, r));
        EXPECT_TRUE(r.damaged);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
    }

    // more than one block is never handed on
    EXPECT_FALSE(lta::uncompress_received_block(true, packed.data(), int(packed.size()), 16385, r));
    r.inflated.reset();
    EXPECT_EQ(lta::global_compress_pool().handed_out_count(), 0u);
}
