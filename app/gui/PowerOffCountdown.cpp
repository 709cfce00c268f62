/*
 * Shows a countdown the user can cancel and asks the system's login manager over D-Bus to power
 * off. PowerOffCountdown ties the two together: ConfirmPowerOff runs the dialog modally and
 * reports whether time ran out, and only then is PowerOffNow meant to call whichever backend it
 * was given.
 */
#include "app/gui/PowerOffCountdown.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <glog/logging.h>

namespace morv::downloader {

bool LogindPowerOff()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        LOG(ERROR) << "power-off: no system bus";
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
    // Interactive: the login manager may ask the user for the right to power off.
    call << true;
    // The call is sent asynchronously and a local event loop waits for it, so the window keeps
    // painting while logind may be asking the user for permission.
    QDBusPendingCallWatcher watcher(bus.asyncCall(call));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // The loop runs only while the call is still pending; a reply that has already arrived is read
    // at once.
    if (!watcher.isFinished()) loop.exec();
    QDBusPendingReply<> reply = watcher;
    if (reply.isError()) {
        LOG(ERROR) << "power-off refused: " << reply.error().message().toStdString();
        return false;
    }
    return true;
}

PowerOffCountdownDialog::PowerOffCountdownDialog(int seconds, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      m_left(seconds), m_text(new QLabel(this)), m_cancel(new QPushButton(QStringLiteral("取消"), this)),
      m_timer(new QTimer(this))
{
    setWindowTitle(QStringLiteral("提示"));
    setMinimumWidth(300);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(m_cancel, 0, Qt::AlignRight);
    m_cancel->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_timer, &QTimer::timeout, this, &PowerOffCountdownDialog::Tick);
    m_timer->start(1000);
    ShowLeft();
}

void PowerOffCountdownDialog::Tick()
{
    // Decrement first: with 30 seconds the text reads 29 after the first second, and the dialog
    // accepts on the thirtieth tick; a start of 0 or less accepts on the first tick.
    if (--m_left <= 0) {
        m_timer->stop();
        accept();
        return;
    }
    ShowLeft();
}

void PowerOffCountdownDialog::ShowLeft()
{
    m_text->setText(QStringLiteral("下载完毕，%1 秒后自动关机。").arg(m_left));
}

PowerOffCountdown::PowerOffCountdown(Backend backend, int seconds, QWidget* parent)
    : m_backend(std::move(backend)), m_seconds(seconds), m_parent(parent)
{
}

bool PowerOffCountdown::ConfirmPowerOff()
{
    PowerOffCountdownDialog dialog(m_seconds, m_parent);
    if (dialog.exec() != QDialog::Accepted) {
        LOG(ERROR) << "power-off cancelled by the user";
        return false;
    }
    return true;
}

bool PowerOffCountdown::PowerOffNow()
{
    // An empty backend counts as a refusal instead of being called.
    return m_backend && m_backend();
}

} // namespace morv::downloader
