// The engine's one process-wide object: the BitTorrent session, the registry of downloaders
// behind the KNBT_DOWNLOADER handles, the kernel lock and the alert thread.
//
// Created by the first interface call that needs it and never destroyed. GetInstance takes no
// lock: the process's first call must return before another thread makes its first one.
// The kernel lock is re-entrant; it guards the registry and the handling of each alert, and
// comes before a downloader's own lock where both are taken.
#ifndef KNBT_ENGINE_BTKERNEL_H
#define KNBT_ENGINE_BTKERNEL_H

#include "common/FileRead.h"
#include "engine/Downloader.h"
#include "engine/knbt.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"

namespace knbt {

class Torrent;

class BTKernel {
public:
    virtual ~BTKernel();
    BTKernel(const BTKernel&) = delete;
    BTKernel& operator=(const BTKernel&) = delete;

    // The kernel; constructed on the first call with `create`. Null when construction failed
    // (the next call tries again).
    static BTKernel* GetInstance(bool create);

    // The registered downloader of `handle`, or null. Takes the kernel lock for the lookup.
    Downloader* FindDownloader(KNBT_DOWNLOADER handle);
    // The first registered downloader of `torrent`; the caller holds the kernel lock.
    Downloader* FindDownloaderByHandle(const libtorrent::torrent_handle& torrent);

    // Listens on the first port of [first, last], trying the next ones when it is taken; also
    // switches NAT-PMP on. True when the session listens.
    bool ListenOn(int first, int last);
    bool IsListening();

    // Each changes only its own setting. 0 or negative rate limits lift the limit.
    void SetUploadRateLimit(int bytesPerSecond);
    void SetDownloadRateLimit(int bytesPerSecond);
    void SetUnchokeSlotsLimit(int count);
    void SetConnectionsLimit(int count);
    // The fixed tuning values, applied together.
    void ApplyTuning();
    // UPnP and NAT-PMP, local service discovery.
    void StartPortMapping();
    void StartLocalDiscovery();

    // Starts the DHT from "KNBT.dht" beside the program and adds the bootstrap list, once.
    void StartDHT();
    bool DhtStarted() const { return dhtStarted_.load(); }

    void SetProtocolString(const char* text);
    // Registers an introduction server; a null or non-numeric address or a bad port is ignored.
    void AddHoleServer(const char* address, int port);

    // Adds a torrent; see docs/engine.md. Null when the session refuses it.
    Downloader* AddDownloader(Torrent* torrent, const char16_t* saveDir, const char16_t* resumeFile,
                              const char16_t* rootFolderName, int storageMode, bool paused, bool seedMode,
                              bool customProtocol, bool compression);
    // Unregisters the downloader and removes its torrent: with its data and resume file when
    // `deleteFiles` (waiting, at most 5 s, until the library has deleted the files), else after
    // asking for its resume file and waiting, at most 5 s, until it is on disk. Unknown handles
    // are ignored.
    void RemoveDownloader(KNBT_DOWNLOADER handle, bool deleteFiles);

    libtorrent::session& Session() { return *session_; }
    std::recursive_mutex& Lock() { return lock_; }

    // Largest resume file that is read; larger ones are ignored.
    static constexpr std::int64_t kMaxResumeFileSize = kMaxBencodedFileSize;
    // The whole resume file; false when it cannot be opened, read completely, or is too large.
    static bool ReadResumeFile(const std::string& path, std::vector<char>& bytes);

    // The save folder as the engine keeps it: trailing '/' and then '\' removed, one '/' added.
    static std::u16string NormaliseSaveDir(const std::u16string& dir);

private:
    BTKernel();
    void AlertThreadProc();
    void HandleAlert(libtorrent::alert* alert);
    void HandleFileError(const libtorrent::file_error_alert& alert);
    // A deletion of files asked for by RemoveDownloader has ended (done or failed).
    void EndDeletion(const libtorrent::info_hash_t& hashes);
    void ApplySettings(const libtorrent::settings_pack& pack);

    std::unique_ptr<libtorrent::session> session_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<bool> dhtStarted_{false};
    std::map<std::uintptr_t, Downloader*> registry_;
    std::recursive_mutex lock_;
    // The wake event: nothing signals it while the process runs, so the alert thread waits
    // its full 100 ms between passes.
    std::mutex wakeLock_;
    std::condition_variable wake_;
    // Torrents removed with their files whose deletion has not ended yet.
    std::mutex deleteLock_;
    std::condition_variable deleted_;
    std::vector<libtorrent::info_hash_t> pendingDeletions_;
};

} // namespace knbt

#endif
