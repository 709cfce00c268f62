// The notification-area icon of the main window, behind an interface: the window works the
// same with the system's tray, with a stand-in in tests, and where there is no tray at all.
#ifndef KNBT_APP_GUI_TRAYICON_H
#define KNBT_APP_GUI_TRAYICON_H

#include <QIcon>
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace morv::downloader {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the desktop offers a tray; without one the window never hides.
    virtual bool IsAvailable() const = 0;
    // Shows the icon with its tip; `menu` opens on the icon's context request.
    virtual void Add(const QIcon& icon, const QString& tip, QMenu* menu) = 0;
    virtual void Remove() = 0;
    virtual bool IsAdded() const = 0;

signals:
    // A double click on the icon: the window comes back.
    void restoreRequested();
};

// The system's tray (QSystemTrayIcon).
class SystemTrayIcon : public TrayIcon {
    Q_OBJECT
public:
    explicit SystemTrayIcon(QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    bool IsAvailable() const override;
    void Add(const QIcon& icon, const QString& tip, QMenu* menu) override;
    void Remove() override;
    bool IsAdded() const override;

private:
    QSystemTrayIcon* m_icon;
};

} // namespace morv::downloader

#endif
