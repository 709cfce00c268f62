// The library is built with 64-bit file offsets, which renames pread and pwrite to pread64 and
// pwrite64 in the C library's headers; this file defines both names of each, so it must see
// the plain declarations.
#undef _FILE_OFFSET_BITS

#include "disk_faults.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace knbt {
namespace test {

namespace {

struct FaultState {
    std::mutex mutex;
    std::condition_variable released;
    bool on = false;
    DiskFault fault = DiskFault::zero_writes;
    std::string folder;
    int hits = 0;
};

FaultState& state()
{
    // never destroyed: threads of the library may still read or write while the program ends
    static FaultState* const s = new FaultState;
    return *s;
}

std::string canonical_folder(std::string const& folder)
{
    std::error_code ec;
    std::string const c = std::filesystem::weakly_canonical(folder, ec).string();
    return (ec ? folder : c) + "/";
}

bool under(int fd, std::string const& folder)
{
    std::error_code ec;
    std::string const target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    return !ec && target.compare(0, folder.size(), folder) == 0;
}

// 0 or more: the call's result under the fault; -1: the call goes through.
long apply(int fd, bool write)
{
    FaultState& s = state();
    std::unique_lock<std::mutex> l(s.mutex);
    if (!s.on) return -1;
    bool const hit = write ? s.fault != DiskFault::hold_reads : s.fault == DiskFault::hold_reads;
    if (!hit || !under(fd, s.folder)) return -1;
    ++s.hits;
    if (s.fault == DiskFault::zero_writes) return 0;
    s.released.wait(l, [&] { return !s.on; });
    return -1;
}

ssize_t do_pread(int fd, void* buf, size_t n, long long off)
{
    long const r = apply(fd, false);
    if (r >= 0) return r;
    return ssize_t(::syscall(SYS_pread64, fd, buf, n, off));
}

ssize_t do_pwrite(int fd, void const* buf, size_t n, long long off)
{
    long const r = apply(fd, true);
    if (r >= 0) return r;
    return ssize_t(::syscall(SYS_pwrite64, fd, buf, n, off));
}

} // anonymous namespace

DiskFaultScope::DiskFaultScope(DiskFault fault, std::string const& folder)
{
    FaultState& s = state();
    std::lock_guard<std::mutex> l(s.mutex);
    s.on = true;
    s.fault = fault;
    s.folder = canonical_folder(folder);
    s.hits = 0;
}

DiskFaultScope::~DiskFaultScope()
{
    FaultState& s = state();
    {
        std::lock_guard<std::mutex> l(s.mutex);
        s.on = false;
    }
    s.released.notify_all();
}

int DiskFaultScope::hits() const
{
    FaultState& s = state();
    std::lock_guard<std::mutex> l(s.mutex);
    return s.hits;
}

int open_files_under(std::string const& folder)
{
    std::string const f = canonical_folder(folder);
    int n = 0;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int const fd = std::stoi(e.path().filename().string());
        if (under(fd, f)) ++n;
    }
    return n;
}

} // namespace test
} // namespace knbt

extern "C" {
ssize_t pread(int fd, void* buf, size_t n, off_t off)
{
    return knbt::test::do_pread(fd, buf, n, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t off)
{
    return knbt::test::do_pread(fd, buf, n, off);
}
ssize_t pwrite(int fd, void const* buf, size_t n, off_t off)
{
    return knbt::test::do_pwrite(fd, buf, n, off);
}
ssize_t pwrite64(int fd, void const* buf, size_t n, off64_t off)
{
    return knbt::test::do_pwrite(fd, buf, n, off);
}
}
