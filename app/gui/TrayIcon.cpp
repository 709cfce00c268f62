/*
 * Wraps QSystemTrayIcon: Add sets the icon, tip and context menu and shows it, Remove hides it,
 * and IsAdded reports its visibility.
 */
#include "app/gui/TrayIcon.h"

#include <QSystemTrayIcon>

namespace morv::downloader {

SystemTrayIcon::SystemTrayIcon(QObject* parent) : TrayIcon(parent), m_icon(new QSystemTrayIcon(this))
{
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single clicks emit nothing; only a double click brings the window back.
        if (reason == QSystemTrayIcon::DoubleClick) emit restoreRequested();
    });
}

SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::IsAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayIcon::Add(const QIcon& icon, const QString& tip, QMenu* menu)
{
    m_icon->setIcon(icon);
    m_icon->setToolTip(tip);
    m_icon->setContextMenu(menu);
    m_icon->show();
}

void SystemTrayIcon::Remove()
{
    m_icon->hide();
}

bool SystemTrayIcon::IsAdded() const
{
    return m_icon->isVisible();
}

} // namespace morv::downloader
