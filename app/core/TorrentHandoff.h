// What the UI thread and the torrent thread share: the current downloader (with its resume
// file), the stop flag and the hand-over event (auto-reset). Each press of Start begins a new
// run; a torrent thread of an earlier run can neither consume the new run's signal nor create a
// downloader for it. The downloader is created and published under one lock together with the
// stop test, so quitting can never miss a downloader that the torrent thread is creating.
// Thread-safe.
#ifndef KNBT_APP_CORE_TORRENTHANDOFF_H
#define KNBT_APP_CORE_TORRENTHANDOFF_H

#include "engine/knbt.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace morv::downloader {

struct CurrentDownloader {
    KNBT_DOWNLOADER handle = nullptr;
    QString resumeFile;
};

class TorrentHandoff {
public:
    // UI thread: begins a run (stop cleared, no signal pending) and returns its number.
    std::uint64_t NewRun();

    // UI thread: sets the stop flag, then signals the event (the flag first, as the torrent
    // thread reads it after its wait).
    void Signal(bool stop);
    bool StopRequested(std::uint64_t run) const;

    // Torrent thread: waits for the signal of its run. False when the run is to stop (the stop
    // flag, or a newer run has begun).
    bool WaitNext(std::uint64_t run);
    // The same with a bound; false also when it ran out.
    bool WaitNextFor(std::uint64_t run, std::chrono::milliseconds timeout);

    // Torrent thread: unless the run is to stop, runs `create` and makes its handle the
    // current downloader (a null one too), all under the lock. False when stopped.
    bool CreateUnlessStopped(std::uint64_t run, const std::function<KNBT_DOWNLOADER()>& create,
                             const QString& resumeFile, KNBT_DOWNLOADER* created);

    KNBT_DOWNLOADER Current() const;
    // Clears the current downloader and returns it.
    CurrentDownloader Take();
    // Sets the stop flag, wakes a waiting torrent thread and takes the current downloader, in
    // one step: no downloader can be created after it.
    CurrentDownloader StopAndTake();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t run_ = 0;
    bool signalled_ = false;
    bool stop_ = false;
    CurrentDownloader current_;
};

} // namespace morv::downloader

#endif
