/*
 * Drives one download of the package. A detached thread fetches the server configuration. After
 * Start, a detached torrent thread walks the package files: for each one it fetches and unpacks
 * the torrent archive, then creates the file's downloader through the shared hand-over. Worker
 * threads never call the controller directly; they post through WorkerLink, and each post carries
 * its run number, so a handler drops news from an older run. On the UI thread, the poll timer
 * reads the engine state of the current downloader and shows its progress. A finished or failed
 * file is settled at the next tick, and the hand-over is signalled so the torrent thread either
 * takes the next file or stops. Quitting stops the hand-over and releases the downloader, waiting
 * for its resume file.
 */
#include "app/core/DownloadController.h"

#include "app/core/FreeSpace.h"
#include "app/core/HttpDownload.h"
#include "app/core/ServerConfig.h"
#include "app/core/Statistics.h"
#include "app/core/TorrentArchive.h"
#include "platform/TextCodec.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace morv::downloader {

// The status texts.
namespace text {
const QString kPreparing = QStringLiteral(u"准备...");
const QString kQueued = QStringLiteral(u"已填加");
const QString kChecking = QStringLiteral(u"文件校验...进度 %1%...");
const QString kMetadata = QStringLiteral(u"请求下载种子");
// The placeholders are, in order: speed, downloaded bytes, total size, percent and time left, as
// PollRunning fills them.
const QString kProgressLine = QStringLiteral(u"速度：%1/s,  大小：%2/%3,  百分比：%4,  剩余时间：%5");
const QString kPaused = QStringLiteral(u"暂停");
const QString kComplete = QStringLiteral(u"完成...");
const QString kAllocating = QStringLiteral(u"空间计算");
const QString kFailed = QStringLiteral(u"失败...");
const QString kNoSpace = QStringLiteral(u"空间不足, 请选择大于 %1 空间");
const QString kUpdateCheckFailed = QStringLiteral(u"更新检查失败!");
const QString kCheckingVersion = QStringLiteral(u"正在进行版本更新检查....");
const QString kDownloadingNewBuild = QStringLiteral(u"正在下载最新版本...");
const QString kSizeEstimate = QStringLiteral(u"预计下载包大小为%1，请选择足够的磁盘空间！下载时长视您的带宽而定！");
const QString kConfigFailed = QStringLiteral(u" 从服务器获取下载信息失败，程序退出！");
} // namespace text

// The controller and its worker threads share this through shared_ptr, so it outlives a destroyed
// controller. The mutex guards owner and running, and idle wakes WaitForWorkers when running
// drops.
struct DownloadController::WorkerLink {
    std::mutex mutex;
    std::condition_variable idle;
    DownloadController* owner = nullptr;
    int running = 0;

    // Runs `work` on the owner's thread later, unless the owner is gone by then (Qt drops the
    // queued call of a destroyed receiver).
    void Post(std::function<void(DownloadController&)> work)
    {
        // The post is queued while the mutex is held. The destructor clears owner under the same
        // mutex, so it cannot get in between the check and the queued call.
        std::lock_guard<std::mutex> lock(mutex);
        if (owner == nullptr) return;
        DownloadController* target = owner;
        QMetaObject::invokeMethod(
            target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
    }

    void Finished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each worker calls this once at its end, after its last Post, to balance the increment
        // made before the worker was started.
        --running;
        idle.notify_all();
    }
};

namespace {

std::string Narrow(const QString& text)
{
    // Addresses and paths are handed to fetch in the text codec's ANSI code page.
    return platform::WStringToString(text.toStdU16String(), platform::kCodePageAnsi);
}

// What identifies one version of a file on disk.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;

