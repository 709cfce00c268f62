// A small guard that turns a memory fault (SIGSEGV, SIGBUS) on the calling thread into a
// "stopped early" result, for code that probes hardware and must never take the process down.
//
// The signal handlers are installed only while at least one guarded call runs (on any thread)
// and the ones found before are put back afterwards. A fault on a thread that is not inside a
// guarded call, or a signal sent by another process, goes on to the handler found before.
// Guarded calls nest and may run on several threads at once.
#ifndef KNBT_FINGERPRINT_FAULTGUARD_H
#define KNBT_FINGERPRINT_FAULTGUARD_H

#include <type_traits>

namespace knbt::fingerprint {

// Runs body(context). Returns true when it ran to its end, false when a fault on this thread
// ended it. A body cut short leaves whatever it held at that moment (memory, descriptors)
// behind, so guarded code keeps its resources few and plain. Exceptions pass through.
bool RunFaultGuarded(void (*body)(void*), void* context);

template <typename Body>
bool RunFaultGuarded(Body&& body)
{
    using Plain = std::remove_reference_t<Body>;
    return RunFaultGuarded([](void* context) { (*static_cast<Plain*>(context))(); },
                           const_cast<void*>(static_cast<const void*>(&body)));
}

} // namespace knbt::fingerprint

#endif
