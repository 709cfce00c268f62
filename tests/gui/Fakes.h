// Stand-ins for what the main window works with: the tray (the offscreen platform has none),
// the desktop and the settings.
#ifndef KNBT_TESTS_GUI_FAKES_H
#define KNBT_TESTS_GUI_FAKES_H

#include <QMenu>
#include <QPointer>

#include "app/gui/Desktop.h"
#include "app/gui/SettingsHost.h"
#include "app/gui/TrayIcon.h"

#include <vector>

namespace morv::downloader::test {

// Records what the window asks of the tray.
class FakeTray : public TrayIcon {
public:
    explicit FakeTray(bool available) : m_available(available) {}

    bool IsAvailable() const override { return m_available; }
    void Add(const QIcon& i, const QString& t, QMenu* m) override
    {
        added = true;
        icon = i;
        tip = t;
        menu = m;
    }
    void Remove() override { added = false; }
    bool IsAdded() const override { return added; }

    // A double click on the icon.
    void DoubleClick() { emit restoreRequested(); }

    bool added = false;
    QIcon icon;
    QString tip;
    QPointer<QMenu> menu;

private:
    bool m_available;
};

// Records what it is asked to open; files open when `handlerStarts`.
class FakeDesktop : public Desktop {
public:
    bool handlerStarts = true;
    std::vector<QUrl> urls;
    std::vector<QString> files;

    void OpenUrl(const QUrl& url) override { urls.push_back(url); }
    void OpenFile(const QString& path, const QString&, OpenDone done) override
    {
        files.push_back(path);
        done(handlerStarts, handlerStarts ? QString() : QStringLiteral("no handler"));
    }
};

// Settings that stay as they are set here.
class StubSettings : public SettingsHost {
public:
    Values values;

    Values CurrentSettings() const override { return values; }
    void SetLimitFlags(bool, bool) override {}
    void SetUploadLimit(std::uint32_t) override {}
    void SetDownloadLimit(std::uint32_t) override {}
    void SetAutoShutdown(bool) override {}
    void SetUserReport(bool) override {}
    void ResetSettings() override {}
};

} // namespace morv::downloader::test

#endif