    static FileStamp Of(const QString& path)
    {
        FileStamp s;
        struct stat st {};
        // An empty path or a failed stat gives a stamp whose fields are all false or zero, so the
        // stamps of any two missing files compare equal.
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return s;
        s.exists = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        // The modification time is kept in nanoseconds, so two writes within the same second still
        // differ where the file system records finer times.
        s.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        return s;
    }
    bool operator==(const FileStamp& o) const
    {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modifiedNs == o.modifiedNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// Waits until the file is there in a new version that has stopped changing; false when the
// bound ran out first.
bool WaitForNewVersion(const QString& path, const FileStamp& before, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    constexpr auto step = std::chrono::milliseconds(20);
    FileStamp last;
    for (;;) {
        const FileStamp now = FileStamp::Of(path);
        // Two samples in a row must match each other and differ from `before`. The first pass
        // compares with a default stamp, which never equals an existing file, so at least one 20
        // ms step goes by before success. A 2000 ms bound allows about 100 samples.
        if (now.exists && now != before && now == last) return true;
        last = now;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// True when the file, or any file below the folder, at `path` holds at least one byte.
bool HoldsData(const QString& path)
{
    const QFileInfo info(path);
    // An empty file counts as no data. For a folder, the search covers hidden and system files in
    // every subfolder and stops at the first file that is not empty.
    if (info.isFile()) return info.size() > 0;
    if (!info.isDir()) return false;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (it.nextFileInfo().size() > 0) return true;
    }
    return false;
}

// The torrent thread's work for one run of the sequence.
struct TorrentJob {
    // Filled from the context when the run starts, so the torrent thread reads none of the UI
    // thread's records afterwards.
    std::uint64_t run = 0;
    std::uint32_t fileCount = 1;
    std::array<QString, kMaxPackageFiles> torrentUrl;
    std::array<bool, kMaxPackageFiles> complete{}; // completed earlier in this process
    QString workFolder;
    QString saveFolder;
    DownloadEngine* engine = nullptr;
    FetchFunction fetch;
    ReportFunction report;
    std::shared_ptr<TorrentHandoff> handoff;
    std::shared_ptr<DownloadController::WorkerLink> link;
};

} // namespace

// The torrent thread's body (a friend: it delivers to the controller's private handlers).
struct ControllerWorkers {
    static void RunTorrentJob(const TorrentJob& job);
};

void ControllerWorkers::RunTorrentJob(const TorrentJob& job)
{
    // Every skip is followed by a return, so a skipped file ends the thread's work at once. The UI
    // side marks the file failed and ends the sequence.
    const auto skip = [&job](int index) {
        job.link->Post([run = job.run, index](DownloadController& c) { c.OnFileSkipped(run, index); });
    };
    bool created = false;  // a downloader of this run exists
    bool mustWait = false; // ... and the poll has not yet handed over after it
    // At most kMaxPackageFiles files, whatever fileCount holds.
    const int count = static_cast<int>(std::min<std::uint32_t>(job.fileCount, kMaxPackageFiles));
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(i);
        // A file that succeeded in an earlier run of this process gets no downloader and no wait.
        if (job.complete[n]) continue;
        if (mustWait) {
            // Once a downloader has been created, the next file first waits for the poll's
            // hand-over, and a false result ends the thread. Before the first creation, only a
            // stop request is checked.
            if (!job.handoff->WaitNext(job.run)) return;
            mustWait = false;
        } else if (job.handoff->StopRequested(job.run)) {
            return;
        }

        PackageFilePaths paths;
        QString error;
        if (!FormPackageFilePaths(job.torrentUrl[n], job.workFolder, job.saveFolder, &paths, &error)) {
            LOG(ERROR) << error.toStdString();
            skip(i);
            return;
        }
        // A torrent left from an earlier attempt is removed together with its archive, so the
        // fetch and the unzip below produce a fresh pair.
        if (QFile::exists(paths.torrentPath)) {
            QFile::remove(paths.zipPath);
            QFile::remove(paths.torrentPath);
        }
        // A non-zero result is a failure. kArchiveMaxBytes bounds the size of the archive
        // download.
        if (job.fetch(Narrow(job.torrentUrl[n]), Narrow(paths.zipPath), kArchiveMaxBytes) != 0) {
            LOG(ERROR) << "Download file fail.";
            skip(i);
            return;
        }
        if (!UnzipToFolder(paths.zipPath, job.workFolder, paths.torrentName, &error)) {
            LOG(ERROR) << "Extract torrent file(" << paths.archiveName.toStdString() << ") fail. "
                       << error.toStdString();
            QFile::remove(paths.zipPath); // a refused archive is not kept
            skip(i);
            return;
        }
        // What is on disk before the downloader exists: the engine reads the resume file when it
        // adds the torrent but does not write it then, and it checks the data it finds before it
        // downloads anything.
        const bool hadResumeData = QFile::exists(paths.resumeFile);
        const bool dataOnDisk = HoldsData(paths.savedPath);
        DownloaderParams params;
        params.torrentFile = paths.torrentPath.toStdU16String();
        params.saveFolder = job.saveFolder.toStdU16String();
        params.resumeFile = paths.resumeFile.toStdU16String();
        KNBT_DOWNLOADER handle = nullptr;
        // CreateUnlessStopped runs Initialize and places the handle and its resume file in the
        // hand-over. A false result means the run was stopped, and the thread ends without
        // reporting anything.
        if (!job.handoff->CreateUnlessStopped(
                job.run, [&] { return job.engine->Initialize(params); }, paths.resumeFile, &handle))
            return;
        const auto start = std::chrono::steady_clock::now();
        // The statistic is reported with the handle as returned, before the null check, so a
        // failed Initialize is reported too.
        job.report(kStatDownloaderCreated, handle);
        if (handle == nullptr) {
            LOG(ERROR) << "KNBT_Downloader_Initialize fail...";
            skip(i);
            return;
        }
        DownloadController::FileStarted started;
        started.run = job.run;
        started.index = i;
        started.handle = handle;
        started.resumeFile = paths.resumeFile;
        started.hadResumeData = hadResumeData;
        started.dataOnDisk = dataOnDisk;
        started.savedPath = paths.savedPath;
        started.start = start;
        // The record is copied into the posted call; the UI thread applies it only if its run is
        // still the current one.
        job.link->Post([started](DownloadController& c) { c.OnFileStarted(started); });
        created = true;
        mustWait = true;
    }
    // Reached only when the loop runs out. If no downloader was created in this run, because every
    // file had already succeeded, nothing else would end the sequence, so it is ended from here.
    // If a downloader was created, the poll's SettleFinished ends the sequence instead.
    if (!created) job.link->Post([run = job.run](DownloadController& c) { c.OnSequenceEnd(run); });
}

DownloadController::DownloadController(AppContext& context, ControllerView& view, ControllerServices services,
                                       QObject* parent)
    : QObject(parent), context_(context), view_(view), services_(std::move(services)),
      settings_(context, *services_.store, *services_.engine), link_(std::make_shared<WorkerLink>())
{
    // A missing service falls back to the real HTTP download, statistics report or free-space
    // query; tests pass their own.
    if (!services_.fetch)
        services_.fetch = [](const std::string& url, const std::string& path, std::uint64_t maxBytes) {
            return DownloadFile(url, path, maxBytes);
        };
    if (!services_.report)
        services_.report = [](int result, KNBT_DOWNLOADER handle) { ReportStatistics(result, handle); };
    if (!services_.freeSpace) services_.freeSpace = [](const QString& path) { return GetFreeDiskSpace(path); };
    // owner is set without the lock, because no worker exists yet.
    link_->owner = this;
    connect(&timer_, &QTimer::timeout, this, &DownloadController::OnTimer);
}

DownloadController::~DownloadController()
{
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->owner = nullptr;
    }
    // A torrent thread of the current run ends at its next step; one inside a download ends
    // with the process.
    context_.handoff->NewRun();
    // Waits at most 2 seconds for the counted workers. A worker still held in a long fetch keeps
    // running, and its later Post finds owner null and does nothing.
    WaitForWorkers(std::chrono::milliseconds(2000));
}

