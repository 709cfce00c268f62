/*
 * One mutex guards the run number, the pending signal, the stop flag and the current downloader;
 * waiters sleep on one condition variable, and each change that can end a wait is followed by
 * notify_all.
 */
#include "app/core/TorrentHandoff.h"

namespace morv::downloader {

std::uint64_t TorrentHandoff::NewRun()
{
    std::uint64_t run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raising the number ends every wait of an older run, whose predicate then sees run !=
        // run_.
        run = ++run_;
        signalled_ = false;
        stop_ = false;
    }
    wake_.notify_all(); // a thread of an older run ends
    return run;
}

void TorrentHandoff::Signal(bool stop)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = stop;
        signalled_ = true;
    }
    wake_.notify_all();
}

bool TorrentHandoff::StopRequested(std::uint64_t run) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || run != run_;
}

bool TorrentHandoff::WaitNext(std::uint64_t run)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return signalled_ || run != run_; });
    if (run != run_) return false;
    // Consuming the signal makes the event auto-reset: one Signal releases one wait.
    signalled_ = false;
    return !stop_;
}

bool TorrentHandoff::WaitNextFor(std::uint64_t run, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns false only when the time ran out and neither condition
    // held.
    if (!wake_.wait_for(lock, timeout, [&] { return signalled_ || run != run_; })) return false;
    if (run != run_) return false;
    signalled_ = false;
    return !stop_;
}

bool TorrentHandoff::CreateUnlessStopped(std::uint64_t run, const std::function<KNBT_DOWNLOADER()>& create,
                                         const QString& resumeFile, KNBT_DOWNLOADER* created)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || run != run_) return false;
    // create runs under the lock, so it must not call back into this object: the mutex is not
    // recursive.
    current_.handle = create();
    current_.resumeFile = resumeFile;
    *created = current_.handle;
    return true;
}

KNBT_DOWNLOADER TorrentHandoff::Current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.handle;
}

CurrentDownloader TorrentHandoff::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    CurrentDownloader taken = current_;
    current_ = {};
    return taken;
}

CurrentDownloader TorrentHandoff::StopAndTake()
{
    CurrentDownloader taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Setting signalled_ as well wakes a waiter, which then returns false because stop_ is
        // set.
        signalled_ = true;
        taken = current_;
        current_ = {};
    }
    wake_.notify_all();
    return taken;
}

} // namespace morv::downloader
