// The lasting settings of the user: the speed limits and the stored preferences under the
// product key's "Setting" subkey, the save folder and the settings' version under the product
// key, all in the per-user settings store. The working copy is the context's `settings`.
//
// Limits are KB per second in the store; the engine takes bytes per second, computed in 64 bits
// and clamped to the engine's largest limit (a large limit must never wrap into "no limit").
// Store failures are logged, never shown. UI thread.
#ifndef KNBT_APP_CORE_APPSETTINGS_H
#define KNBT_APP_CORE_APPSETTINGS_H

#include "app/core/AppContext.h"
#include "app/core/DownloadEngine.h"
#include "platform/SettingsStore.h"

#include <cstdint>
#include <optional>

namespace morv::downloader {

// kb x 1024, clamped to the engine's 32-bit range; 0 stays 0.
std::int32_t LimitBytesPerSecond(std::uint64_t kb);

class AppSettings {
public:
    AppSettings(AppContext& context, platform::SettingsStore& store, DownloadEngine& engine);

    // Fills the record from the "Setting" subkey (created when missing; a new key is not read).
    void LoadSettings();
    // Passes the limit to the engine (kb < 1: no limit) and, when its switch is on, stores it.
    bool SetUploadLimit(std::int32_t kb);
    bool SetDownloadLimit(std::int32_t kb);
    // Stores both switches (the subkey is not created).
    bool SetLimitFlags(bool isUpload, bool isDownload);
    // Stores the feedback preference (the subkey is created when missing).
    void SetUserReport(bool flag);
    // Defaults into the record (keeping the file count) and the store; lifts the upload limit.
    void ResetSettings();
    // Stores the save folder.
    void SaveDownPath(const QString& path);
    // The stored save folder, trimmed; the user's download folder when there is none.
    QString LoadDownPath();

    // The stored settings' version ("Version" under the product key): when it is missing or
    // differs from the program's, the settings are reset and the version written.
    void CheckStoredVersion();

    // Passes the record's limits whose switches are on to the engine.
    void ApplyStoredLimits();
    // The engine's start has returned: limits set before it reach the engine now (the last of
    // each kind), later ones at once. Nothing calls the engine before its start has returned.
    void OnEngineStarted();

private:
    void PassUploadLimit(std::int32_t bytesPerSecond);
    void PassDownloadLimit(std::int32_t bytesPerSecond);

    AppContext& context_;
    platform::SettingsStore& store_;
    DownloadEngine& engine_;
    bool engineStarted_ = false;
    std::optional<std::int32_t> pendingUpload_;
    std::optional<std::int32_t> pendingDownload_;
};

} // namespace morv::downloader

#endif
