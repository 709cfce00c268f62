#include "common/PathHelpers.h"

#include "common/TextConvert.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt {

namespace {

std::uint32_t HResultFromError(std::uint32_t error)
{
    return 0x80070000u | (error & 0xFFFFu);
}

// mkdir with the outcome as a Windows error number (0 when made or already there).
std::uint32_t MakeOneDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    const std::uint32_t error = WindowsErrorFromErrno(errno);
    return error == kErrorAlreadyExists ? 0 : error;
}

} // anonymous namespace

std::uint32_t WindowsErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EEXIST: return kErrorAlreadyExists;
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return 5;          // ERROR_ACCESS_DENIED
    case EROFS: return 19;         // ERROR_WRITE_PROTECT
    case ENOSPC: return 112;       // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206; // ERROR_FILENAME_EXCED_RANGE
    case EINVAL: return 87;        // ERROR_INVALID_PARAMETER
    case ENOMEM: return 8;         // ERROR_NOT_ENOUGH_MEMORY
    case EIO: return 1117;         // ERROR_IO_DEVICE
    default: return 31;            // ERROR_GEN_FAILURE
    }
}

std::string GetModuleDirectory()
{
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    // '\' is an ordinary character in Linux file names, not a separator: nothing to replace.
    const std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::uint32_t create_directory_recursive(const char16_t* path)
{
    if (path == nullptr || path[0] == u'\\') return kE_INVALIDARG;
    const std::string p = WideToUtf8(path);
    if (p.empty()) return HResultFromError(kErrorPathNotFound);

    const std::uint32_t first = MakeOneDirectory(p);
    if (first == 0) return kS_OK;
    if (first != kErrorPathNotFound) return HResultFromError(first);

    // Create the parents from the top down. The leading '/' is the root, as the drive prefix
    // is elsewhere: the first folder made is the first one below it.
    for (std::size_t sep = p.find('/', 1); sep != std::string::npos; sep = p.find('/', sep + 1)) {
        if (p[sep - 1] == '/') continue; // "a//b": nothing between the two
        const std::uint32_t error = MakeOneDirectory(p.substr(0, sep));
        if (error != 0) return HResultFromError(error);
    }
    const std::uint32_t error = MakeOneDirectory(p);
    return error == 0 ? kS_OK : HResultFromError(error);
}

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace knbt
