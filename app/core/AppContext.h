// The application's one context object: the product defaults, the start case, the folders and
// the state that the controller, the settings and the windows share. It is created by main()
// and handed to whoever needs it; there is no process-wide instance.
//
// Everything here belongs to the UI thread, except the hand-over (TorrentHandoff.h), which the
// torrent thread shares.
#ifndef KNBT_APP_CORE_APPCONTEXT_H
#define KNBT_APP_CORE_APPCONTEXT_H

#include "app/core/AppState.h"
#include "app/core/TorrentHandoff.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace morv::downloader {

// The program's own version.
inline constexpr char kProgramVersion[] = "1.0.0.34308";

// The product defaults of the embedded INI.
struct ProductDefaults {
    std::string productName;             // last component of the log and work folders
    std::uint64_t installPacketSize = 0; // bytes of the whole package
    QString productTitle;
    QString configUrl;              // configureFileDownloadUrl
    std::string productRegistryKey; // key of the settings store
    std::string singleApplicationMutex;
    std::string statisticsUrl;
    std::string websiteUrl;

    // Reads every key from the embedded INI (built-in defaults for missing keys).
    static ProductDefaults FromEmbeddedIni();
};

// How the program was started (from its command line).
struct StartCase {
    bool binStart = false;     // the self-update copy: "bin_start;<address>"
    bool updateFailed = false; // restarted after a failed update: "updateFailed;start"
    QString updateUrl;         // with binStart: the new build's address
};

struct AppContext {
    ProductDefaults defaults;
    StartCase startCase;

    std::string settingKey; // productRegistryKey + "\\Setting"
    QString workFolder;     // private per-user folder: archives, torrents, resume files
    QString logFolder;      // the diagnostic log
    QString downPath;       // the save folder

    AppState appState = kAppPreparing;
    DownloadFileList fileList;
    DownloadSettings settings;
    DownloadInfoTable infoTable;

    QString resumeFile;         // resume file of the file in progress
    bool hadResumeData = false; // the file in progress started from resume data
    bool dataOnDisk = false;    // data of the file in progress was on disk before its downloader
    bool diskChecked = false;   // the free-space check ran for the file in progress

    // Current downloader, stop flag and hand-over event, shared with the torrent thread.
    std::shared_ptr<TorrentHandoff> handoff = std::make_shared<TorrentHandoff>();
};

} // namespace morv::downloader

#endif
