/*
 * Reads the firmware segment from the device at path_ with pread, using the segment's physical
 * address as the file offset. The read loops until all 64 KiB has arrived, or it fails.
 */
#include "fingerprint/DevMemFirmware.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace knbt::fingerprint {

bool DevMemFirmware::ReadSegment(std::vector<std::uint8_t>& block)
{
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    block.assign(kFirmwareSegmentSize, 0);
    std::size_t got = 0;
    while (got < block.size()) {
        const ssize_t n =
            pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(kFirmwareSegmentAddress + got));
        // An interrupted read is retried; end of file or any other error stops the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // A short read is cleared, so callers never see a partial segment.
    if (got < block.size()) {
        block.clear();
        return false;
    }
    return true;
}

} // namespace knbt::fingerprint
