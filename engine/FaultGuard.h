// The fault guard of the engine's call interface.
//
// Every interface function runs its body through Guarded(). An access violation (SIGSEGV or
// SIGBUS) inside the body, on the calling thread, abandons the body: a crash report is written,
// a line goes into the exception log and the function returns its zero value. Any other C++
// exception that leaves the body gets a crash report and then passes on unchanged.
//
// The signal handler is armed per call on the calling thread (sigsetjmp/siglongjmp); faults on
// threads outside a guarded call go to the handler that was installed before ours (or the
// default action). A body abandoned by a fault does not run its destructors: whatever it held
// at that moment (memory, a lock) stays held. That is the price of going on after the fault.
#ifndef KNBT_ENGINE_FAULTGUARD_H
#define KNBT_ENGINE_FAULTGUARD_H

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <exception>

namespace knbt {

// What the signal handler saw, filled inside the handler and reported after the jump.
struct FaultInfo {
    int signal = 0;
    int code = 0;
    std::uintptr_t address = 0;
    std::uintptr_t pc = 0;
    int frameCount = 0;
    void* frames[64] = {};
    char registers[1024] = {}; // register dump, formatted in the handler
};

struct GuardFrame {
    sigjmp_buf env;
    GuardFrame* previous = nullptr;
    FaultInfo fault;
};

// Faults that tests can make a guarded function raise, selected by the guard's line number.
enum class InjectedFault { None, AccessViolation, Exception };
void SetFaultInjection(int line, InjectedFault kind);

namespace guard_detail {
extern std::atomic<int> g_injectLine;
void InstallHandler();
GuardFrame*& CurrentFrame();
void Inject(int line);
void OnFault(const GuardFrame& frame, const char* function, int line);
void OnException(std::exception_ptr error, const char* function);
} // namespace guard_detail

// Appends "EXCEPTION_ACCESS_VIOLATION occured!file=...,fun=..., line=..., stack=N" to the
// exception log (N counts the lines of this process). Returns 0; a log that cannot be opened
// loses the line and leaves the count.
int WriteExceptionLog(const char* file, const char* function, int line);

// Writes one crash report "<crash folder>/<tag>_<version>_<time> .dmp". `fault` may be null
// (then `what` says what happened). Failures are not reported.
void WriteCrashReport(const FaultInfo* fault, const char* what, const char* function,
                      const char* version, const char* tag);

// Number of exception-log lines written by this process.
int ExceptionCount();

template <typename R, typename Body>
R Guarded(const char* function, int line, R zero, Body&& body)
{
    guard_detail::InstallHandler();
    GuardFrame frame;
    GuardFrame*& current = guard_detail::CurrentFrame();
    frame.previous = current;
    // The mask is not saved: the handler runs with SA_NODEFER, so nothing stays blocked.
    if (sigsetjmp(frame.env, 0) != 0) {
        guard_detail::CurrentFrame() = frame.previous;
        guard_detail::OnFault(frame, function, line);
        return zero;
    }
    current = &frame;
    try {
        if (guard_detail::g_injectLine.load(std::memory_order_relaxed) == line) guard_detail::Inject(line);
        R result = body();
        guard_detail::CurrentFrame() = frame.previous;
        return result;
    } catch (...) {
        guard_detail::CurrentFrame() = frame.previous;
        guard_detail::OnException(std::current_exception(), function);
        throw;
    }
}

} // namespace knbt

#endif
