// The processor's feature word for the machine fingerprint.
#ifndef KNBT_FINGERPRINT_CPUFEATURES_H
#define KNBT_FINGERPRINT_CPUFEATURES_H

#include <cstdint>

namespace knbt::fingerprint {

// EDX of CPUID leaf 1. 0 where the instruction faults (CPUID faulting switched on for the
// thread), where leaf 1 does not exist, or on a processor without CPUID. Safe on any thread.
std::uint32_t GetCpuFeatureFlags();

} // namespace knbt::fingerprint

#endif
