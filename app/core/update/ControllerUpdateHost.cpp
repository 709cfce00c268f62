/*
 * Forwards the update thread's calls to the controller while it is attached, and to the two lock
 * functions. Each read of controller_ is under the mutex, so once Detach returns no call reaches
 * the controller.
 */
#include "app/core/update/ControllerUpdateHost.h"

#include <QMetaObject>

#include <thread>

namespace morv::downloader {

ControllerUpdateHost::ControllerUpdateHost(DownloadController& controller, AcquireLock acquire, ReleaseLock release)
    : controller_(&controller), acquire_(std::move(acquire)), release_(std::move(release))
{
}

void ControllerUpdateHost::SetStatusText(const QString& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The status text is set directly on the calling thread, under the lock.
    if (controller_ != nullptr) controller_->SetStatusText(text);
}

void ControllerUpdateHost::ShowSizeEstimateAndStart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    DownloadController* controller = controller_;
    if (controller == nullptr) return;
    // Only queued here; the hand-over runs later on the controller's thread.
    QMetaObject::invokeMethod(
        controller, [controller] { controller->ShowSizeEstimateAndStart(); }, Qt::QueuedConnection);
}

void ControllerUpdateHost::Detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    controller_ = nullptr;
}

bool ControllerUpdateHost::AcquireInstanceLock(int timeoutMs)
{
    // An empty acquire function counts as a lock not obtained.
    return acquire_ && acquire_(timeoutMs);
}

void ControllerUpdateHost::ReleaseInstanceLock()
{
    if (release_) release_();
}

void StartUpdateThread(UpdateHost& host, const UpdateSettings& settings, const StartCase& start)
{
    if (start.updateFailed) return;
    UpdateHost* target = &host;
    if (start.binStart) {
        // settings is captured by value, as the detached thread may outlive the caller's object.
        std::thread([target, settings] { SelfUpdateThread(target, settings); }).detach();
    } else {
        std::thread([target, settings] { VersionCheckThread(target, settings); }).detach();
    }
}

} // namespace morv::downloader
