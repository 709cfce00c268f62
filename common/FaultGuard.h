// The project's one fault guard: runs a body so that a hardware fault on the calling thread
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL raised by the body's own instruction) ends the body instead
// of the process. The engine's interface functions and the fingerprint's hardware probes use it.
//
// The handlers are installed only while at least one guarded call runs (on any thread) and
// the ones found before are put back afterwards; someone who replaced ours meanwhile keeps
// theirs. A fault on a thread that is not inside a guarded call, or one of these signals sent
// by another process or thread, goes on to the handler found before (or the default action).
// Guarded calls nest and may run on several threads at once.
//
// The signal path is async-signal-safe: the handler writes only into the caller's FaultInfo
// (preallocated) and jumps back (siglongjmp). A body cut short does not run its destructors:
// whatever it held at that moment (memory, a lock) stays held, and the heap may be damaged, so
// what the caller does after a fault must not allocate (see FaultText below).
#ifndef KNBT_COMMON_FAULTGUARD_H
#define KNBT_COMMON_FAULTGUARD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace knbt {

// What the handler saw, written inside the handler.
struct FaultInfo {
    int signal = 0;
    int code = 0; // si_code
    std::uintptr_t address = 0;
    std::uintptr_t pc = 0;
    int frameCount = 0;
    void* frames[64] = {};
    char registers[1024] = {}; // "name=0x...\n" lines, zero-terminated
};

// Runs body(context). True when it ran to its end; false when a fault on this thread ended
// it, with `fault` (when not null) describing the fault. Exceptions pass through.
bool RunFaultGuarded(void (*body)(void*), void* context, FaultInfo* fault = nullptr);

template <typename Body> bool RunFaultGuarded(Body&& body, FaultInfo* fault = nullptr)
{
    using Plain = std::remove_reference_t<Body>;
    return RunFaultGuarded([](void* context) { (*static_cast<Plain*>(context))(); },
                           const_cast<void*>(static_cast<const void*>(&body)), fault);
}

// The name of a guarded signal ("SIGSEGV", ...); "signal" for others.
const char* FaultSignalName(int signal);

// Text built in a fixed buffer without allocating, for reports written after a fault.
// Too long a text is cut, never overrun.
class FaultText {
public:
    FaultText(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { Clear(); }
    void Clear();
    FaultText& Add(const char* text);
    FaultText& Add(const char* text, std::size_t length);
    FaultText& AddDecimal(long long value);
    FaultText& AddHex(std::uintptr_t value); // "0x" and the lowest digits needed
    const char* c_str() const { return buffer_; }
    std::size_t size() const { return length_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Writes all of `text` to `fd` with write(2); false when it could not.
bool WriteFaultText(int fd, const char* text, std::size_t length);

} // namespace knbt

#endif