void DownloadController::Start()
{
    // Nothing is polled before Start; the interval comes from the services.
    timer_.start(services_.pollIntervalMs);
}

void DownloadController::BeginStartCase()
{
    // In every case both wait for the configuration (and Start for the engine too).
    view_.SetStartEnabled(false);
    view_.SetBrowseEnabled(false);
    const StartCase& start = context_.startCase;
    // In the binStart case and the plain start, this only sets a status text. Only the
    // updateFailed case goes straight on to the configuration download.
    if (start.binStart) {
        LOG(ERROR) << "*********** RoDovevedoro.exe.bin run **********";
        SetStatusText(text::kDownloadingNewBuild);
    } else if (start.updateFailed) {
        ShowSizeEstimateAndStart();
    } else {
        LOG(ERROR) << "*********** RoDovevedoro.exe run **********";
        SetStatusText(text::kCheckingVersion);
    }
}

void DownloadController::OnEngineStarted()
{
    engineStarted_ = true;
    settings_.OnEngineStarted();
    EnableReadyButtons();
}

void DownloadController::EnableReadyButtons()
{
    // During a run, or before the configuration has been read, both buttons stay as they are. This
    // is called after the engine start, after the configuration, and after a cancelled
    // confirmation, so whichever of these comes last enables the buttons.
    if (runActive_ || !configRead_) return;
    view_.SetBrowseEnabled(true);
    if (StartAllowed()) view_.SetStartEnabled(true);
}

