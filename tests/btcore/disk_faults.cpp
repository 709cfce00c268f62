// The library is built with 64-bit file offsets, which renames pread, pwrite, stat and fstat to
// their "64" names in the C library's headers; this file defines both names of each, so it must
// see the plain declarations.
#undef _FILE_OFFSET_BITS

#include "disk_faults.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace knbt {
namespace test {

namespace {

struct FaultState {
    std::mutex mutex;
    std::condition_variable released;
    bool on = false;
    DiskFault fault = DiskFault::zero_writes;
    std::string folder;
    std::string given_folder; // as the test named it, for paths built from that name
    int hits = 0;
    // unstable_inodes: the number each file (by its real device and inode) shows now
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> numbers;
    std::uint64_t next_number = std::uint64_t(1) << 40;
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
    bool const hit = write ? s.fault == DiskFault::zero_writes || s.fault == DiskFault::hold_writes
                           : s.fault == DiskFault::hold_reads;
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

// unstable_inodes. Whether a descriptor has been numbered is kept in its open file's flags as
// O_NONBLOCK, which means nothing for a regular file and which a new open does not have.
bool numbered(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The target of a descriptor, without a stat call (this file's own stat would come back here).
std::string fd_target(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t const n = ::readlink(link, target, sizeof(target));
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

bool path_under(char const* path, FaultState const& s)
{
    return path != nullptr && (std::strncmp(path, s.folder.c_str(), s.folder.size()) == 0 ||
                               std::strncmp(path, s.given_folder.c_str(), s.given_folder.size()) == 0);
}

// Whether a descriptor other than `except` holds the file open and has been numbered.
bool numbered_open(FaultState const& s, std::uint64_t dev, std::uint64_t ino, int except)
{
    DIR* const d = ::opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent const* e = ::readdir(d)) {
        int const fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == except || !path_under(fd_target(fd).c_str(), s)) continue;
        struct stat st {};
        if (::syscall(SYS_fstat, fd, &st) != 0 || std::uint64_t(st.st_dev) != dev || std::uint64_t(st.st_ino) != ino)
            continue;
        if (numbered(fd)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The number the file shows: the same while a numbered descriptor holds it open, a new one
// once it was closed (looked up at its path, or opened again).
std::uint64_t number(FaultState& s, std::uint64_t dev, std::uint64_t ino, bool open_now)
{
    auto const it = s.numbers.find({dev, ino});
    if (it != s.numbers.end() && open_now) return it->second;
    if (it != s.numbers.end()) ++s.hits;
    return s.numbers[{dev, ino}] = s.next_number++;
}

// The inode number a stat call of descriptor `fd` (or of `path`, with fd -1) shows, given the
// real device and inode.
std::uint64_t shown_inode(int fd, char const* path, std::uint64_t dev, std::uint64_t ino)
{
    FaultState& s = state();
    std::lock_guard<std::mutex> l(s.mutex);
    if (!s.on || s.fault != DiskFault::unstable_inodes) return ino;
    if (!path_under(fd >= 0 ? fd_target(fd).c_str() : path, s)) return ino;
    bool open_now = numbered_open(s, dev, ino, fd);
    if (fd >= 0) {
        // this descriptor keeps the file open from now on; it was open before only if it was
        // numbered already
        open_now = open_now || numbered(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return number(s, dev, ino, open_now);
}

int do_fstat(int fd, struct stat* st)
{
    long const r = ::syscall(SYS_fstat, fd, st);
    if (r == 0) st->st_ino = ino_t(shown_inode(fd, nullptr, std::uint64_t(st->st_dev), std::uint64_t(st->st_ino)));
    return int(r);
}

int do_stat(char const* path, struct stat* st)
{
    long const r = ::syscall(SYS_newfstatat, AT_FDCWD, path, st, 0);
    if (r == 0) st->st_ino = ino_t(shown_inode(-1, path, std::uint64_t(st->st_dev), std::uint64_t(st->st_ino)));
    return int(r);
}

int do_statx(int dirfd, char const* path, int flags, unsigned int mask, struct statx* stx)
{
    long const r = ::syscall(SYS_statx, dirfd, path, flags, mask, stx);
    if (r != 0) return int(r);
    bool const of_fd = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';
    std::uint64_t const dev = makedev(stx->stx_dev_major, stx->stx_dev_minor); // as stat's st_dev
    stx->stx_ino = shown_inode(of_fd ? dirfd : -1, of_fd ? nullptr : path, dev, stx->stx_ino);
    return 0;
}

} // anonymous namespace

DiskFaultScope::DiskFaultScope(DiskFault fault, std::string const& folder)
{
    // before the lock: finding the canonical name makes stat calls, which look at the fault
    std::string const canonical = canonical_folder(folder);
    FaultState& s = state();
    std::lock_guard<std::mutex> l(s.mutex);
    s.on = true;
    s.fault = fault;
    s.folder = canonical;
    s.given_folder = folder + "/";
    s.hits = 0;
    s.numbers.clear();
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
int fstat(int fd, struct stat* st) noexcept
{
    return knbt::test::do_fstat(fd, st);
}
int fstat64(int fd, struct stat64* st) noexcept
{
    static_assert(sizeof(struct stat) == sizeof(struct stat64), "one layout on x86-64");
    return knbt::test::do_fstat(fd, reinterpret_cast<struct stat*>(st));
}
int stat(char const* path, struct stat* st) noexcept
{
    return knbt::test::do_stat(path, st);
}
int stat64(char const* path, struct stat64* st) noexcept
{
    return knbt::test::do_stat(path, reinterpret_cast<struct stat*>(st));
}
int statx(int dirfd, char const* path, int flags, unsigned int mask, struct statx* stx) noexcept
{
    return knbt::test::do_statx(dirfd, path, flags, mask, stx);
}
}
