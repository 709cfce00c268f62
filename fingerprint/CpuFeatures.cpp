#include "fingerprint/CpuFeatures.h"

#include "common/FaultGuard.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace knbt::fingerprint {

std::uint32_t GetCpuFeatureFlags()
{
    std::uint32_t flags = 0;
#if defined(__x86_64__) || defined(__i386__)
    // With CPUID faulting on (arch_prctl ARCH_SET_CPUID) the instruction raises SIGSEGV.
    RunFaultGuarded([&flags] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) flags = edx;
    });
#endif
    return flags;
}

} // namespace knbt::fingerprint
