// A small program in place of the downloader for the self-update tests: it runs the same
// version check and update code, starts the way the downloader starts, and writes what it does
// to a log that the tests read. Built at two versions (STANDIN_VERSION).
//
// Environment: KNBT_STANDIN_LOG (the log, appended to), KNBT_STANDIN_CONFIG_URL (the server
// configuration's address), KNBT_STANDIN_LOCK (the single-instance lock file),
// KNBT_STANDIN_STOP_AT (an update step at which the process kills itself with SIGKILL),
// KNBT_STANDIN_START_CHECK_MS (how long a started build must stay up to count as started),
// KNBT_STANDIN_PROGRAM_PATH (the program file that the update would replace; empty: its own).
#include "app/core/Startup.h"
#include "app/core/update/SelfUpdate.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#ifndef STANDIN_VERSION
#error "STANDIN_VERSION names the stand-in's version"
#endif

using namespace morv::downloader;

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

void Log(const std::string& line)
{
    const int fd = open(Env("KNBT_STANDIN_LOG").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // One write per line: lines of several processes do not mix.
    if (write(fd, text.data(), text.size()) < 0) {}
    close(fd);
}

class StandInHost : public UpdateHost {
public:
    void SetStatusText(const QString& text) override { Log("status " + text.toStdString()); }
    void ShowSizeEstimateAndStart() override { Log(std::string("ready ") + STANDIN_VERSION); }

    bool TryLock()
    {
        if (lock_ < 0) lock_ = open(Env("KNBT_STANDIN_LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return lock_ >= 0 && flock(lock_, LOCK_EX | LOCK_NB) == 0;
    }
    bool AcquireInstanceLock(int timeoutMs) override
    {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            if (TryLock()) {
                Log("locked");
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    void ReleaseInstanceLock() override
    {
        if (lock_ >= 0) close(lock_);
        lock_ = -1;
    }
    void OnUpdateStep(UpdateStep step) override
    {
        Log(std::string("step ") + UpdateStepName(step));
        if (Env("KNBT_STANDIN_STOP_AT") == UpdateStepName(step)) kill(getpid(), SIGKILL);
    }
    [[noreturn]] void EndProcess() override
    {
        Log(std::string("end ") + STANDIN_VERSION);
        _exit(0);
    }

private:
    int lock_ = -1;
};

} // namespace

int main(int argc, char** argv)
{
    const std::string commandLine = argc > 1 ? argv[1] : "";
    Log(std::string("start ") + STANDIN_VERSION + " [" + commandLine + "]");

    StandInHost host;
    UpdateSettings settings;
    settings.programVersion = STANDIN_VERSION;
    settings.configUrl = QString::fromStdString(Env("KNBT_STANDIN_CONFIG_URL"));
    settings.download.attempts = 2;
    settings.download.pauseMs = 10;
    settings.download.timeoutSeconds = 20;
    settings.lockTimeoutMs = 60000;
    settings.programPath = Env("KNBT_STANDIN_PROGRAM_PATH");
    if (!Env("KNBT_STANDIN_START_CHECK_MS").empty()) {
        settings.startCheckMs = std::atoi(Env("KNBT_STANDIN_START_CHECK_MS").c_str());
    }

    const StartCase start = ParseCommandLine(QString::fromStdString(commandLine));
    if (start.binStart) {
        settings.updateUrl = start.updateUrl;
        std::thread([&] { SelfUpdateThread(&host, settings); }).join();
        Log("copy stays open");
        return 0;
    }
    if (!host.TryLock()) {
        Log("another instance runs");
        return 0;
    }
    if (start.updateFailed) {
        host.ShowSizeEstimateAndStart();
    } else {
        std::thread([&] { VersionCheckThread(&host, settings); }).join();
    }
    Log(std::string("done ") + STANDIN_VERSION);
    return 0;
}