bool DownloadController::WaitForWorkers(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(link_->mutex);
    // Returns true as soon as no counted worker is left, and false when the timeout passes first.
    return link_->idle.wait_for(lock, timeout, [this] { return link_->running == 0; });
}

void DownloadController::Report(int result, KNBT_DOWNLOADER handle)
{
    services_.report(result, handle);
}

void DownloadController::SetStatusText(const QString& status)
{
    // Showing the update-check failure also reports it, whichever thread sets the text.
    if (status == text::kUpdateCheckFailed) Report(kStatUpdateFailed, nullptr);
    // A call from a worker thread is queued to the controller's thread, so the view is touched
    // only there.
    if (QThread::currentThread() == thread())
        view_.SetStatusText(status);
    else
        QMetaObject::invokeMethod(
            this, [this, status] { view_.SetStatusText(status); }, Qt::QueuedConnection);
}

bool DownloadController::SetAutoShutdown(bool on)
{
    // This changes only the record for this run; nothing is stored, and EndOfSequence reads it.
    context_.settings.autoShutdown = on;
    return true;
}

// --- hand-over after the version check --------------------------------------------------------

void DownloadController::ShowSizeEstimateAndStart()
{
    // Shows the package size from the embedded INI; the configuration download follows at once.
    SetStatusText(text::kSizeEstimate.arg(FormatSize(context_.defaults.installPacketSize)));
    OnStartDownload();
}

void DownloadController::OnStartDownload()
{
    // Stored settings are loaded first, so the configuration and the version check below work on
    // them.
    settings_.LoadSettings();
    const std::string url = Narrow(context_.defaults.configUrl);
    const std::string localPath = ServerConfigLocalPath(Narrow(context_.workFolder), url);
    // The download may take minutes (ten attempts); the window stays responsive meanwhile.
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        // Counted before the thread starts, so WaitForWorkers in the destructor cannot miss it.
        ++link_->running;
    }
    std::thread([link = link_, fetch = services_.fetch, url, localPath] {
        // An empty local path is reported as EINVAL without any fetch, which leads to the failure
        // path in OnConfigDownloaded.
        const std::uint32_t code =
            localPath.empty() ? static_cast<std::uint32_t>(EINVAL) : fetch(url, localPath, kConfigDownloadMaxBytes);
        // Post comes before Finished, so the result is queued while the thread still counts as
        // running.
        link->Post([code, localPath](DownloadController& c) { c.OnConfigDownloaded(code, localPath); });
        link->Finished();
    }).detach();
}

void DownloadController::OnConfigDownloaded(std::uint32_t code, const std::string& localPath)
{
    std::string configText;
    // A failed download and an unreadable file are handled the same way: a warning, then the
    // program ends with exit code 0.
    if (code != 0 || !ReadServerConfigText(localPath, &configText)) {
        LOG(ERROR) << "Download Failed!";
        Report(kStatUpdateFailed, nullptr);
        view_.ShowMessage(text::kConfigFailed, QStringLiteral("warning"));
        emit startDownloadFinished(false);
        view_.EndProgram(0);
        return;
    }
    const ServerConfig config = ParseServerConfigText(configText);
    for (const QString& error : config.errors) LOG(ERROR) << error.toStdString();
    // Parse errors are logged, and the rest of the configuration is still applied.
    ApplyServerConfig(config, context_.fileList, context_.settings);

    // Limits go to the engine before the version check, which may reset the record; after a reset,
    // ResetSettings passes the upload limit again.
    settings_.ApplyStoredLimits();
    settings_.CheckStoredVersion();
    // Set before EnableReadyButtons, which does nothing while configRead_ is false.
    configRead_ = true;
    EnableReadyButtons();
    emit startDownloadFinished(true);
}

// --- Start and Browse ---------------------------------------------------------------------------

