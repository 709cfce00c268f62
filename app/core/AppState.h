// The records that the application's pieces share: the state code that the progress poll steps
// through, the package file list, the download settings, the rows of the information dialog,
// and the texts that byte counts and durations are shown as.
//
// The records are plain values owned by the UI thread (see AppContext.h); the formatting
// functions keep no state and run on any thread.
#ifndef KNBT_APP_CORE_APPSTATE_H
#define KNBT_APP_CORE_APPSTATE_H

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>

namespace morv::downloader {

// The codes of the main state (no other code is used).
enum AppState : int {
    kAppFailed = 8,        // the engine reported an error for the file; the next poll settles it
    kAppPreparing = 9,     // no downloader has been created since start
    kAppFileFinished = 10, // the engine reported the file complete; the next poll settles it
    kAppRunning = 11,      // the file in progress has a downloader that the poll follows
    kAppIdle = 13,         // the last settled file is handled, or the sequence was stopped
};

// Result of one package file.
enum FileResult : std::uint32_t {
    kFileSucceeded = 0,
    kFileFailed = 1,
    kFileNotStarted = 4,
};

constexpr int kMaxPackageFiles = 8; // the configuration names at most 7

// The package files, as the server configuration lists them, and the outcome of this run.
struct DownloadFileList {
    std::array<QString, kMaxPackageFiles> CurUrl;     // each file's address (information rows)
    std::array<QString, kMaxPackageFiles> TorrentUrl; // each file's torrent archive (a zip)
    std::uint32_t fileCount = 1;                      // files of the package, 1 to 7
    std::uint32_t doneCount = 0;                      // leading files of this run that completed successfully
    std::array<QString, kMaxPackageFiles> savedPath;  // where each file's data lands
    std::array<std::uint32_t, kMaxPackageFiles> result{kFileNotStarted, kFileNotStarted, kFileNotStarted,
                                                       kFileNotStarted, kFileNotStarted, kFileNotStarted,
                                                       kFileNotStarted, kFileNotStarted};
    std::uint32_t current = 0; // files taken in this run; the file in progress is current - 1
};

// The download settings; the limits are in KB per second.
struct DownloadSettings {
    std::uint32_t UploadLimit = 0;
    bool IsUploadLimit = false;
    std::uint32_t DownLoadLimit = 0;
    bool IsDownLoadLimit = false;
    bool UseP2P = true;          // stored preference; no behaviour depends on it
    bool FileCheck = true;       // stored preference; no behaviour depends on it
    bool autoShutdown = false;   // power off when the last file is complete; this run only
    bool UserReport = false;     // stored preference; no behaviour depends on it
    std::uint32_t fileCount = 1; // the count as parsed from the server configuration (0 to 7)

    // Every field to its default (the file count too; see ResetSettings for the one that keeps it).
    void SetDefaults() { *this = DownloadSettings{}; }
};

// One row of the information dialog. Texts are at most 19 characters (the url 260).
struct DownloadInfoRow {
    QString url;
    QString status;  // "NULL", "Downloading" or "Finished"
    QString total;   // FormatSize text
    QString done;    // FormatSize text
    QString elapsed; // FormatDuration text
    QString speed;   // FormatSize text without a unit of time
    // When the file's downloader was created: a monotonic time, so that a change of the clock
    // cannot make the elapsed time jump or wrap.
    std::chrono::steady_clock::time_point start{};
};

struct DownloadInfoTable {
    int count = 0; // valid rows
    std::array<DownloadInfoRow, kMaxPackageFiles> rows;
};

// "1.50 KB", "9.50 GB", "1023 Byte": binary units, two decimals.
QString FormatSize(std::uint64_t bytes);
// As FormatSize, but everything below 1 GB in MB ("0.00 MB").
QString FormatSizeMB(std::uint64_t bytes);
// "hh:mm:ss"; the hours are not limited to two digits.
QString FormatDuration(std::uint32_t seconds);
// Milliseconds from `start` to `now`; 0 when `now` is earlier.
std::uint64_t GetElapsedMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point start);

} // namespace morv::downloader

#endif
