// The settings dialog's view of the application: the context's settings record, the stored
// settings and the controller's power-off choice.
#ifndef KNBT_APP_GUI_CONTROLLERSETTINGSHOST_H
#define KNBT_APP_GUI_CONTROLLERSETTINGSHOST_H

#include "app/gui/SettingsHost.h"

namespace morv::downloader {

class DownloadController;

class ControllerSettingsHost : public SettingsHost {
public:
    explicit ControllerSettingsHost(DownloadController& controller) : m_controller(controller) {}

    Values CurrentSettings() const override;
    void SetLimitFlags(bool upload, bool download) override;
    void SetUploadLimit(std::uint32_t kbPerSecond) override;
    void SetDownloadLimit(std::uint32_t kbPerSecond) override;
    void SetAutoShutdown(bool on) override;
    void SetUserReport(bool on) override;
    void ResetSettings() override;

private:
    DownloadController& m_controller;
};

} // namespace morv::downloader

#endif
