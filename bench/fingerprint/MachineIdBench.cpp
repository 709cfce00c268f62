// Time of one fingerprint on this machine, whole and by piece. Nothing here touches the
// network: the adapter routes only read the kernel's interface list.
#include "fingerprint/BiosString.h"
#include "fingerprint/CpuFeatures.h"
#include "fingerprint/DiskSerial.h"
#include "fingerprint/MacAddress.h"
#include "fingerprint/MachineId.h"

#include <benchmark/benchmark.h>

namespace {

using namespace knbt::fingerprint;

void BM_GetMachineId(benchmark::State& state)
{
    std::uint8_t digest[kMachineIdSize];
    for (auto _ : state) {
        GetMachineId(digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_GetMachineId)->Unit(benchmark::kMicrosecond);

void BM_GetMacAddress(benchmark::State& state)
{
    std::uint8_t address[6] = {};
    for (auto _ : state) benchmark::DoNotOptimize(GetMacAddress(address));
}
BENCHMARK(BM_GetMacAddress)->Unit(benchmark::kMicrosecond);

void BM_ReadDiskSerial(benchmark::State& state)
{
    char serial[50] = {};
    for (auto _ : state) benchmark::DoNotOptimize(ReadDiskSerial(serial, kDiskSerialFeed));
}
BENCHMARK(BM_ReadDiskSerial)->Unit(benchmark::kMicrosecond);

void BM_GetCpuFeatureFlags(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(GetCpuFeatureFlags());
}
BENCHMARK(BM_GetCpuFeatureFlags)->Unit(benchmark::kMicrosecond);

void BM_ReadBiosString(benchmark::State& state)
{
    char text[50] = {};
    std::size_t length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ReadBiosString(text, kBiosStringMax, &length));
}
BENCHMARK(BM_ReadBiosString)->Unit(benchmark::kMicrosecond);

} // namespace
