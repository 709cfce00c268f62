/*
 * Runs a callback under a per-thread guard that turns a hardware fault (SIGSEGV, SIGBUS, SIGFPE,
 * SIGILL) into a false return instead of a crash. Installations are counted: the first installs
 * OnFault for the four signals, and the last restores the saved handlers. Each RunFaultGuarded
 * call pushes a GuardFrame onto a thread-local chain, so guards nest. OnFault pops the innermost
 * frame, fills the caller's FaultInfo, and jumps back with siglongjmp. Unguarded faults and sent
 * signals go to the earlier handler. FaultText writes into a fixed buffer without allocating, so
 * the handler can use it.
 */
#include "common/FaultGuard.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <execinfo.h>
#include <mutex>
#include <ucontext.h>
#include <unistd.h>

namespace knbt {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof(kGuardedSignals) / sizeof(kGuardedSignals[0]);

struct GuardFrame {
    sigjmp_buf env;
    GuardFrame* previous = nullptr;
    FaultInfo* fault = nullptr;
};

// The innermost active guard of this thread; null while the thread runs unguarded.
thread_local GuardFrame* tlsFrame = nullptr;

std::mutex installMutex;
int installCount = 0;
// The handlers found at installation, in the order of kGuardedSignals. They are written under
// installMutex and read by PassOn.
struct sigaction previousActions[kSignalCount] {};

int IndexOf(int sig)
{
    for (int i = 0; i < kSignalCount; ++i)
        if (kGuardedSignals[i] == sig) return i;
    // Falls back to slot 0. OnFault is installed only for the listed signals, so real calls find
    // their own slot.
    return 0;
}

void FormatRegisters(const void* context, FaultInfo& info)
{
    FaultText out(info.registers, sizeof(info.registers));
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    static const struct {
        const char* name;
        int index;
    } regs[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},
        {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
        {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
    };
    for (const auto& r : regs)
        out.Add(r.name).Add("=").AddHex(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[r.index])).Add("\n");
    // The faulting instruction's address comes from rip here and from pc on aarch64. On other
    // architectures this function writes no registers and leaves pc as it was.
    info.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    out.Add("pc=").AddHex(uc->uc_mcontext.pc).Add("\nsp=").AddHex(uc->uc_mcontext.sp).Add("\n");
    for (int i = 0; i < 31; ++i) out.Add("x").AddDecimal(i).Add("=").AddHex(uc->uc_mcontext.regs[i]).Add("\n");
    info.pc = uc->uc_mcontext.pc;
#else
    (void)context;
#endif
}

void PassOn(int sig, siginfo_t* info, void* context)
{
    const struct sigaction& previous = previousActions[IndexOf(sig)];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    // A missing siginfo, or si_code <= 0, marks a signal sent by kill, raise or the like, rather
    // than one from a faulting instruction.
    const bool sent = info == nullptr || info->si_code <= 0;
    if (previous.sa_handler == SIG_IGN && sent) return;
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // A real fault repeats on return and now ends the process, as it would have without
        // us (the kernel does not let a fault be ignored); a sent signal is raised again.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        if (sent) raise(sig);
        return;
    }
    // A plain handler of the earlier owner gets only the signal number.
    previous.sa_handler(sig);
}