void DownloadController::OnBnClickedStart()
{
    // A press that was on its way before the button went grey starts nothing.
    if (!StartAllowed()) return;
    // runActive_ is set before the modal confirmation, so if EnableReadyButtons runs while the
    // dialog is open, the buttons stay grey.
    runActive_ = true;
    view_.SetStartEnabled(false);
    view_.SetBrowseEnabled(false);
    if (!view_.ConfirmSavePath(context_.downPath)) {
        // A cancel puts the buttons back through the same rule that enables them at start-up.
        runActive_ = false;
        EnableReadyButtons();
        return;
    }
    Report(kStatStartConfirmed, nullptr);
    ResetInfoTable(context_.infoTable);
    // current starts from 0, so the poll and the information rows see no file in progress until
    // OnFileStarted.
    context_.fileList.current = 0;
    // The new run number makes every post from an earlier run be ignored.
    run_ = context_.handoff->NewRun();

    TorrentJob job;
    job.run = run_;
    job.fileCount = context_.fileList.fileCount;
    job.torrentUrl = context_.fileList.TorrentUrl;
    // Files that already succeeded keep their result and are skipped; failed ones are tried again.
    for (int i = 0; i < kMaxPackageFiles; ++i)
        job.complete[static_cast<std::size_t>(i)] =
            context_.fileList.result[static_cast<std::size_t>(i)] == kFileSucceeded;
    job.workFolder = context_.workFolder;
    job.saveFolder = context_.downPath;
    job.engine = services_.engine;
    job.fetch = services_.fetch;
    job.report = services_.report;
    job.handoff = context_.handoff;
    job.link = link_;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        ++link_->running;
    }
    std::thread([job = std::move(job)] {
        ControllerWorkers::RunTorrentJob(job);
        job.link->Finished();
    }).detach();

    // The folder is stored after the thread starts, whether or not any file then downloads.
    settings_.SaveDownPath(context_.downPath);
}

void DownloadController::OnBnClickedBrowse()
{
    // Browse stays grey while the modal folder browser is open.
    view_.SetBrowseEnabled(false);
    const QString chosen = view_.ChooseFolder();
    if (!chosen.isEmpty()) {
        // A choice made only of white space is ignored like a cancel, and the earlier folder
        // stays.
        context_.downPath = chosen.trimmed();
        if (!context_.downPath.isEmpty()) {
            view_.SetSavePath(context_.downPath);
            if (StartAllowed()) view_.SetStartEnabled(true);
            settings_.SaveDownPath(context_.downPath);
        }
    }
    view_.SetBrowseEnabled(true);
}

// --- what the torrent thread reports ------------------------------------------------------------

void DownloadController::OnFileStarted(const FileStarted& started)
{
    // A report from an earlier run is dropped.
    if (started.run != run_) return;
    const auto n = static_cast<std::size_t>(started.index);
    context_.resumeFile = started.resumeFile;
    context_.hadResumeData = started.hadResumeData;
    context_.dataOnDisk = started.dataOnDisk;
    context_.diskChecked = false;
    context_.infoTable.rows[n].start = started.start;
    context_.fileList.savedPath[n] = started.savedPath;
    // current becomes index + 1, so when file 0 is in progress, current is 1.
    context_.fileList.current = static_cast<std::uint32_t>(started.index) + 1;
    context_.appState = kAppRunning; // last: the poll follows the file from now on
}

void DownloadController::OnFileSkipped(std::uint64_t run, int index)
{
    if (run != run_) return;
    // The file never got a downloader: the sequence ends here, visibly, with a failed result.
    const auto n = static_cast<std::size_t>(index);
    SetStatusText(text::kFailed);
    context_.appState = kAppIdle;
    context_.fileList.result[n] = kFileFailed;
    // doneCount counts the leading files that succeeded, so a skip at index 2 gives 2.
    context_.fileList.doneCount = static_cast<std::uint32_t>(index);
    // The skipped file's downloader was never placed in the hand-over, so there is nothing to
    // release here.
    context_.handoff->Signal(true);
}

void DownloadController::OnSequenceEnd(std::uint64_t run)
{
    if (run == run_) EndOfSequence();
}

// --- the poll -------------------------------------------------------------------------------------

void DownloadController::OnTimer()
{
    // With no current downloader, the tick does nothing: before the first file, between a release
    // and the next creation, and after a stop.
    if (context_.handoff->Current() != nullptr) PollProgress();
}

void DownloadController::PollProgress()
{
    // kAppIdle and any other code fall to the default case and change nothing.
    switch (context_.appState) {
    case kAppFailed: SettleFailed(); break;
    case kAppPreparing: SetStatusText(text::kPreparing); break;
    case kAppFileFinished: SettleFinished(); break;
    case kAppRunning: PollRunning(); break;
    default: break;
    }
}

