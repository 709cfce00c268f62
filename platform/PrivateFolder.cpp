#include "platform/PrivateFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::platform {

namespace {

// mkdir -p with 0700 for every level that it makes.
bool MakeFolders(const std::string& path)
{
    if (path.empty()) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true; // what it is, is checked by the caller
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool PreparePrivateFolder(const std::string& path, std::string* error)
{
    const auto fail = [&](const std::string& why) {
        *error = path + " " + why;
        return false;
    };
    if (!MakeFolders(path)) return fail(std::string("cannot be created: ") + std::strerror(errno));
    // Checked and closed through one descriptor that did not follow a link, so that the folder
    // that is checked is the one that is changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return fail(e == ELOOP || e == ENOTDIR ? std::string("is not a folder (or is a link)")
                                               : std::string("cannot be opened: ") + std::strerror(e));
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0)
        fail(std::string("cannot be read: ") + std::strerror(errno));
    else if (st.st_uid != ::geteuid())
        fail("belongs to another user");
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        fail(std::string("cannot be made private: ") + std::strerror(errno));
    else
        ok = true;
    ::close(fd);
    return ok;
}

} // namespace morv::platform
