#include "fingerprint/FaultGuard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace knbt::fingerprint {
namespace {

struct GuardFrame {
    sigjmp_buf env;
    GuardFrame* previous = nullptr;
};

thread_local GuardFrame* tlsFrame = nullptr;

std::mutex installMutex;
int installCount = 0;
struct sigaction previousSegv {};
struct sigaction previousBus {};

void PassOn(int sig, siginfo_t* info, void* context)
{
    const struct sigaction& previous = sig == SIGSEGV ? previousSegv : previousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    const bool sent = info == nullptr || info->si_code <= 0;
    if (previous.sa_handler == SIG_IGN && sent)
        return;
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // A real fault repeats on return and now ends the process, as it would have without
        // us (the kernel does not let a fault be ignored); a sent signal is raised again.
        signal(sig, SIG_DFL);
        if (sent)
            raise(sig);
        return;
    }
    previous.sa_handler(sig);
}

void OnFault(int sig, siginfo_t* info, void* context)
{
    GuardFrame* frame = tlsFrame;
    // si_code > 0: raised by the kernel for this thread's own access, not sent by someone.
    if (frame != nullptr && info != nullptr && info->si_code > 0)
        siglongjmp(frame->env, 1);
    PassOn(sig, info, context);
}

bool IsOurs(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnFault;
}

class HandlerInstallation {
public:
    HandlerInstallation()
    {
        std::lock_guard<std::mutex> lock(installMutex);
        if (installCount++ > 0)
            return;
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // The handlers found are saved before ours goes in, so a fault that arrives in between
        // already finds where to go.
        sigaction(SIGSEGV, nullptr, &previousSegv);
        sigaction(SIGBUS, nullptr, &previousBus);
        sigaction(SIGSEGV, &action, nullptr);
        sigaction(SIGBUS, &action, nullptr);
    }

    ~HandlerInstallation()
    {
        std::lock_guard<std::mutex> lock(installMutex);
        if (--installCount > 0)
            return;
        Restore(SIGSEGV, previousSegv);
        Restore(SIGBUS, previousBus);
    }

    HandlerInstallation(const HandlerInstallation&) = delete;
    HandlerInstallation& operator=(const HandlerInstallation&) = delete;

private:
    // Someone who replaced our handler meanwhile keeps theirs.
    static void Restore(int sig, const struct sigaction& previous)
    {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && IsOurs(current))
            sigaction(sig, &previous, nullptr);
    }
};

} // namespace

bool RunFaultGuarded(void (*body)(void*), void* context)
{
    HandlerInstallation installation;
    GuardFrame frame;
    frame.previous = tlsFrame;
    // Saving the signal mask lets the jump back unblock the signal that brought us here.
    if (sigsetjmp(frame.env, 1) != 0) {
        tlsFrame = frame.previous;
        return false;
    }
    tlsFrame = &frame;
    try {
        body(context);
    } catch (...) {
        tlsFrame = frame.previous;
        throw;
    }
    tlsFrame = frame.previous;
    return true;
}

} // namespace knbt::fingerprint