void DownloadController::ShowProgress(float percent)
{
    // The percent is cut to a whole number and clamped: 42.9 gives 42, 100.3 gives 100, and a
    // negative or NaN value gives 0 because both comparisons are false.
    int position = 0;
    if (percent >= 100.0f)
        position = 100;
    else if (percent > 0.0f)
        position = static_cast<int>(percent);
    view_.SetProgress(position, QStringLiteral("%1%").arg(position));
}

void DownloadController::PollRunning()
{
    const KNBT_DOWNLOADER handle = context_.handoff->Current();
    if (handle == nullptr) {
        LOG(ERROR) << "hDownloader is Null";
        return;
    }
    DownloadEngine& engine = *services_.engine;
    switch (engine.GetState(handle)) {
    case KNBT_STATE_QUEUED: SetStatusText(text::kQueued); break;
    case KNBT_STATE_CHECKING: {
        const float p = engine.GetProgress(handle);
        ShowProgress(p);
        SetStatusText(text::kChecking.arg(QString::asprintf("%-.2f", static_cast<double>(p))));
        break;
    }
    case KNBT_STATE_DOWNLOADING_METADATA: SetStatusText(text::kMetadata); break;
    case KNBT_STATE_DOWNLOADING: {
        // A fresh file passes through checking too, so having seen that state says nothing; a
        // file resumes when its resume file existed or the engine's check found data of it.
        // Verified bytes count as found only where data of the file was on disk before its
        // downloader was created: of a file that started from nothing, they were just downloaded.
        if (!context_.hadResumeData && !context_.diskChecked && context_.dataOnDisk &&
            engine.GetDownloadedBytes(handle) > 0)
            context_.hadResumeData = true;
        // The free-space check runs once per file, and only for a file that is not resuming. When
        // it fails, the downloader has already been released, so nothing more is shown on this
        // tick.
        if (!context_.hadResumeData && !context_.diskChecked && !CheckFreeSpace()) return;
        const float p = engine.GetProgress(handle);
        ShowProgress(p);
        const std::int32_t rate = engine.GetDownloadSpeed(handle);
        // A negative rate from the engine is shown as 0.
        const std::uint64_t speed = rate > 0 ? static_cast<std::uint64_t>(rate) : 0;
        const std::uint64_t done = engine.GetDownloadedBytes(handle);
        const std::uint64_t total = engine.GetTotalFileSize(handle);
        // With a speed of 0, the time left shows 00:00:00. Example: a total of 10485760, 5242880
        // done and 524288 bytes per second give 10 seconds, shown as 00:00:10. A result above
        // UINT32_MAX is clamped.
        std::uint32_t secondsLeft = 0;
        if (speed != 0) {
            const std::uint64_t left = (total > done ? total - done : 0) / speed;
            secondsLeft = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX));
        }
        SetStatusText(text::kProgressLine.arg(FormatSize(speed), FormatSizeMB(done), FormatSize(total),
                                              QString::asprintf("%-.1f%%", static_cast<double>(p)),
                                              FormatDuration(secondsLeft)));
        break;
    }
    case KNBT_STATE_PAUSED: SetStatusText(text::kPaused); break;
    case KNBT_STATE_FINISHED:
    case KNBT_STATE_SEEDING:
        // Both engine states settle the same way: the progress shows 100% now, and SettleFinished
        // runs at the next tick.
        context_.appState = kAppFileFinished; // settled at the next tick
        view_.SetProgress(100, QStringLiteral("100%"));
        SetStatusText(text::kComplete);
        break;
    case KNBT_STATE_ALLOCATING: SetStatusText(text::kAllocating); break;
    case KNBT_STATE_ERROR:
        context_.appState = kAppFailed; // settled at the next tick
        SetStatusText(text::kFailed);
        break;
    default: break;
    }
}

bool DownloadController::CheckFreeSpace()
{
    // Marked before the query, so a file is checked only once even when the check fails.
    context_.diskChecked = true;
    const std::uint64_t free = services_.freeSpace(context_.downPath);
    // Compared with the size of the whole package, not with what is left of this file.
    if (free >= context_.defaults.installPacketSize) return true;

    LOG(ERROR) << "磁盘空间不足.";
    // Taken out of the hand-over before it is released, so the next tick finds no current
    // downloader.
    const CurrentDownloader taken = context_.handoff->Take();
    // The resume file is deleted below, so that the next attempt starts without resume data
    // and gets this check again; wait for the engine's write first, so that it cannot land
    // after the deletion.
    Release(taken, true, std::chrono::milliseconds(services_.settleDelayMs));
    context_.appState = kAppIdle;
    if (!context_.resumeFile.isEmpty() && QFile::exists(context_.resumeFile)) QFile::remove(context_.resumeFile);
    // Signalled with true, as on every path here that ends the sequence; Signal(false) is used
    // only to go on to the next file.
    context_.handoff->Signal(true);
    SetStatusText(text::kNoSpace.arg(FormatSize(context_.defaults.installPacketSize)));
    // The user picks another folder, which enables Start for a new run.
    runActive_ = false;
    view_.SetStartEnabled(false);
    view_.SetBrowseEnabled(true);
    return false;
}

