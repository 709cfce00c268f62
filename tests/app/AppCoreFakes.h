// Stand-ins for the application core's collaborators: an engine whose downloaders the test
// steers, a view that records what it is told, a download routine that copies from a folder,
// a power-off that only counts.
#ifndef KNBT_TESTS_APP_APPCOREFAKES_H
#define KNBT_TESTS_APP_APPCOREFAKES_H

#include "app/core/ControllerView.h"
#include "app/core/DownloadEngine.h"
#include "app/core/PowerOff.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace knbt::test {

using morv::downloader::DownloaderParams;

// Each downloader lives in one vector under one mutex for its whole life. A handle encodes the
// downloader's index, and released downloaders stay in the list, so their handles keep resolving.
class FakeEngine : public morv::downloader::DownloadEngine {
public:
    struct Downloader {
        DownloaderParams params;
        KNBT_DOWNLOADER_STATE state = KNBT_STATE_QUEUED;
        float progress = 0;
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        std::int32_t speed = 0;
        bool released = false;
    };

    // The result callback is dropped, and startup and hole-server calls always succeed.
    void SetDownloadResultCallback(KNBT_RESULT_CALLBACK) override {}
    bool Startup(const KNBT_STARTUP_PARAM&) override { return true; }
    bool AddHoleServer(const std::string&, std::int32_t) override { return true; }
    // Each call is appended in order, so a test can check every limit that was passed, not just
    // the last one.
    void SetUploadSpeedLimit(std::int32_t bytesPerSecond) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uploadLimits.push_back(bytesPerSecond);
    }
    void SetDownloadSpeedLimit(std::int32_t bytesPerSecond) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        downloadLimits.push_back(bytesPerSecond);
    }
    KNBT_DOWNLOADER Initialize(const DownloaderParams& params) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With refuse set, no downloader is created and the returned handle is null.
        if (refuse) return nullptr;
        // The new downloader starts queued with all figures at zero, and its handle is made from
        // its new index.
        downloaders_.push_back(Downloader{params});
        return HandleOf(downloaders_.size() - 1);
    }
    void Release(KNBT_DOWNLOADER handle) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Downloader& d = At(handle);
        d.released = true;
        // The hook runs while the mutex is held, so it must not call any locking member of this
        // engine; that would lock the non-recursive mutex twice.
        if (writeResumeOnRelease) writeResumeOnRelease(d);
    }
    // Each getter takes the lock through Get and reads one field of the copy it returns.
    KNBT_DOWNLOADER_STATE GetState(KNBT_DOWNLOADER handle) override { return Get(handle).state; }
    std::uint64_t GetTotalFileSize(KNBT_DOWNLOADER handle) override { return Get(handle).total; }
    std::uint64_t GetDownloadedBytes(KNBT_DOWNLOADER handle) override { return Get(handle).done; }
    float GetProgress(KNBT_DOWNLOADER handle) override { return Get(handle).progress; }
    std::int32_t GetDownloadSpeed(KNBT_DOWNLOADER handle) override { return Get(handle).speed; }

    // Test side.
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return downloaders_.size();
    }
    Downloader Get(KNBT_DOWNLOADER handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return At(handle);
    }
    Downloader Nth(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Downloaders are indexed by creation order; at() throws std::out_of_range past the end.
        return downloaders_.at(n);
    }
    void SetState(std::size_t n, KNBT_DOWNLOADER_STATE state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        downloaders_.at(n).state = state;
    }
    void SetFigures(std::size_t n, float progress, std::uint64_t done, std::uint64_t total, std::int32_t speed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Downloader& d = downloaders_.at(n);
        d.progress = progress;
        d.done = done;
        d.total = total;
        d.speed = speed;
    }
    static KNBT_DOWNLOADER HandleOf(std::size_t n)
    {
        // Example: index 2 gives 0x1000 + 32 = 0x1020, and At turns that back into (0x1020 -
        // 0x1000) / 16 = 2. No index gives a null handle.
        return reinterpret_cast<KNBT_DOWNLOADER>(static_cast<std::uintptr_t>(0x1000 + 16 * n));
    }

    bool refuse = false;
    std::vector<std::int32_t> uploadLimits;
    std::vector<std::int32_t> downloadLimits;
    // Runs under the engine's lock when a downloader is released (e.g. writes its resume file).
    std::function<void(Downloader&)> writeResumeOnRelease;