// Only async-signal-safe work here: fill the preallocated record, jump back.
void OnFault(int sig, siginfo_t* info, void* context)
{
    GuardFrame* frame = tlsFrame;
    // si_code > 0: raised by the kernel for this thread's own instruction, not sent by someone.
    if (frame == nullptr || info == nullptr || info->si_code <= 0) {
        PassOn(sig, info, context);
        return;
    }
    // Disarm first, so that a fault while recording goes to the outer guard or on.
    tlsFrame = frame->previous;
    // A guard without a FaultInfo records nothing and just jumps back.
    if (FaultInfo* f = frame->fault) {
        f->signal = sig;
        f->code = info->si_code;
        f->address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        FormatRegisters(context, *f);
        // frameCount is the number of entries backtrace stored, at most the length of the frames
        // array.
        f->frameCount = backtrace(f->frames, static_cast<int>(sizeof(f->frames) / sizeof(f->frames[0])));
    }
    siglongjmp(frame->env, 1);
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
        // Only the first of overlapping guards, on any thread, installs the handlers. The count
        // keeps them in place until the last guard ends.
        if (installCount++ > 0) return;
        static std::once_flag warm;
        std::call_once(warm, [] {
            // backtrace() loads its unwinder on first use; do that here, not in the handler.
            void* frames[2];
            backtrace(frames, 2);
        });
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        // SA_NODEFER: the signal is not blocked in the handler, so the jump back (which does
        // not restore the mask) leaves nothing blocked.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        // The handlers found are saved before ours goes in, so a fault that arrives in between
        // already finds where to go.
        for (int i = 0; i < kSignalCount; ++i) sigaction(kGuardedSignals[i], nullptr, &previousActions[i]);
        for (int sig : kGuardedSignals) sigaction(sig, &action, nullptr);
    }

    ~HandlerInstallation()
    {
        std::lock_guard<std::mutex> lock(installMutex);
        if (--installCount > 0) return;
        for (int i = 0; i < kSignalCount; ++i) {
            struct sigaction current {};
            // A handler that someone else installed after ours is left in place, rather than
            // replaced by the saved one.
            if (sigaction(kGuardedSignals[i], nullptr, &current) == 0 && IsOurs(current))
                sigaction(kGuardedSignals[i], &previousActions[i], nullptr);
        }
    }

    HandlerInstallation(const HandlerInstallation&) = delete;
    HandlerInstallation& operator=(const HandlerInstallation&) = delete;
};

} // anonymous namespace

bool RunFaultGuarded(void (*body)(void*), void* context, FaultInfo* fault)
{
    HandlerInstallation installation;
    GuardFrame frame;
    frame.previous = tlsFrame;
    frame.fault = fault;
    // savemask 0 leaves the signal mask alone. A non-zero return means OnFault jumped back here
    // after a fault in body.
    if (sigsetjmp(frame.env, 0) != 0) {
        tlsFrame = frame.previous;
        return false;
    }
    tlsFrame = &frame;
    // An exception from body unwinds through here, so the frame is unlinked before the exception
    // leaves; otherwise tlsFrame would point into a dead stack frame.
    try {
        body(context);
    } catch (...) {
        tlsFrame = frame.previous;
        throw;
    }
    tlsFrame = frame.previous;
    return true;
}

const char* FaultSignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
    }
}

void FaultText::Clear()
{
    length_ = 0;
    if (size_ > 0) buffer_[0] = '\0';
}

FaultText& FaultText::Add(const char* text, std::size_t length)
{
    // One byte is always kept for the terminator, so a buffer of size 4 given "abcdef" holds
    // "abc". Text that does not fit is dropped silently.
    for (std::size_t i = 0; i < length && length_ + 1 < size_; ++i) buffer_[length_++] = text[i];
    if (size_ > 0) buffer_[length_] = '\0';
    return *this;
}

FaultText& FaultText::Add(const char* text)
{
    if (text == nullptr) return *this;
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return Add(text, length);
}

FaultText& FaultText::AddDecimal(long long value)
{
    char digits[24];
    int n = 0;
    // Negating through unsigned arithmetic also covers the most negative value, whose magnitude no
    // long long holds. For -42 the digits come out as "24", then '-' is added, and the reversal
    // gives "-42".
    unsigned long long v =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    return Add(text, static_cast<std::size_t>(n));
}

FaultText& FaultText::AddHex(std::uintptr_t value)
{
    static const char hex[] = "0123456789abcdef";
    char text[2 + sizeof(value) * 2];
    int n = 0;
    text[n++] = '0';
    text[n++] = 'x';
    bool started = false;
    for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
        const unsigned digit = static_cast<unsigned>((value >> shift) & 0xF);
        // Leading zero digits are skipped, but the last digit always prints, so 0 gives "0x0" and
        // 255 gives "0xff".
        if (digit == 0 && !started && shift != 0) continue;
        started = true;
        text[n++] = hex[digit];
    }
    return Add(text, static_cast<std::size_t>(n));
}

bool WriteFaultText(int fd, const char* text, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write ends the loop as a failure, so a stuck descriptor cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace knbt
