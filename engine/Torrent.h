// One parsed torrent file, held between reading it and adding it to the session.
// Used by one thread at a time; only the reference count is atomic.
#ifndef KNBT_ENGINE_TORRENT_H
#define KNBT_ENGINE_TORRENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "libtorrent/torrent_info.hpp"

namespace knbt {

// Largest torrent file that LoadFromFile reads (50 MiB; exactly this size is accepted).
constexpr std::int64_t kMaxTorrentFileSize = 52428800;

class Torrent {
public:
    Torrent() = default;
    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    // 1 when the file at `path` (UTF-16) was read and parsed, else 0. `flags` is reserved.
    virtual int LoadFromFile(const char16_t* path, std::uint32_t flags);
    // 1 when `size` bytes at `data` parse as a torrent file, else 0. The caller keeps the bytes.
    virtual int LoadFromBuffer(const char* data, std::int32_t size, std::uint32_t flags);
    // Drops the creator's reference; the last one destroys the object.
    virtual void Release();

    // The torrent's name; owned by this object. Only for a loaded Torrent.
    const char16_t* GetName();

    // The parsed file, shared with the session once added; empty until a load succeeds.
    const std::shared_ptr<libtorrent::torrent_info>& Info() const { return info_; }

protected:
    virtual ~Torrent() = default;

private:
    std::shared_ptr<libtorrent::torrent_info> info_;
    std::u16string name_;
    std::atomic<std::int32_t> refs_{1};
};

} // namespace knbt

#endif
