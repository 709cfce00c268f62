// What the settings dialog reads and changes: the stored speed limits with their switches and
// this run's power-off choice. The main window hands it the application's own settings.
#ifndef KNBT_APP_GUI_SETTINGSHOST_H
#define KNBT_APP_GUI_SETTINGSHOST_H

#include <cstdint>

namespace morv::downloader {

class SettingsHost {
public:
    struct Values {
        std::uint32_t uploadLimit = 0; // KB per second
        bool isUploadLimit = false;
        std::uint32_t downLoadLimit = 0; // KB per second
        bool isDownLoadLimit = false;
        bool autoShutdown = false;
    };

    virtual ~SettingsHost() = default;

    virtual Values CurrentSettings() const = 0;
    // Each stores at once (and the limits reach the engine).
    virtual void SetLimitFlags(bool upload, bool download) = 0;
    virtual void SetUploadLimit(std::uint32_t kbPerSecond) = 0;
    virtual void SetDownloadLimit(std::uint32_t kbPerSecond) = 0;
    virtual void SetAutoShutdown(bool on) = 0;
    virtual void SetUserReport(bool on) = 0;
    // Back to the defaults, stored and applied.
    virtual void ResetSettings() = 0;
};

} // namespace morv::downloader

#endif
