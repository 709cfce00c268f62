/*
 * Adapts the SettingsHost interface to a DownloadController. Current values are read from the
 * context's settings record. Limits, limit flags, the user-report switch and resets go to the
 * controller's stored settings, while the power-off choice goes to the controller itself.
 */
#include "app/gui/ControllerSettingsHost.h"

#include <algorithm>
#include <limits>

#include "app/core/DownloadController.h"

namespace morv::downloader {

namespace {

// The dialog passes at most 65535; anything larger would not fit the store's signed field.
std::int32_t Kb(std::uint32_t kb)
{
    // Example: 65535 passes unchanged, and 3000000000 becomes 2147483647.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(kb, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

SettingsHost::Values ControllerSettingsHost::CurrentSettings() const
{
    const DownloadSettings& s = m_controller.Context().settings;
    Values v;
    v.uploadLimit = s.UploadLimit;
    v.isUploadLimit = s.IsUploadLimit;
    v.downLoadLimit = s.DownLoadLimit;
    v.isDownLoadLimit = s.IsDownLoadLimit;
    v.autoShutdown = s.autoShutdown;
    return v;
}

void ControllerSettingsHost::SetLimitFlags(bool upload, bool download)
{
    m_controller.Settings().SetLimitFlags(upload, download);
}

void ControllerSettingsHost::SetUploadLimit(std::uint32_t kbPerSecond)
{
    m_controller.Settings().SetUploadLimit(Kb(kbPerSecond));
}

void ControllerSettingsHost::SetDownloadLimit(std::uint32_t kbPerSecond)
{
    m_controller.Settings().SetDownloadLimit(Kb(kbPerSecond));
}

void ControllerSettingsHost::SetAutoShutdown(bool on)
{
    m_controller.SetAutoShutdown(on);
}

void ControllerSettingsHost::SetUserReport(bool on)
{
    m_controller.Settings().SetUserReport(on);
}

void ControllerSettingsHost::ResetSettings()
{
    m_controller.Settings().ResetSettings();
}

} // namespace morv::downloader
