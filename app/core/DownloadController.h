// The application's logic between the window and the engine: the hand-over after the version
// check (server configuration, limits, stored version), Start and Browse, the torrent thread
// that fetches, unpacks and adds each package file, the 2000 ms progress poll with every status
// text, the end of the sequence (result dialog or power-off) and the exit path.
//
// Lives on the UI thread and reports through ControllerView. SetStatusText may be called from
// any thread; everything else only from the UI thread.
#ifndef KNBT_APP_CORE_DOWNLOADCONTROLLER_H
#define KNBT_APP_CORE_DOWNLOADCONTROLLER_H

#include "app/core/AppContext.h"
#include "app/core/AppSettings.h"
#include "app/core/ControllerView.h"
#include "app/core/DownloadEngine.h"
#include "app/core/PowerOff.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morv::downloader {

// DownloadFile's shape: 0 on success; an answer longer than `maxBytes` is refused.
using FetchFunction =
    std::function<std::uint32_t(const std::string& url, const std::string& path, std::uint64_t maxBytes)>;
// ReportStatistics' shape.
using ReportFunction = std::function<void(int result, KNBT_DOWNLOADER handle)>;
// Free bytes for the user on the file system of a folder (GetFreeDiskSpace's shape).
using FreeSpaceFunction = std::function<std::uint64_t(const QString& path)>;

struct ControllerServices {
    DownloadEngine* engine = nullptr;
    platform::SettingsStore* store = nullptr;
    PowerOff* powerOff = nullptr;
    FetchFunction fetch;         // empty: DownloadFile
    ReportFunction report;       // empty: ReportStatistics
    FreeSpaceFunction freeSpace; // empty: GetFreeDiskSpace
    int pollIntervalMs = 2000;
    int settleDelayMs = 1000; // the pause before a power-off and after a free-space stop
    // How long quitting waits for the resume file of the file in progress.
    std::chrono::milliseconds resumeWait{10000};
};

class DownloadController : public QObject {
    Q_OBJECT
public:
    DownloadController(AppContext& context, ControllerView& view, ControllerServices services,
                       QObject* parent = nullptr);
    ~DownloadController() override;

    AppSettings& Settings() { return settings_; }
    AppContext& Context() { return context_; }

    // Starts the poll timer.
    void Start();

    // The first steps of the start case, on the UI thread: Start and Browse disabled and the
    // status line saying what runs. After a failed update the hand-over runs at once; otherwise
    // the caller starts the version check or the update.
    void BeginStartCase();
    // The engine's start (KNBT_Startup, on a worker thread) has succeeded: the limits reach the
    // engine from now on, and Start is enabled once the configuration is read too.
    void OnEngineStarted();

    // No update is needed: shows the expected package size, then the hand-over below. When it
    // succeeds Browse is enabled, and Start too once the engine has started.
    void ShowSizeEstimateAndStart();
    // The hand-over: loads the stored settings, downloads and parses the server configuration
    // (on a worker thread), applies the stored limits and checks the stored version. A failed
    // download reports 6, shows the message and ends the program. Emits startDownloadFinished.
    void OnStartDownload();

    // Start does nothing before the configuration is read and the engine has started, nor while
    // a run is active: from the press until the free-space stop hands the folder back.
    void OnBnClickedStart();
    void OnBnClickedBrowse();

    // One tick of the poll (the timer calls it while there is a downloader).
    void PollProgress();

    // Waits until no worker thread of this controller runs any more; false when the time ran
    // out (tests end with it).
    bool WaitForWorkers(std::chrono::milliseconds timeout);

    // The exit path: asks when a file is unfinished (false: the user kept it running), stops
    // the torrent thread, releases the current downloader, waits (bounded) for its resume file
    // and ends the program.
    bool OnCancel();

    // Reports (4 seeding, else 2) and releases the current downloader, if any.
    void ReleaseDownloader();
    // Sets the status line; "更新检查失败!" also reports 6. Any thread.
    void SetStatusText(const QString& text);
    bool SetAutoShutdown(bool on);

    // The information rows, the row of the file in progress refreshed while it downloads.
    DownloadInfoTable GetDownloadInfoTable();
    void ResetInfoTable(DownloadInfoTable& table);
    void FinishInfoRow(DownloadInfoTable& table, int index, KNBT_DOWNLOADER handle);

    // What the torrent thread reports when it has created a file's downloader.
    struct FileStarted {
        std::uint64_t run = 0;
        int index = 0;
        KNBT_DOWNLOADER handle = nullptr;
        QString resumeFile;
        bool hadResumeData = false;
        bool dataOnDisk = false;
        QString savedPath;
        std::chrono::steady_clock::time_point start;
    };
    struct WorkerLink;

signals:
    // The hand-over ended: true when the configuration was read.
    void startDownloadFinished(bool ok);

private:
    friend struct ControllerWorkers;
    void OnTimer();
    void OnConfigDownloaded(std::uint32_t code, const std::string& localPath);
    void OnFileStarted(const FileStarted& started);
    void OnFileSkipped(std::uint64_t run, int index);
    void OnSequenceEnd(std::uint64_t run);
    void PollRunning();
    void ShowProgress(float percent);
    bool CheckFreeSpace();
    void SettleFinished();
    void SettleFailed();
    void EndOfSequence();
    int NextFileAfter(int index) const;
    // Reports and releases a downloader; with `waitResume`, waits (bounded) until the engine
    // has written its resume file.
    void Release(const CurrentDownloader& downloader, bool waitResume, std::chrono::milliseconds bound);
    void Report(int result, KNBT_DOWNLOADER handle);
    bool StartAllowed() const { return configRead_ && engineStarted_ && !runActive_; }
    // Enables what is ready: Browse once the configuration is read, Start once the engine has
    // started too; neither while a run is active.
    void EnableReadyButtons();

    AppContext& context_;
    ControllerView& view_;
    ControllerServices services_;
    AppSettings settings_;
    QTimer timer_;
    // What the worker threads share with the controller; they never wait for the UI thread,
    // and a worker still inside a download when the program ends ends with the process.
    std::shared_ptr<WorkerLink> link_;
    std::uint64_t run_ = 0; // the run of the torrent thread that the poll follows
    bool configRead_ = false;
    bool engineStarted_ = false;
    bool runActive_ = false;
};

} // namespace morv::downloader

#endif