int DownloadController::NextFileAfter(int index) const
{
    // Uses the same range and the same rule as the torrent thread: only files that have not
    // succeeded count. With results {ok, running, ok} and index 1, it returns -1.
    const int count = static_cast<int>(std::min<std::uint32_t>(context_.fileList.fileCount, kMaxPackageFiles));
    for (int j = index + 1; j < count; ++j) {
        if (context_.fileList.result[static_cast<std::size_t>(j)] != kFileSucceeded) return j;
    }
    return -1;
}

void DownloadController::SettleFinished()
{
    context_.appState = kAppIdle;
    view_.SetProgress(100, QStringLiteral("100%"));
    SetStatusText(QString());
    // current - 1 is the file that has just finished. FinishInfoRow checks the index itself, so it
    // is called before the bounds check.
    const int index = static_cast<int>(context_.fileList.current) - 1;
    FinishInfoRow(context_.infoTable, index, context_.handoff->Current());
    if (index < 0 || index >= kMaxPackageFiles) return;
    context_.fileList.result[static_cast<std::size_t>(index)] = kFileSucceeded;
    // After index 1 finishes, doneCount is 2.
    context_.fileList.doneCount = static_cast<std::uint32_t>(index) + 1;
    if (NextFileAfter(index) >= 0)
        context_.handoff->Signal(false); // the torrent thread takes the next file
    else
        EndOfSequence();
}

void DownloadController::SettleFailed()
{
    SetStatusText(text::kFailed);
    context_.appState = kAppIdle;
    const int index = static_cast<int>(context_.fileList.current) - 1;
    if (index >= 0 && index < kMaxPackageFiles) {
        context_.fileList.result[static_cast<std::size_t>(index)] = kFileFailed;
        context_.fileList.doneCount = static_cast<std::uint32_t>(index);
    }
    // The failed downloader is released without waiting for its resume file.
    ReleaseDownloader();
    context_.handoff->Signal(true); // a failed file ends the sequence
}

void DownloadController::EndOfSequence()
{
    // A cancelled countdown goes on as if no power-off had been chosen: nothing is released
    // before the user has let the countdown run out.
    if (context_.settings.autoShutdown && services_.powerOff != nullptr && services_.powerOff->ConfirmPowerOff()) {
        ReleaseDownloader();
        // The delay comes from settleDelayMs. The single shot is bound to this controller, so it
        // is dropped if the controller is destroyed first.
        QTimer::singleShot(services_.settleDelayMs, this, [this] {
            if (!services_.powerOff->PowerOffNow()) LOG(ERROR) << "the power-off was refused";
        });
        return;
    }
    // The result dialog gets the handle that is still current; the last finished file's downloader
    // is not released here.
    view_.ShowResult(context_.fileList, context_.handoff->Current());
}

// --- releasing and quitting ---------------------------------------------------------------------

void DownloadController::Release(const CurrentDownloader& downloader, bool waitResume, std::chrono::milliseconds bound)
{
    if (downloader.handle == nullptr) return;
    // Only seeding counts as complete. A downloader in the finished state is reported, and waited
    // for, as unfinished.
    const bool complete = services_.engine->GetState(downloader.handle) == KNBT_STATE_SEEDING;
    Report(complete ? kStatReleasedComplete : kStatReleasedUnfinished, downloader.handle);
    // The stamp is taken before Release, so the wait below can tell a newly written resume file
    // from the old one.
    const FileStamp before = FileStamp::Of(downloader.resumeFile);
    services_.engine->Release(downloader.handle);
    // A complete file wrote its resume file when it finished; an unfinished one writes it now.
    if (waitResume && !complete && !downloader.resumeFile.isEmpty() &&
        !WaitForNewVersion(downloader.resumeFile, before, bound))
        LOG(ERROR) << "the resume file " << downloader.resumeFile.toStdString() << " was not written in time";
}

