// Powering the computer off at the end of the last file, when the user chose it for this run.
// The program's implementation asks the system's login manager (which honours inhibitors);
// tests use a stand-in. Called on the UI thread.
#ifndef KNBT_APP_CORE_POWEROFF_H
#define KNBT_APP_CORE_POWEROFF_H

namespace morv::downloader {

class PowerOff {
public:
    virtual ~PowerOff() = default;
    // The user's last chance to keep the computer on; false when the user cancelled (the
    // download then ends as if no power-off had been chosen). Comes before anything is released.
    virtual bool ConfirmPowerOff() = 0;
    // Asks for the power-off; false when it was refused or failed (the program then keeps
    // running with its last status text).
    virtual bool PowerOffNow() = 0;
};

} // namespace morv::downloader

#endif
