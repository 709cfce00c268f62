// One torrent added to the engine's session. Its address is the KNBT_DOWNLOADER handle.
//
// Created and registered by BTKernel::AddDownloader, deleted by BTKernel::RemoveDownloader.
// The interface's threads and the alert thread use it; the resume-saved flag and the causes
// of file errors are guarded by the downloader's own lock, everything else is fixed at
// creation or goes through the library's thread-safe handle operations.
#ifndef KNBT_ENGINE_DOWNLOADER_H
#define KNBT_ENGINE_DOWNLOADER_H

#include "engine/PeerInfoList.h"
#include "engine/knbt.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/torrent_status.hpp"

namespace knbt {

class Downloader {
public:
    Downloader(libtorrent::torrent_handle torrent, std::u16string resumePath, std::u16string saveDir);
    virtual ~Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Asks the torrent once in its life to write its resume file; pauses it first when
    // `pauseFirst`, and resumes it afterwards unless `keepPaused` or it was paused already.
    // Nothing without a valid torrent, metadata or resume-file path.
    void SaveResumeOnce(bool keepPaused, bool pauseFirst);

    // A tracker reply (`isReply`), warning or error: may ask for a scrape, and drops the tracker
    // named in `text` while the torrent has more than one. Alert thread, under the kernel lock.
    void OnTrackerAlert(const char* text, bool isReply);

    // Whether a scrape is due now (an hour since the last, or five minutes while the swarm's
    // seed count is unknown).
    bool IsScrapeDue();
    // The rule behind it; tick differences are unsigned 32-bit, so they survive the wrap.
    static bool ScrapeDue(std::uint32_t now, std::uint32_t lastScrape, int numComplete);

    bool HasMetadata();

    // A file of the torrent could not be read or written: from now on the download is in
    // error and its torrent paused. Alert thread, under the kernel lock.
    void OnFileError();
    bool HasFileError() const { return fileError_.load(); }
    // Whether this cause of a file error is new for the download (and remembers it). Any
    // thread.
    bool IsNewFileError(const libtorrent::error_code& error);

    // State code from a fresh status snapshot. A torrent in error whose cause is new is noted
    // in the peer log first (see NoteTorrentError).
    KNBT_DOWNLOADER_STATE GetState();
    // Fills the status record; false when the torrent is no longer valid. Notes a new cause
    // of an error as GetState does.
    bool GetInfo(KNBT_DOWNLOADER_INFO& info);

    const libtorrent::torrent_handle& Handle() const { return torrent_; }
    const std::u16string& ResumePath() const { return resumePath_; }
    const std::u16string& SaveDir() const { return saveDir_; }
    PeerInfoList& Peers() { return peers_; }

    // Milliseconds of a monotonic clock, as 32 bits (wraps like the system tick count).
    static std::uint32_t TickCount();

    // A status snapshot; false when the torrent is no longer in the session.
    bool Snapshot(libtorrent::torrent_status& status, libtorrent::status_flags_t flags) const;

    // Single values of a fresh snapshot; 0 when the torrent is no longer in the session (the
    // total also without metadata).
    std::uint64_t TotalFileSize();
    std::uint64_t DownloadedBytes() const;
    float ProgressPercent() const;
    std::int32_t DownloadSpeed() const;

    // The path of file `index` (UTF-16; below the save folder when `fullPath`), possibly empty.
    // KNBT_ERROR_INVALID_STATE without metadata or torrent, KNBT_E_INVALIDARG for an index
    // outside the torrent, else KNBT_OK.
    KNBT_RESULT GetFilePath(int index, bool fullPath, std::u16string& path);

    // Fills the peer list from the torrent and makes the caller's record of it (freed with
    // KNBT_FreeDownloaderPeerInfoList). KNBT_ERROR_INVALID_STATE when the torrent is gone,
    // KNBT_E_FAIL when the record cannot be made.
    KNBT_RESULT GetPeerInfoList(KNBT_PEER_INFO_LIST*& list);

private:
    // The library puts a torrent in error together with the alert that names the cause, which
    // the alert thread may handle only 100 ms later; a caller that sees the error may release
    // the download at once, and the alert then finds no downloader to log for. So the status
    // that shows the error writes its cause to the peer log, unless that cause is there.
    void NoteTorrentError(const libtorrent::torrent_status& status);

    libtorrent::torrent_handle torrent_;
    std::u16string resumePath_;
    std::u16string saveDir_;
    bool resumeSaved_ = false;
    PeerInfoList peers_;
    std::uint32_t lastScrapeTick_ = 0;
    std::recursive_mutex lock_;
    std::atomic<bool> hasMetadata_{false};
    std::atomic<bool> fileError_{false};
    std::vector<libtorrent::error_code> fileErrors_;
};

} // namespace knbt

#endif