void DownloadController::ReleaseDownloader()
{
    // No wait here; used where the resume file is not needed before the next step.
    Release(context_.handoff->Take(), false, std::chrono::milliseconds(0));
}

bool DownloadController::OnCancel()
{
    const KNBT_DOWNLOADER handle = context_.handoff->Current();
    if (handle != nullptr) {
        const KNBT_DOWNLOADER_STATE state = services_.engine->GetState(handle);
        // No confirmation is needed for a finished or seeding file, or when there is no
        // downloader. If the user declines, everything keeps running.
        if (state != KNBT_STATE_FINISHED && state != KNBT_STATE_SEEDING && !view_.ConfirmQuitUnfinished()) return false;
    }
    view_.HideForQuit();
    // The timer is stopped before the release, so no tick polls a handle that is being released.
    timer_.stop();
    // No downloader can be created after this; the one in progress is released here, and its
    // resume file is on disk before the program ends.
    Release(context_.handoff->StopAndTake(), true, services_.resumeWait);
    view_.EndProgram(0);
    return true;
}

// --- information rows ---------------------------------------------------------------------------

void DownloadController::ResetInfoTable(DownloadInfoTable& table)
{
    // Rows beyond count keep their old content but lie outside the valid range.
    table.count = static_cast<int>(std::min<std::uint32_t>(context_.fileList.fileCount, kMaxPackageFiles));
    for (int i = 0; i < table.count; ++i) {
        DownloadInfoRow& row = table.rows[static_cast<std::size_t>(i)];
        row.url = context_.fileList.CurUrl[static_cast<std::size_t>(i)];
        row.status = QStringLiteral("NULL");
        row.elapsed = QStringLiteral("00:00:00");
        row.total = QStringLiteral("0");
        row.done = QStringLiteral("0");
        row.speed = QStringLiteral("0KB");
    }
}

DownloadInfoTable DownloadController::GetDownloadInfoTable()
{
    const std::uint32_t current = context_.fileList.current;
    const KNBT_DOWNLOADER handle = context_.handoff->Current();
    // Only the row of the file in progress is refreshed, and only while the engine reports
    // downloading. The other rows keep their last text, and the table is returned by value.
    if (context_.fileList.fileCount >= 1 && context_.appState == kAppRunning && current >= 1 &&
        current <= kMaxPackageFiles && handle != nullptr &&
        services_.engine->GetState(handle) == KNBT_STATE_DOWNLOADING) {
        DownloadInfoRow& row = context_.infoTable.rows[current - 1];
        row.status = QStringLiteral("Downloading");
        row.elapsed = FormatDuration(
            static_cast<std::uint32_t>(GetElapsedMs(std::chrono::steady_clock::now(), row.start) / 1000));
        row.total = FormatSize(services_.engine->GetTotalFileSize(handle));
        row.done = FormatSize(services_.engine->GetDownloadedBytes(handle));
        const std::int32_t rate = services_.engine->GetDownloadSpeed(handle);
        row.speed = FormatSize(rate > 0 ? static_cast<std::uint64_t>(rate) : 0);
    }
    return context_.infoTable;
}

void DownloadController::FinishInfoRow(DownloadInfoTable& table, int index, KNBT_DOWNLOADER handle)
{
    if (handle == nullptr || index < 0 || index >= table.count || index >= kMaxPackageFiles) return;
    DownloadInfoRow& row = table.rows[static_cast<std::size_t>(index)];
    row.status = QStringLiteral("Finished");
    const std::uint64_t size = services_.engine->GetTotalFileSize(handle);
    row.total = FormatSize(size);
    // done copies total, so a finished file shows its full size as done.
    row.done = row.total;
    // Example: 10,000,000 bytes in 3000 ms give 3333 x 1000 + 1000 x 1000 / 3000 = 3,333,000 + 333
    // = 3,333,333 bytes per second. An interval of 0 ms leaves the speed text as it was.
    const std::uint64_t ms = GetElapsedMs(std::chrono::steady_clock::now(), row.start);
    row.elapsed = FormatDuration(static_cast<std::uint32_t>(ms / 1000));
    if (ms != 0) // size / ms * 1000 without overflow: whole milliseconds first, then the rest
        row.speed = FormatSize(size / ms * 1000 + size % ms * 1000 / ms);
}

} // namespace morv::downloader
