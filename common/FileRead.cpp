/*
 * Reads a whole regular file into a vector only when fstat shows it within the bound, then calls
 * read until the size fstat gave is filled; any failure leaves the vector empty.
 */
#include "common/FileRead.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt {

FileReadResult ReadBoundedFile(const std::string& path, std::int64_t maxSize, std::vector<char>& bytes)
{
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file counts as Absent; any other open error, such as no access, is Failed.
    if (fd < 0) return errno == ENOENT ? FileReadResult::Absent : FileReadResult::Failed;
    struct stat st {};
    FileReadResult result = FileReadResult::Read;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result = FileReadResult::Failed;
    else if (st.st_size > maxSize)
        result = FileReadResult::TooLarge;
    if (result == FileReadResult::Read) {
        // The size is fixed from fstat: bytes added after it are not read.
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
            // A read cut short by a signal is retried.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                result = FileReadResult::Failed; // shrank under us, or an I/O error
                break;
            }
            done += static_cast<std::size_t>(r);
        }
    }
    ::close(fd);
    if (result != FileReadResult::Read) bytes.clear();
    return result;
}

} // namespace knbt
