// The engine calls that the application makes, behind one narrow interface: the application's
// logic runs against a fake in unit tests and against libknbt (KnbtEngine) in the program.
//
// Every call has the meaning of the KNBT_ function it names (engine/knbt.h). The application
// makes the downloader queries from its UI thread only; Initialize runs on the torrent thread.
#ifndef KNBT_APP_CORE_DOWNLOADENGINE_H
#define KNBT_APP_CORE_DOWNLOADENGINE_H

#include "engine/knbt.h"

#include <cstdint>
#include <string>

namespace morv::downloader {

// The arguments of one downloader's creation (KNBT_Downloader_Initialize).
struct DownloaderParams {
    std::u16string torrentFile;
    std::u16string saveFolder;
    std::u16string resumeFile;
    std::int32_t storageMode = 1; // sparse files
    bool paused = false;
    bool seedMode = false;
    bool customProtocol = true; // the private protocol identifier
    bool compression = true;    // block compression allowed
};

class DownloadEngine {
public:
    virtual ~DownloadEngine() = default;

    virtual void SetDownloadResultCallback(KNBT_RESULT_CALLBACK callback) = 0;
    virtual bool Startup(const KNBT_STARTUP_PARAM& param) = 0;
    virtual bool AddHoleServer(const std::string& address, std::int32_t port) = 0;
    // Bytes per second; 0 or a negative value lifts the limit.
    virtual void SetUploadSpeedLimit(std::int32_t bytesPerSecond) = 0;
    virtual void SetDownloadSpeedLimit(std::int32_t bytesPerSecond) = 0;

    // Null when the engine refuses the torrent.
    virtual KNBT_DOWNLOADER Initialize(const DownloaderParams& params) = 0;
    // Pauses the torrent, writes its resume file and removes it from the engine.
    virtual void Release(KNBT_DOWNLOADER handle) = 0;

    virtual KNBT_DOWNLOADER_STATE GetState(KNBT_DOWNLOADER handle) = 0;
    virtual std::uint64_t GetTotalFileSize(KNBT_DOWNLOADER handle) = 0;
    virtual std::uint64_t GetDownloadedBytes(KNBT_DOWNLOADER handle) = 0;
    virtual float GetProgress(KNBT_DOWNLOADER handle) = 0;             // percent
    virtual std::int32_t GetDownloadSpeed(KNBT_DOWNLOADER handle) = 0; // bytes per second
};

// libknbt itself (link knbt_appcore_engine together with knbt).
class KnbtEngine : public DownloadEngine {
public:
    void SetDownloadResultCallback(KNBT_RESULT_CALLBACK callback) override;
    bool Startup(const KNBT_STARTUP_PARAM& param) override;
    bool AddHoleServer(const std::string& address, std::int32_t port) override;
    void SetUploadSpeedLimit(std::int32_t bytesPerSecond) override;
    void SetDownloadSpeedLimit(std::int32_t bytesPerSecond) override;
    KNBT_DOWNLOADER Initialize(const DownloaderParams& params) override;
    void Release(KNBT_DOWNLOADER handle) override;
    KNBT_DOWNLOADER_STATE GetState(KNBT_DOWNLOADER handle) override;
    std::uint64_t GetTotalFileSize(KNBT_DOWNLOADER handle) override;
    std::uint64_t GetDownloadedBytes(KNBT_DOWNLOADER handle) override;
    float GetProgress(KNBT_DOWNLOADER handle) override;
    std::int32_t GetDownloadSpeed(KNBT_DOWNLOADER handle) override;
};

} // namespace morv::downloader

#endif
