/*
 * Writes a file by filling a temporary sibling, syncing it and renaming it over the target. Moves
 * a finished file with the same ordering, and falls back to a copy through the same replace path
 * when the rename crosses file systems. Errors come back as errno values, and every failure maps
 * to a non-zero code.
 */
#include "common/AtomicFile.h"

#include "common/PathHelpers.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt {

namespace {

// errno of the failure just seen; never 0, so a failure is never read as success.
int LastErrno()
{
    return errno != 0 ? errno : EIO;
}

// The folder's entry of a rename reaches the disk only when the folder is synced.
void SyncFolderOf(const std::string& path)
{
    std::string folder = DirectoryOf(path);
    if (folder.empty()) folder = ".";
    // A folder that cannot be opened is skipped. The rename has already happened, so the caller
    // still sees success.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

} // anonymous namespace

bool WriteAllTo(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write of zero bytes would loop forever, so it is treated as a failure, with errno set
        // for LastErrno.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int AtomicReplaceFile(const std::string& path, const std::function<bool(int fd)>& write,
                      const AtomicReplaceOptions& options)
{
    if (path.empty()) return ENOENT;
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the six X's in place and creates the file with mode 0600, so fchmod is
    // needed only for another mode.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) return LastErrno();
    int error = 0;
    // errno is cleared so that a writer that fails without setting it is reported as EIO rather
    // than with a stale code.
    errno = 0;
    if (!write(fd)) error = LastErrno();
    if (error == 0 && options.mode != 0600 && ::fchmod(fd, options.mode) != 0) error = LastErrno();
    if (error == 0 && ::fsync(fd) != 0) error = LastErrno();
    // The descriptor is always closed, but a close error counts only when nothing failed earlier.
    if (::close(fd) != 0 && error == 0) error = LastErrno();
    if (error == 0 && options.beforeRename) options.beforeRename();
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = LastErrno();
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolderOf(path);
    return 0;
}

int AtomicWriteFile(const std::string& path, std::string_view bytes, const AtomicReplaceOptions& options)
{
    return AtomicReplaceFile(
        path, [bytes](int fd) { return WriteAllTo(fd, bytes.data(), bytes.size()); }, options);
}

int AtomicMoveFile(const std::string& from, const std::string& to, mode_t mode)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return LastErrno();
    // The content reaches the disk before the name does.
    int error = 0;
    // The mode and the fsync are applied to the source, so the renamed file already has both.
    if (::fchmod(in, mode) != 0 || ::fsync(in) != 0) error = LastErrno();
    if (error == 0 && ::rename(from.c_str(), to.c_str()) == 0) {
        ::close(in);
        SyncFolderOf(to);
        return 0;
    }
    if (error == 0) error = LastErrno();
    // Only a cross-device rename (EXDEV) falls back to copying; any other failure leaves both
    // files as they were.
    if (error != EXDEV) {
        ::close(in);
        return error;
    }
    AtomicReplaceOptions options;
    options.mode = mode;
    error = AtomicReplaceFile(
        to,
        [in](int out) {
            // The copy reads 64 KiB at a time. The source descriptor was just opened, so reading
            // starts at offset 0.
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) return true;
                if (!WriteAllTo(out, buffer, static_cast<std::size_t>(n))) return false;
            }
        },
        options);
    ::close(in);
    // The source is removed only after the copy has replaced the target; a failed unlink still
    // leaves the result as success.
    if (error == 0) ::unlink(from.c_str());
    return error;
}

} // namespace knbt
