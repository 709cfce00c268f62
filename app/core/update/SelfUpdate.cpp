/*
 * Runs both halves of the self-update against an UpdateHost. VersionCheckThread reads the server
 * configuration and compares the version it names with this build. Only when the server's version
 * is newer and this build can be replaced does it copy the running image to "<program>.bin", start
 * that copy with "bin_start;<address>" and end the process. SelfUpdateThread runs in that copy: it
 * recovers the program path by stripping ".bin", takes the instance lock, lets InstallNewBuild
 * download, verify and rename the new build into place, and uses RestoreOldBuild when that build
 * does not start. Once SelfUpdateThread has the lock and a regular program file, it ends in
 * EndProcess after starting either the new or the old build.
 */
#include "app/core/update/SelfUpdate.h"

#include "app/core/ServerConfig.h"
#include "app/core/update/ProgramFiles.h"
#include "app/core/update/SignedBuild.h"

#include <QFile>

#include <glog/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::downloader {

namespace {

// The status texts of the two threads' failures; the host may react to the exact text, so they are
// compared as whole strings.
const QString kCheckFailed = QStringLiteral("更新检查失败!");
const QString kUpdateDownloadFailed = QStringLiteral("更新下载失败...");
// kBinStart is joined to the new build's address with ";" to make the copy's command line;
// kFailedStart is the whole command line that the old build gets after a failed update.
const std::string kBinStart = "bin_start";
const std::string kFailedStart = "updateFailed;start";

// The running program's signature: who signed it decides who may sign its successor.
bool OwnSignature(BuildSignature& own, SignatureCheck& check)
{
    // Reads /proc/self/exe rather than the program's path, so the signature is the running image's
    // own. `check` is set on every path, Unreadable when the read fails, so callers can log the
    // reason.
    std::string bytes;
    check = ReadWholeFile("/proc/self/exe", bytes) ? ReadBuildSignature(bytes, own) : SignatureCheck::Unreadable;
    return check == SignatureCheck::Valid;
}

// Used only when settings.configFolder is empty; an unset or empty TMPDIR falls back to "/tmp".
std::string DefaultConfigFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test comes first so the start offset cannot wrap; for "a.bin" and ".bin" the
    // compare starts at index 1.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

const char* UpdateStepName(UpdateStep step)
{
    switch (step) {
    case UpdateStep::Downloaded: return "downloaded";
    case UpdateStep::Verified: return "verified";
    case UpdateStep::Prepared: return "prepared";
    case UpdateStep::BackupKept: return "backup-kept";
    case UpdateStep::Replaced: return "replaced";
    case UpdateStep::Started: return "started";
    }
    // Reached only for a value outside the enum, since every named step returns above.
    return "unknown";
}

void UpdateHost::OnUpdateStep(UpdateStep step)
{
    LOG(INFO) << "Self-update step: " << UpdateStepName(step);
}

void UpdateHost::EndProcess()
{
    // _exit skips static destructors and atexit handlers, so buffered log lines would be lost
    // without this flush.
    google::FlushLogFiles(google::GLOG_INFO);
    _exit(0);
}

std::string OwnSignedVersion()
{
    BuildSignature own;
    SignatureCheck check = SignatureCheck::Valid;
    // Empty when the running image has no valid signature block; the reason in `check` is dropped.
    return OwnSignature(own, check) ? own.version : std::string();
}

UpdateSettings UpdateSettingsFor(const AppContext& context)
{
    UpdateSettings settings;
    settings.programVersion = kProgramVersion;
    settings.configUrl = context.defaults.configUrl;
    // encodeName gives the work folder in the file system's local byte form. programPath, the lock
    // wait and the start check keep their defaults, so an empty programPath means the own path
    // from /proc.
    settings.configFolder = QFile::encodeName(context.workFolder).toStdString();
    settings.updateUrl = context.startCase.updateUrl;
    return settings;
}

int VersionCheckThread(UpdateHost* host, const UpdateSettings& settings)
{
    if (host == nullptr) {
        LOG(ERROR) << "Thread param be changed to main window point fail.";
        return 0;
    }
    const std::string url = settings.configUrl.toLocal8Bit().toStdString();
    const std::string local =
        ServerConfigLocalPath(settings.configFolder.empty() ? DefaultConfigFolder() : settings.configFolder, url);
    std::string text;
    if (local.empty() || DownloadFile(url, local, kConfigDownloadMaxBytes, settings.download) != 0) {
        host->SetStatusText(kCheckFailed);
        return 0;
    }
    if (!ReadServerConfigText(local, &text)) {
        LOG(ERROR) << "Cannot read the server configuration " << local;
        host->SetStatusText(kCheckFailed);
        return 0;
    }

    // Without a version from the server there is nothing to update to.
    std::string version;
    // The switch only logs why the key was unusable; whether to go on is decided by the
    // empty-version test below.
    switch (FindConfigValue(text, "DownLoaderVersion", kConfigVersionLimit, &version)) {
    case ConfigValueStatus::Ok: break;
    case ConfigValueStatus::NoKey: LOG(ERROR) << "Config file is error,have no item of DownLoaderVersion."; break;
    case ConfigValueStatus::NoEquals:
        LOG(ERROR) << "Config file is error,have no '=' after item for DownLoaderVersion.";
        break;
    case ConfigValueStatus::NoSemicolon:
        LOG(ERROR) << "Config file is error,have no ';' end of item for DownLoaderVersion.";
        break;
    case ConfigValueStatus::TooLong:
        LOG(ERROR) << "Config file is error,DownLoaderVersion is longer than " << kConfigVersionLimit << " characters.";
        break;
    }
    if (version.empty()) {
        LOG(WARNING) << "The server names no version of the downloader: no update.";
        host->ShowSizeEstimateAndStart();
        return 0;
    }
    // Equal or older by CompareVersion means no update, so the normal download starts.
    if (CompareVersion(QString::fromLocal8Bit(version.c_str()),
                       QString::fromLocal8Bit(settings.programVersion.c_str())) <= 0) {
        host->ShowSizeEstimateAndStart();
        return 0;
    }

    LOG(ERROR) << "该版本需要自更新...";
    std::string address;
    // Looked up before the skip checks. Only TooLong stops the update; with any other status the
    // copy starts with `address` as it stands.
    const ConfigValueStatus addressStatus = FindConfigValue(text, "DownLoaderUrl", kConfigUpdateUrlLimit, &address);
    // Reasons to stay with this build; each is logged, and the download goes on as if no update
    // were needed.
    std::string program = settings.programPath;
    BuildSignature own;
    SignatureCheck ownCheck = SignatureCheck::Valid;
    std::string skip;
    // The checks run in this order and the first failing one is logged. The folder must be
    // writable because the copy creates ".bin", ".new" and ".bak" next to the program.
    if (program.empty() && !OwnProgramPath(program)) {
        skip = "the program's own file cannot be found (it was moved or replaced)";
    } else if (!FolderWritable(FolderOf(program))) {
        skip =
            "the program's folder " + FolderOf(program) + " is not writable (an installation that the system manages)";
    } else if (!OwnSignature(own, ownCheck)) {
        skip = std::string("this build carries no valid signature (") + SignatureCheckText(ownCheck) +
               "), so no new build can be checked against it";
    } else if (addressStatus == ConfigValueStatus::TooLong) {
        skip = "DownLoaderUrl is longer than " + std::to_string(kConfigUpdateUrlLimit) + " characters";
    }
    if (!skip.empty()) {
        LOG(ERROR) << "Version " << version << " is available, the update is skipped: " << skip;
        host->ShowSizeEstimateAndStart();
        return 0;
    }
    host->SetStatusText(QStringLiteral("非最新版本，需要更新...!"));

    // The copy lies next to the program so SelfUpdateThread can get the program's name back by
    // stripping ".bin". It is copied from /proc/self/exe, so it is the running image. A stale
    // ".bin" is removed first because CopyFileExclusive refuses an existing target.
    const std::string copy = program + ".bin";
    if (RemoveFile(copy) != 0 || CopyFileExclusive("/proc/self/exe", copy) != 0) {
        host->SetStatusText(kCheckFailed);
        LOG(ERROR) << "CopyFile failed";
        return 0;
    }
    LOG(ERROR) << "Need Update......RoDovevedoro.exe.bin will be started!";
    pid_t pid = 0;
    // For address A, the copy's command line is "bin_start;A".
    if (StartProgram(copy, kBinStart + ";" + address, pid) != 0) {
        host->SetStatusText(kCheckFailed);
        LOG(ERROR) << "CreateProcess failed";
        return 0;
    }
    // This process holds the instance lock until it exits, and the copy waits for that lock in
    // AcquireInstanceLock, so ending here lets the copy go on.
    host->EndProcess();
    return 0; // not reached: an override that returns would end the thread here
}

namespace {

// All four paths are derived from `program` in SelfUpdateThread and lie in one folder, so each
// rename stays within one file system.
struct UpdatePaths {
    std::string program; // the file that is replaced and started
    std::string folder;
    std::string fresh;  // the download, until it is checked and renamed into place
    std::string backup; // the old build
};

// Downloads, checks and installs the new build. Returns an empty text when the program file is
// the new build, else why it is still the old one.
std::string InstallNewBuild(UpdateHost& host, const UpdatePaths& paths, mode_t mode, const UpdateSettings& settings,
                            std::string& version)
{
    const std::string url = settings.updateUrl.toLocal8Bit().toStdString();
    // Removing ".new" first means a file left by an earlier attempt is never what gets checked.
    if (RemoveFile(paths.fresh) != 0) return "cannot remove " + paths.fresh;
    const std::uint32_t downloaded = DownloadFile(url, paths.fresh, kMaxSignedFileSize, settings.download);
    if (downloaded != 0) return "the download failed with " + std::to_string(downloaded);
    host.OnUpdateStep(UpdateStep::Downloaded);

    BuildSignature own, incoming;
    SignatureCheck check = SignatureCheck::Unreadable;
    std::string bytes;
    // O_NOFOLLOW refuses a symbolic link at the ".new" name. The same descriptor is read, checked
    // and later given fchmod and fsync, so the checked bytes are the ones that are prepared. If
    // the open or a read fails, `check` stays Unreadable.
    const int fd = open(paths.fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ReadWholeFile(fd, bytes) && OwnSignature(own, check)) {
        check = CheckNewBuild(bytes, own, incoming);
    }
    if (check != SignatureCheck::Valid) {
        if (fd >= 0) close(fd);
        return std::string("the new build is refused: ") + SignatureCheckText(check);
    }
    version = incoming.version;
    host.OnUpdateStep(UpdateStep::Verified);

    // The mode is set through the descriptor that was checked; the bytes go to disk before the
    // name can point at them.
    const bool prepared = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // errno is taken before close can overwrite it.
    const int error = errno;
    close(fd);
    if (!prepared) return "cannot prepare " + paths.fresh + ": " + std::strerror(error);
    host.OnUpdateStep(UpdateStep::Prepared);

    // The backup is a second name of the old build, so the program file stays in place all
    // along. Where hard links are not possible it is a copy, named only once complete.
    const std::string partial = paths.backup + ".part";
    // Clears a partial copy left by an interrupted earlier run.
    RemoveFile(partial);
    // The old ".bak" must go first, because link fails on an existing name. When link fails, the
    // fallback copies to ".bak.part" and renames that, so a half-written copy never carries the
    // ".bak" name.
    if (RemoveFile(paths.backup) != 0 ||
        (link(paths.program.c_str(), paths.backup.c_str()) != 0 &&
         (CopyFileExclusive(paths.program, partial) != 0 || rename(partial.c_str(), paths.backup.c_str()) != 0))) {
        // errno is taken from the failed step before RemoveFile can change it.
        const int backupError = errno;
        RemoveFile(partial);
        return "cannot keep the old build as " + paths.backup + ": " + std::strerror(backupError);
    }
    // The backup's name is made durable before the program's name is changed.
    SyncFolder(paths.folder);
    host.OnUpdateStep(UpdateStep::BackupKept);

    // rename replaces the name in one step, so the program's name points at either the old or the
    // new file at every moment. On failure ".new" is left behind, and the caller removes it.
    if (rename(paths.fresh.c_str(), paths.program.c_str()) != 0) {
        return "cannot rename " + paths.fresh + ": " + std::strerror(errno);
    }
    SyncFolder(paths.folder);
    host.OnUpdateStep(UpdateStep::Replaced);
    return {};
}

// Puts the old build back from its backup, keeping the backup.
void RestoreOldBuild(const UpdatePaths& paths)
{
    // The backup is copied and the copy is renamed over the program, so ".bak" survives. Only if
    // that fails is ".bak" itself renamed onto the program, which uses up the backup; if both
    // fail, the error is only logged.
    const std::string partial = paths.backup + ".part";
    if (RemoveFile(partial) != 0 || CopyFileExclusive(paths.backup, partial) != 0 ||
        rename(partial.c_str(), paths.program.c_str()) != 0) {
        RemoveFile(partial);
        if (rename(paths.backup.c_str(), paths.program.c_str()) != 0) {
            LOG(ERROR) << "Cannot restore " << paths.program << " from " << paths.backup << ": "
                       << std::strerror(errno);
        }
    }
    SyncFolder(paths.folder);
}

} // namespace

int SelfUpdateThread(UpdateHost* host, const UpdateSettings& settings)
{
    if (host == nullptr) {
        LOG(ERROR) << "Thread param be changed to main window point fail.";
        return 0;
    }
    host->SetStatusText(QStringLiteral("正在下载最新版本..."));

    std::string copy = settings.programPath;
    // Short-circuiting keeps the index valid: EndsWith needs at least 4 characters and the size
    // test needs 5. "/opt/app/dl.bin" gives the program "/opt/app/dl"; ".bin" alone, and a name
    // like "/opt/app/.bin" whose base would be empty, are refused.
    if ((copy.empty() && !OwnProgramPath(copy)) || !EndsWith(copy, ".bin") || copy.size() == 4 ||
        copy[copy.size() - 5] == '/') {
        LOG(ERROR) << "The update copy is not named <program>.bin; nothing is replaced.";
        host->SetStatusText(kUpdateDownloadFailed);
        return 0;
    }
    UpdatePaths paths;
    paths.program = copy.substr(0, copy.size() - 4);
    paths.folder = FolderOf(paths.program);
    paths.fresh = paths.program + ".new";
    paths.backup = paths.program + ".bak";

    // The instance that started this copy holds the lock until it has exited; a user's new
    // start waits as well, so nobody runs the program while it is replaced.
    if (!host->AcquireInstanceLock(settings.lockTimeoutMs)) {
        LOG(ERROR) << "The single-instance lock stayed taken; the update is not made.";
        host->SetStatusText(kUpdateDownloadFailed);
        return 0;
    }
    // stat follows a symbolic link to the file it names, which must be a regular file. Its
    // permission bits masked with 0777, without set-id and sticky bits, become the new build's
    // mode.
    struct stat programStat {};
    if (stat(paths.program.c_str(), &programStat) != 0 || !S_ISREG(programStat.st_mode)) {
        LOG(ERROR) << "MoveFile failed! " << paths.program << ": " << std::strerror(errno);
        host->SetStatusText(kUpdateDownloadFailed);
        host->ReleaseInstanceLock();
        return 0;
    }

    std::string version;
    // An empty `why` means the program file is now the new build.
    std::string why = InstallNewBuild(*host, paths, programStat.st_mode & 0777, settings, version);
    if (why.empty()) {
        host->SetStatusText(QStringLiteral("更新成功..."));
        LOG(ERROR) << "Update download success...new RoDovevedoro.exe will be started!";
        // The lock is released before the start so that the new build can take it.
        host->ReleaseInstanceLock();
        pid_t pid = 0;
        const int started = StartProgram(paths.program, std::string(), pid);
        // EndProcess does not return, so execution goes on past this block only when the start
        // failed or the child did not stay up.
        if (started == 0 && ChildStarted(pid, settings.startCheckMs)) {
            host->OnUpdateStep(UpdateStep::Started);
            host->EndProcess();
        }
        // strerror is added only when StartProgram itself failed; a child that exited early only
        // gets "did not start".
        why = "the new build " + version + " did not start" +
              (started != 0 ? std::string(": ") + std::strerror(started) : std::string());
        RestoreOldBuild(paths);
    } else {
        // The program file is still the old build here; only ".new" is cleaned up, and a ".bak"
        // may remain.
        RemoveFile(paths.fresh);
        host->ReleaseInstanceLock();
    }
    host->SetStatusText(kUpdateDownloadFailed);
    LOG(ERROR) << "WriteFile failed! " << why;
    pid_t pid = 0;
    // The old build is started with kFailedStart, and the process ends even when that start fails.
    if (StartProgram(paths.program, kFailedStart, pid) != 0) LOG(ERROR) << "CreateProcess failed";
    host->EndProcess();
    return 0; // not reached
}

} // namespace morv::downloader
