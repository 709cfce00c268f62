#include "platform/PrivateFolder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morv::platform {

namespace {

// Links followed on one path at the most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    void Reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The owner that a user namespace shows for every uid it does not map (the host's root among
// them); none outside a user namespace.
uid_t UnmappedOwner()
{
    static const uid_t owner = [] {
        constexpr auto kNone = static_cast<uid_t>(-1);
        std::ifstream map("/proc/self/uid_map");
        unsigned long inside = 0;
        unsigned long outside = 0;
        unsigned long count = 0;
        // The initial namespace maps every uid to itself.
        if (!(map >> inside >> outside >> count) || (inside == 0 && outside == 0 && count == 4294967295ul))
            return kNone;
        unsigned long overflow = 65534;
        std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
        return static_cast<uid_t>(overflow);
    }();
    return owner;
}

// Owners that can change a folder or a link on the way anyway.
bool TrustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0 || uid == UnmappedOwner();
}

// The user's primary group, named as the user and listing no one else: a user private group.
bool UserPrivateGroup(gid_t gid)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* user = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr ||
        user->pw_gid != gid)
        return false;
    const std::string name = user->pw_name;
    std::vector<char> groupBuffer(16384);
    group groupEntry {};
    group* found = nullptr;
    int result;
    while ((result = ::getgrgid_r(gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &found)) == ERANGE)
        groupBuffer.resize(groupBuffer.size() * 2);
    if (result != 0 || found == nullptr || name != found->gr_name) return false;
    for (char** member = found->gr_mem; *member != nullptr; ++member)
        if (name != *member) return false;
    return true;
}

bool OthersCanWrite(const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return (st.st_mode & S_IWGRP) != 0 && !UserPrivateGroup(st.st_gid);
}

// The names of a path, without empty ones and ".".
std::deque<std::string> Names(const std::string& path)
{
    std::deque<std::string> names;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j > i && path.compare(i, j - i, ".") != 0) names.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return names;
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool ReadLink(int folder, const std::string& name, std::string* target)
{
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        if (n >= 0) errno = ENAMETOOLONG;
        return false;
    }
    target->assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

} // namespace

bool PreparePrivateFolder(const std::string& path, std::string* error, FolderKind kind)
{
    const auto fail = [&](const std::string& why) {
        *error = path + " " + why;
        return false;
    };
    const auto failErrno = [&](const std::string& what) { return fail(what + std::strerror(errno)); };
    if (path.empty() || path[0] != '/') return fail("is not an absolute path");

    // Walked one name at a time from the root, each folder held open (O_PATH) and checked
    // through its descriptor, and each link read and walked in its place: the folders that are
    // checked are the ones that are used, and a name is never followed before it is checked.
    std::deque<std::string> names = Names(path);
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (folder.Get() < 0 || ::fstat(folder.Get(), &st) != 0) return failErrno("cannot be read: ");
    std::string reached; // the path walked so far, links replaced by what they name
    int links = 0;
    // Whoever can write to the folder that holds a name can put anything in its place; in a
    // sticky folder (/tmp) only the name's owner can.
    const auto replaceable = [&](uid_t owner) {
        return OthersCanWrite(st) && !((st.st_mode & S_ISVTX) != 0 && TrustedOwner(owner));
    };
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const bool last = names.empty();
        const std::string at = name == ".." ? ParentOf(reached) : reached + "/" + name;
        struct stat entry {};
        if (name != ".." && ::fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return failErrno("is reached through " + at + ", which cannot be read: ");
            if (::mkdirat(folder.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return failErrno("cannot be created: ");
            if (::fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return failErrno("cannot be read: ");
        }
        if (name != ".." && S_ISLNK(entry.st_mode)) {
            if (last && kind == FolderKind::OwnInSharedFolder) return fail("is not a folder (or is a link)");
            if (!TrustedOwner(entry.st_uid)) return fail("is reached through " + at + ", a link of another user");
            if (replaceable(entry.st_uid))
                return fail("is reached through " + at + ", which other users can replace");
            std::string target;
            if (++links > kMaxLinks) return fail("is reached through too many links");
            if (!ReadLink(folder.Get(), name, &target)) return failErrno("is reached through " + at + ": ");
            if (target[0] == '/') {
                folder = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.Get() < 0 || ::fstat(folder.Get(), &st) != 0) return failErrno("cannot be read: ");
                reached.clear();
            }
            const std::deque<std::string> more = Names(target);
            names.insert(names.begin(), more.begin(), more.end());
            continue;
        }
        if (name != ".." && !S_ISDIR(entry.st_mode))
            return fail(last ? "is not a folder (or is a link)" : "is reached through " + at + ", which is not a folder");
        Descriptor next(::openat(folder.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat nextSt {};
        if (next.Get() < 0) return failErrno(last ? "cannot be opened: " : "is reached through " + at + ": ");
        if (::fstat(next.Get(), &nextSt) != 0) return failErrno("cannot be read: ");
        if (name == "..") {
            // Up: the folder left behind can be moved by whoever can write to this one.
            st = nextSt;
            if (!TrustedOwner(nextSt.st_uid)) return fail("is reached through " + at + ", a folder of another user");
            if (OthersCanWrite(nextSt) && (nextSt.st_mode & S_ISVTX) == 0)
                return fail("is reached through " + at + ", which other users can change");
        } else {
            if (last ? nextSt.st_uid != ::geteuid() : !TrustedOwner(nextSt.st_uid))
                return fail(last ? "belongs to another user" : "is reached through " + at + ", a folder of another user");
            if (replaceable(nextSt.st_uid))
                return fail("is reached through " + at + ", which other users can replace");
            st = nextSt;
        }
        folder = std::move(next);
        reached = at;
    }

    // The folder itself, opened for reading as its mode change through the descriptor needs.
    const Descriptor own(::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.Get() < 0) return failErrno("cannot be opened: ");
    if (::fstat(own.Get(), &st) != 0) return failErrno("cannot be read: ");
    if (st.st_uid != ::geteuid()) return fail("belongs to another user");
    if (kind == FolderKind::Given) {
        if (OthersCanWrite(st)) return fail("can be written by other users");
        return true;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(own.Get(), 0700) != 0)
        return failErrno("cannot be made private: ");
    return true;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* user = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user != nullptr &&
        user->pw_dir != nullptr && user->pw_dir[0] == '/')
        return user->pw_dir;
    return {};
}

} // namespace morv::platform
