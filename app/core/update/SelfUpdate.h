// Version check and self-update, without any window.
//
// A normal start runs VersionCheckThread: it reads the server configuration and, when the
// server names a newer build, copies the running program to "<program>.bin", starts that copy
// with the command line "bin_start;<address of the new build>" and ends the process. The copy
// runs SelfUpdateThread: it downloads the new build to "<program>.new", checks its signature,
// keeps the old program as "<program>.bak", renames the new build into place and starts it; on
// any failure the old program stays (or is put back) and is started with "updateFailed;start".
// When no update is needed, the version check hands over to the user interface, which shows
// the expected package size and prepares the download (ShowSizeEstimateAndStart).
#ifndef KNBT_APP_CORE_UPDATE_SELFUPDATE_H
#define KNBT_APP_CORE_UPDATE_SELFUPDATE_H

#include "app/core/AppContext.h"
#include "app/core/HttpDownload.h"

#include <QString>

#include <string>

namespace morv::downloader {

// Steps of the replacement in the update copy, reported after each is done.
enum class UpdateStep {
    Downloaded, // "<program>.new" holds the download, not yet checked
    Verified,   // its signature, signer and version are checked
    Prepared,   // it has the program's file mode and is on disk
    BackupKept, // "<program>.bak" holds the old build; the program file is still the old one
    Replaced,   // the program file is the new build
    Started,    // the new build runs
};
const char* UpdateStepName(UpdateStep step);

// What the update threads need from the program around them; the window layer implements it.
// Every call comes from the update thread.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // Sets the status line. "更新检查失败!" also sends the usage report with result 6 (the
    // status setter's own rule).
    virtual void SetStatusText(const QString& text) = 0;
    // No update is needed: the hand-over to the UI thread, which shows the expected package
    // size, reads the server configuration and enables Start and Browse when it is ready
    // (the download controller's ShowSizeEstimateAndStart, run on the UI thread).
    virtual void ShowSizeEstimateAndStart() = 0;
    // The single-instance lock, taken by the update copy before it touches any file: waits
    // until the instance that started the copy has exited (it holds the lock until then; its
    // lock must not be inherited by the programs it starts) or until `timeoutMs` has passed.
    virtual bool AcquireInstanceLock(int timeoutMs) = 0;
    // Gives the lock up before the copy starts the program, so that the program can take it.
    virtual void ReleaseInstanceLock() = 0;
    // Each replacement step once done. Default: logged.
    virtual void OnUpdateStep(UpdateStep step);
    // Ends the process at once with exit code 0, without ending the dialog, the engine or
    // anything else. Default: flushes the log, then _exit(0).
    [[noreturn]] virtual void EndProcess();
};

struct UpdateSettings {
    std::string programVersion; // the running program's version text (kProgramVersion)
    QString configUrl;          // the server configuration's address
    std::string configFolder;   // where its local copy goes; empty: $TMPDIR, else /tmp
    QString updateUrl;          // the copy's new-build address (from "bin_start;<address>")
    std::string programPath;    // empty: the running program's own path
    int lockTimeoutMs = 60000;  // the copy's wait for the instance lock
    int startCheckMs = 3000;    // how long a started build must stay up to count as started
    DownloadPolicy download;    // attempts and time-outs of both downloads
};

// The settings of this program: its version, the configuration's address and local folder
// (the work folder, as the download controller uses it) and the copy's new-build address.
UpdateSettings UpdateSettingsFor(const AppContext& context);

// The version that the running program's own signature block names; empty when it carries
// none. (The demo's newer build is the demo program signed as a newer version, so the demo
// build takes its version from here.)
std::string OwnSignedVersion();

// The version check of a normal start. Returns 0. Ends the process when it starts the copy.
int VersionCheckThread(UpdateHost* host, const UpdateSettings& settings);

// The update copy's work. Returns 0 only when it cannot go on and leaves the copy open with
// "更新下载失败..." (it is not named "<program>.bin", the instance lock stays taken, or the
// program file is gone); otherwise it ends the process after starting the new or the old build.
int SelfUpdateThread(UpdateHost* host, const UpdateSettings& settings);

} // namespace morv::downloader

#endif
