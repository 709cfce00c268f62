// Faults of the disk back end's system calls, for the tests of the engine's disk back end.
// This test program's own pread, pwrite and stat calls (stat, fstat, statx) take the place of
// the C library's (the linker prefers the program's definitions), so the back end's reads and
// writes of the files under one folder can be held until released, or writes can take nothing,
// as FUSE and network file systems may, and the files' inode numbers can change as exFAT's do.
#ifndef KNBT_TESTS_BTCORE_DISK_FAULTS_HPP
#define KNBT_TESTS_BTCORE_DISK_FAULTS_HPP

#include <string>

namespace knbt {
namespace test {

enum class DiskFault {
    zero_writes, // pwrite returns 0
    hold_writes, // pwrite waits until the fault ends
    hold_reads,  // pread waits until the fault ends
    // Inode numbers as exFAT, FAT and CIFS with noserverino give them, once the kernel drops
    // a closed file's inode from its cache (at once, here): a file keeps its number while a
    // descriptor holds it open, and gets a new one when it is opened or looked up at its path
    // after it was closed.
    unstable_inodes,
};

// While it lives, `fault` hits every call of its kind on a file under `folder`. Ending it
// releases the held calls; calls then go through unchanged.
class DiskFaultScope {
public:
    DiskFaultScope(DiskFault fault, std::string const& folder);
    ~DiskFaultScope();
    DiskFaultScope(DiskFaultScope const&) = delete;
    DiskFaultScope& operator=(DiskFaultScope const&) = delete;
    // Calls the fault has hit so far (for unstable_inodes: new numbers given to a file that
    // had one).
    int hits() const;
};

// The descriptors of this process that are open on files under `folder`.
int open_files_under(std::string const& folder);

} // namespace test
} // namespace knbt

#endif
