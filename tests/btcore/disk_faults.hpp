// Faults of the disk back end's system calls, for the tests of the engine's disk back end.
// This test program's own pread and pwrite take the place of the C library's (the linker
// prefers the program's definitions), so the back end's reads and writes of the files under
// one folder can be held until released, or writes can take nothing, as FUSE and network
// file systems may.
#ifndef KNBT_TESTS_BTCORE_DISK_FAULTS_HPP
#define KNBT_TESTS_BTCORE_DISK_FAULTS_HPP

#include <string>

namespace knbt {
namespace test {

enum class DiskFault {
    zero_writes, // pwrite returns 0
    hold_writes, // pwrite waits until the fault ends
    hold_reads,  // pread waits until the fault ends
};

// While it lives, `fault` hits every call of its kind on a file under `folder`. Ending it
// releases the held calls; calls then go through unchanged.
class DiskFaultScope {
public:
    DiskFaultScope(DiskFault fault, std::string const& folder);
    ~DiskFaultScope();
    DiskFaultScope(DiskFaultScope const&) = delete;
    DiskFaultScope& operator=(DiskFaultScope const&) = delete;
    // Calls the fault has hit so far.
    int hits() const;
};

// The descriptors of this process that are open on files under `folder`.
int open_files_under(std::string const& folder);

} // namespace test
} // namespace knbt

#endif
