// Cost of the sender's compression decision per 16 KiB block, with and without the
// connection's gate, and of the receiver's inflation, on random bytes (never sent compressed)
// and on a block with a long zero run. The zlib level 1
// rows show what a faster level would cost on the same blocks.
#include "btcore/compress_buffer_pool.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace lta = libtorrent::aux;

namespace {

std::string block(bool zero_run)
{
    std::mt19937 rng(7);
    std::string b(16384, '\0');
    std::size_t const noise = zero_run ? 2048 : b.size();
    for (std::size_t i = 0; i < noise; ++i) b[i] = char(rng());
    return b;
}

void SendDecision(benchmark::State& state)
{
    std::string const b = block(state.range(0) != 0);
    for (auto _ : state) {
        lta::compressed_block c = lta::compress_block_for_send(b.data(), int(b.size()));
        benchmark::DoNotOptimize(c.size);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(SendDecision)->Arg(0)->Arg(1)->ArgName("zero_run");

// The same behind a connection's gate that has seen the data fail: what a block of random
// bytes costs once the gate skips (the sample check, and a probe 1 in 64).
void GatedSendDecision(benchmark::State& state)
{
    std::string const b = block(state.range(0) != 0);
    lta::compress_gate gate;
    for (auto _ : state) {
        lta::compressed_block c = lta::compress_block_for_send(gate, b.data(), int(b.size()));
        benchmark::DoNotOptimize(c.size);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(GatedSendDecision)->Arg(0)->Arg(1)->ArgName("zero_run");

// A seed's sender serving 16 connections the same 64 MiB torrent (32 pieces of 128 blocks),
// round-robin one block per connection, each connection one piece ahead of the next: per
// block, with each connection's gate alone (shared 0) and with what the connections learn
// together, the settled pieces and the cache of compressed blocks (shared 1).
void SeedServingConnections(benchmark::State& state)
{
    std::string const b = block(state.range(0) != 0);
    bool const shared = state.range(1) != 0;
    int const connections = 16, pieces = 32, blocks = 128;
    for (auto _ : state) {
        lta::piece_compress_memo memo;
        lta::compressed_block_cache cache;
        std::vector<lta::compress_gate> gates(connections);
        for (int step = 0; step < pieces * blocks; ++step)
            for (int c = 0; c < connections; ++c) {
                int const at = (step + c * blocks) % (pieces * blocks);
                lta::block_key const key{libtorrent::sha1_hash(), at / blocks, (at % blocks) * 16384, 16384};
                lta::compressed_block const out =
                    shared ? lta::compress_block_for_send(gates[std::size_t(c)], memo, cache, key, blocks * 16384,
                                                          b.data())
                           : lta::compress_block_for_send(gates[std::size_t(c)], b.data(), int(b.size()));
                benchmark::DoNotOptimize(out.size);
            }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * connections * pieces * blocks);
}
BENCHMARK(SeedServingConnections)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"zero_run", "shared"})
    ->Unit(benchmark::kMillisecond);

void SampleCheck(benchmark::State& state)
{
    std::string const b = block(false);
    for (auto _ : state) benchmark::DoNotOptimize(lta::looks_compressible(b.data(), int(b.size())));
}
BENCHMARK(SampleCheck);

void ZlibLevel(benchmark::State& state)
{
    std::string const b = block(state.range(1) != 0);
    std::string out(compressBound(uLong(b.size())), '\0');
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<Bytef const*>(b.data()), uLong(b.size()),
                  int(state.range(0)));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(ZlibLevel)->Args({1, 0})->Args({6, 0})->Args({1, 1})->Args({6, 1})->ArgNames({"level", "zero_run"});

// The same deflate as compress() at the default level, on one stream reused with deflateReset:
// the part of the cost that is setting up and tearing down zlib's state for every block.
void ReusedStream(benchmark::State& state)
{
    std::string const b = block(state.range(0) != 0);
    std::string out(compressBound(uLong(b.size())), '\0');
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    for (auto _ : state) {
        deflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
        z.avail_in = uInt(b.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(z.total_out);
    }
    deflateEnd(&z);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(ReusedStream)->Arg(0)->Arg(1)->ArgName("zero_run");

// A byte histogram of the block: what a cheap test for incompressible blocks would cost.
void ByteHistogram(benchmark::State& state)
{
    std::string const b = block(false);
    for (auto _ : state) {
        std::uint32_t counts[256] = {};
        for (char const c : b) ++counts[std::uint8_t(c)];
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(ByteHistogram);

void Inflate(benchmark::State& state)
{
    std::string const b = block(true);
    lta::compressed_block c = lta::compress_block_for_send(b.data(), int(b.size()));
    for (auto _ : state) {
        lta::received_block r;
        lta::uncompress_received_block(true, c.holder.data(), c.size, int(b.size()), r);
        benchmark::DoNotOptimize(r.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(Inflate);

} // anonymous namespace

BENCHMARK_MAIN();
