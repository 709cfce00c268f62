// Powering the computer off at the end of the download: a countdown that the user can cancel,
// then the system's login manager (logind's PowerOff over D-Bus), which honours inhibitors and
// never forces anything. Tests and the demo hand in a stand-in for the login manager.
#ifndef KNBT_APP_GUI_POWEROFFCOUNTDOWN_H
#define KNBT_APP_GUI_POWEROFFCOUNTDOWN_H

#include <QDialog>

#include <functional>

#include "app/core/PowerOff.h"

class QLabel;
class QPushButton;
class QTimer;

namespace morv::downloader {

// Asks logind to power off; true when it accepted. The window stays responsive meanwhile.
bool LogindPowerOff();

// The countdown window: closes with Accepted when the time is up, Rejected on "取消".
class PowerOffCountdownDialog : public QDialog {
    Q_OBJECT
public:
    explicit PowerOffCountdownDialog(int seconds, QWidget* parent = nullptr);

    int SecondsLeft() const { return m_left; }
    QLabel* Text() const { return m_text; }
    QPushButton* CancelButton() const { return m_cancel; }

private:
    void Tick();
    void ShowLeft();

    int m_left;
    QLabel* m_text;
    QPushButton* m_cancel;
    QTimer* m_timer;
};

class PowerOffCountdown : public PowerOff {
public:
    using Backend = std::function<bool()>;

    // `backend` powers off (LogindPowerOff in the program).
    PowerOffCountdown(Backend backend, int seconds = 30, QWidget* parent = nullptr);

    // Shows the countdown; false when the user cancelled it.
    bool ConfirmPowerOff() override;
    // The backend; false when it refused.
    bool PowerOffNow() override;

private:
    Backend m_backend;
    int m_seconds;
    QWidget* m_parent;
};

} // namespace morv::downloader

#endif