private:
    Downloader& At(KNBT_DOWNLOADER handle)
    {
        // Callers already hold the mutex; a handle outside the list makes at() throw
        // std::out_of_range.
        const auto n = (reinterpret_cast<std::uintptr_t>(handle) - 0x1000) / 16;
        return downloaders_.at(n);
    }
    std::mutex mutex_;
    std::vector<Downloader> downloaders_;
};

class RecordingView : public morv::downloader::ControllerView {
public:
    // Status texts pile up in order; Status returns the latest one, or an empty string before any
    // arrives.
    void SetStatusText(const QString& text) override { statusTexts << text; }
    void SetStartEnabled(bool enabled) override { startEnabled = enabled; }
    void SetBrowseEnabled(bool enabled) override { browseEnabled = enabled; }
    void SetProgress(int position, const QString& text) override
    {
        progress = position;
        progressText = text;
    }
    void SetSavePath(const QString& path) override { savePath = path; }
    // Each message is kept as the caption, a colon and then the text.
    void ShowMessage(const QString& text, const QString& caption) override { messages << caption + ": " + text; }
    bool ConfirmSavePath(const QString&) override
    {
        ++savePathQuestions;
        // The hook runs after the count goes up and before the preset answer is returned.
        if (whileSavePathQuestion) whileSavePathQuestion();
        return confirmSavePath;
    }
    QString ChooseFolder() override { return chosenFolder; }
    bool ConfirmQuitUnfinished() override
    {
        ++quitQuestions;
        return confirmQuit;
    }
    void ShowResult(const morv::downloader::DownloadFileList& files, KNBT_DOWNLOADER handle) override
    {
        // Only the latest file list and handle are kept, while the counter records how many
        // results came in.
        ++results;
        resultFiles = files;
        resultHandle = handle;
    }
    void HideForQuit() override { hidden = true; }
    void EndProgram(int exitCode) override { endCode = exitCode; }

    QString Status() const { return statusTexts.isEmpty() ? QString() : statusTexts.back(); }

    QStringList statusTexts;
    bool startEnabled = false;
    bool browseEnabled = false;
    // Stays -1 until SetProgress is first called, just as endCode stays -1 until EndProgram.
    int progress = -1;
    QString progressText;
    QString savePath;
    QStringList messages;
    bool confirmSavePath = true;
    int savePathQuestions = 0;
    std::function<void()> whileSavePathQuestion; // runs while the question is open
    QString chosenFolder;
    bool confirmQuit = true;
    int quitQuestions = 0;
    int results = 0;
    morv::downloader::DownloadFileList resultFiles;
    KNBT_DOWNLOADER resultHandle = nullptr;
    bool hidden = false;
    int endCode = -1;
};

class CountingPowerOff : public morv::downloader::PowerOff {
public:
    bool ConfirmPowerOff() override
    {
        ++confirmations;
        return confirm;
    }
    bool PowerOffNow() override
    {
        ++calls;
        // Always reports success and only counts the call.
        return true;
    }
    bool confirm = true; // false: the user cancels the countdown
    int confirmations = 0;
    int calls = 0;
};

// Serves "http://server/<name>" from a folder; 404 for anything else. Records the cap that each
// fetch was given. Thread-safe.
class FolderFetch {
public:
    explicit FolderFetch(std::string folder) : folder_(std::move(folder)) {}
    std::uint32_t operator()(const std::string& url, const std::string& path, std::uint64_t maxBytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Every request is recorded before its URL is checked, so refused and failed fetches
            // show up too. A repeated URL keeps only its latest cap.
            fetched_.push_back(url);
            caps_[url] = maxBytes;
        }
        const std::string prefix = "http://server/";
        if (url.compare(0, prefix.size(), prefix) != 0) return 404;
        const std::filesystem::path source = folder_ + "/" + url.substr(prefix.size());
        std::error_code ec;
        if (!std::filesystem::is_regular_file(source, ec)) return 404;
        // The whole file is copied; maxBytes is only recorded.
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
        // 0 means the file was copied, 5 means the copy failed, and 404 means an unknown URL or a
        // missing file.
        return ec ? 5u : 0u;
    }
    std::vector<std::string> Fetched()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy of the list is taken under the lock, so a test can read it while fetches may
        // still be running.
        return fetched_;
    }
    // The cap of the latest fetch of `url`; 0 when it was not fetched.
    std::uint64_t CapOf(const std::string& url)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = caps_.find(url);
        return it != caps_.end() ? it->second : 0;
    }

private:
    std::string folder_;
    std::mutex mutex_;
    std::vector<std::string> fetched_;
    std::map<std::string, std::uint64_t> caps_;
};

} // namespace knbt::test

#endif
