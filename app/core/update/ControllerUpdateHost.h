// The update threads on the download controller: what the program's start-up wires together.
#ifndef KNBT_APP_CORE_UPDATE_CONTROLLERUPDATEHOST_H
#define KNBT_APP_CORE_UPDATE_CONTROLLERUPDATEHOST_H

#include "app/core/DownloadController.h"
#include "app/core/update/SelfUpdate.h"

#include <functional>
#include <mutex>

namespace morv::downloader {

// UpdateHost on a DownloadController: the status line from the update thread, the hand-over
// queued to the controller's (UI) thread, and the instance lock through the given functions.
// The update thread ends with the process, not with the window: the program keeps this object
// (and what the lock functions use) for the life of the process and detaches it from the
// controller before the controller goes.
class ControllerUpdateHost : public UpdateHost {
public:
    using AcquireLock = std::function<bool(int timeoutMs)>;
    using ReleaseLock = std::function<void()>;
    ControllerUpdateHost(DownloadController& controller, AcquireLock acquire, ReleaseLock release);

    void SetStatusText(const QString& text) override;
    void ShowSizeEstimateAndStart() override;
    bool AcquireInstanceLock(int timeoutMs) override;
    void ReleaseInstanceLock() override;

    // From now on the status and the hand-over go nowhere. UI thread.
    void Detach();

private:
    std::mutex mutex_;
    DownloadController* controller_;
    AcquireLock acquire_;
    ReleaseLock release_;
};

// Starts the background work of the start case on a thread of its own, which ends with the
// work (or with the process): the version check on a normal start, the update in the copy.
// After a failed update there is none: the controller's BeginStartCase runs the hand-over on
// the UI thread at once. `host` must outlive the thread (it lives as long as the main window).
void StartUpdateThread(UpdateHost& host, const UpdateSettings& settings, const StartCase& start);

} // namespace morv::downloader

#endif
