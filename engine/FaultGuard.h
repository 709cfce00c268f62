// The fault guard of the engine's call interface, on the project's one fault guard
// (common/FaultGuard.h).
//
// Every interface function runs its body through Guarded(). A hardware fault (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) inside the body, on the calling thread, abandons the body: a crash report is
// written, a line goes into the exception log and the function returns its zero value. Any
// other C++ exception that leaves the body gets a crash report and then passes on unchanged.
//
// After a fault the heap may be damaged and the body may have died holding the allocator's
// lock, so the report and the log line are written without allocating: fixed buffers, paths
// prepared before the body runs, and write(2). A body abandoned by a fault does not run its
// destructors: whatever it held at that moment (memory, a lock) stays held. That is the price
// of going on after the fault.
#ifndef KNBT_ENGINE_FAULTGUARD_H
#define KNBT_ENGINE_FAULTGUARD_H

#include "common/FaultGuard.h"

#include <atomic>
#include <exception>

namespace knbt {

// Faults that tests can make a guarded function raise, selected by the guard's line number.
enum class InjectedFault { None, AccessViolation, Exception, IllegalInstruction };
void SetFaultInjection(int line, InjectedFault kind);

namespace guard_detail {
extern std::atomic<int> g_injectLine;
// Makes the report's paths and clock offset ready before the body runs.
void Prepare();
void Inject(int line);
void OnFault(const FaultInfo& fault, const char* function, int line);
void OnException(std::exception_ptr error, const char* function);
} // namespace guard_detail

// Appends "EXCEPTION_ACCESS_VIOLATION occured!file=...,fun=..., line=..., stack=N" to the
// exception log (N counts the lines of this process). Returns 0; a log that cannot be opened
// loses the line and leaves the count. Allocates nothing once Prepare() ran.
int WriteExceptionLog(const char* file, const char* function, int line);

// Writes one crash report "<crash folder>/<tag>_<version>_<time> .dmp". `fault` may be null
// (then `what` says what happened). Failures are not reported. Allocates nothing once
// Prepare() ran.
void WriteCrashReport(const FaultInfo* fault, const char* what, const char* function, const char* version,
                      const char* tag);

// Number of exception-log lines written by this process.
int ExceptionCount();

template <typename R, typename Body> R Guarded(const char* function, int line, R zero, Body&& body)
{
    guard_detail::Prepare();
    FaultInfo fault;
    R result = zero;
    bool completed = false;
    try {
        completed = RunFaultGuarded(
            [&] {
                if (guard_detail::g_injectLine.load(std::memory_order_relaxed) == line) guard_detail::Inject(line);
                result = body();
            },
            &fault);
    } catch (...) {
        guard_detail::OnException(std::current_exception(), function);
        throw;
    }
    if (!completed) {
        guard_detail::OnFault(fault, function, line);
        return zero;
    }
    return result;
}

} // namespace knbt

#endif
