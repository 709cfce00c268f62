/*
 * Reads a torrent file into a libtorrent torrent_info held with a cached UTF-16 name and an atomic
 * reference count. LoadFromFile checks and reads the whole file, then LoadFromBuffer parses it;
 * once loaded, both refuse further loads.
 */
#include "engine/Torrent.h"

#include "common/TextConvert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace knbt {

int Torrent::LoadFromFile(const char16_t* path, std::uint32_t flags)
{
    if (info_ || path == nullptr) return 0;
    const std::string p = WideToUtf8(path);
    if (p.empty()) return 0;

    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    // Only regular, non-empty files up to the limit are read; the bound also keeps the later cast
    // of the size to int32 in range.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxTorrentFileSize) {
        ::close(fd);
        return 0;
    }
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t r = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    // A short read, such as a file that shrank after fstat, fails the load instead of parsing part
    // of it.
    if (done != buffer.size()) return 0;
    return LoadFromBuffer(buffer.data(), static_cast<std::int32_t>(buffer.size()), flags);
}

int Torrent::LoadFromBuffer(const char* data, std::int32_t size, std::uint32_t /*flags*/)
{
    if (info_ || data == nullptr || size <= 0) return 0;
    try {
        info_ =
            std::make_shared<libtorrent::torrent_info>(libtorrent::span<const char>(data, size), libtorrent::from_span);
    } catch (...) {
        // Not a torrent file: the object stays empty.
        info_.reset();
        return 0;
    }
    return 1;
}

void Torrent::Release()
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const char16_t* Torrent::GetName()
{
    if (name_.empty() && info_) name_ = Utf8ToWide(info_->name());
    return name_.c_str();
}

} // namespace knbt
