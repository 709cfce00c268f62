#include "engine/FaultGuard.h"

#include "engine/EngineSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

namespace knbt {

namespace guard_detail {

std::atomic<int> g_injectLine{0};

namespace {

std::atomic<int> g_injectKind{0};
std::atomic<int> g_exceptionCount{0};
struct sigaction g_previousSegv {};
struct sigaction g_previousBus {};
thread_local GuardFrame* t_frame = nullptr;

// Writes into a fixed buffer without allocating: the handler may run anywhere.
void AppendHex(char*& out, const char* end, const char* name, std::uintptr_t value)
{
    static const char digits[] = "0123456789abcdef";
    char text[48];
    int n = 0;
    for (const char* p = name; *p != '\0' && n < 8; ++p) text[n++] = *p;
    text[n++] = '=';
    text[n++] = '0';
    text[n++] = 'x';
    for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4)
        text[n++] = digits[(value >> shift) & 0xF];
    text[n++] = '\n';
    for (int i = 0; i < n && out < end - 1; ++i) *out++ = text[i];
    *out = '\0';
}

void FormatRegisters(const void* context, FaultInfo& info)
{
    char* out = info.registers;
    const char* end = info.registers + sizeof(info.registers);
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    static const struct { const char* name; int index; } regs[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9}, {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
    };
    for (const auto& r : regs)
        AppendHex(out, end, r.name, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[r.index]));
    info.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    AppendHex(out, end, "pc", uc->uc_mcontext.pc);
    AppendHex(out, end, "sp", uc->uc_mcontext.sp);
    for (int i = 0; i < 31; ++i) {
        char name[4] = {'x', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), '\0'};
        AppendHex(out, end, name, uc->uc_mcontext.regs[i]);
    }
    info.pc = uc->uc_mcontext.pc;
#else
    (void)context;
    (void)out;
    (void)end;
#endif
}

void ForwardToPrevious(const struct sigaction& previous, int sig, siginfo_t* info, void* context)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
        return;
    }
    // Default action: put it back; the faulting instruction runs again and ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

void Handler(int sig, siginfo_t* info, void* context)
{
    GuardFrame* frame = t_frame;
    if (frame == nullptr) {
        ForwardToPrevious(sig == SIGBUS ? g_previousBus : g_previousSegv, sig, info, context);
        return;
    }
    // Disarm first, so that a fault while reporting goes to the outer guard or the default.
    t_frame = frame->previous;
    FaultInfo& f = frame->fault;
    f.signal = sig;
    f.code = info != nullptr ? info->si_code : 0;
    f.address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    FormatRegisters(context, f);
    f.frameCount = backtrace(f.frames, static_cast<int>(sizeof(f.frames) / sizeof(f.frames[0])));
    siglongjmp(frame->env, 1);
}

void DoInstall()
{
    // backtrace() loads its unwinder on first use; do that here, not inside the handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previousSegv);
    sigaction(SIGBUS, &sa, &g_previousBus);
}

std::string TypeName(const std::type_info* type)
{
    if (type == nullptr) return "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
    std::free(demangled);
    return name;
}

} // anonymous namespace

void InstallHandler()
{
    static std::once_flag once;
    std::call_once(once, DoInstall);
}

GuardFrame*& CurrentFrame()
{
    return t_frame;
}

void Inject(int line)
{
    if (g_injectLine.load() != line) return;
    if (g_injectKind.load() == static_cast<int>(InjectedFault::Exception))
        throw std::runtime_error("injected engine fault");
    // The address comes from a volatile, so the compiler cannot see the fault coming.
    static volatile std::uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void OnFault(const GuardFrame& frame, const char* function, int line)
{
    WriteCrashReport(&frame.fault, nullptr, function, "1.0.1", "MVKNBT");
    WriteExceptionLog("KNBT", function, line);
}

void OnException(std::exception_ptr error, const char* function)
{
    std::string what = "C++ exception " + TypeName(abi::__cxa_current_exception_type());
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what += ": ";
        what += e.what();
    } catch (...) {
    }
    WriteCrashReport(nullptr, what.c_str(), function, "1.0.1", "MVKNBT");
}

} // namespace guard_detail

namespace {

// Makes every missing folder of `dir`, private to the user.
void MakeFolders(const std::string& dir)
{
    for (std::size_t sep = dir.find('/', 1); ; sep = dir.find('/', sep + 1)) {
        const std::string part = sep == std::string::npos ? dir : dir.substr(0, sep);
        if (!part.empty()) ::mkdir(part.c_str(), 0700);
        if (sep == std::string::npos) break;
    }
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    default: return "signal";
    }
}

} // anonymous namespace

void SetFaultInjection(int line, InjectedFault kind)
{
    guard_detail::g_injectKind.store(static_cast<int>(kind));
    guard_detail::g_injectLine.store(kind == InjectedFault::None ? 0 : line);
}

int ExceptionCount()
{
    return guard_detail::g_exceptionCount.load();
}

int WriteExceptionLog(const char* file, const char* function, int line)
{
    const std::string& path = GetEngineSettings().exceptionLog;
    MakeFolders(FolderOf(path));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const int stack = guard_detail::g_exceptionCount.fetch_add(1) + 1;
    char buffer[1024] = {};
    // The Windows-born log keeps its CR LF line ends.
    std::snprintf(buffer, sizeof(buffer) - 1,
                  "EXCEPTION_ACCESS_VIOLATION occured!file=%s,fun=%s, line=%d, stack=%d\r\n",
                  file != nullptr ? file : "", function != nullptr ? function : "", line, stack);
    WriteAll(fd, buffer);
    ::close(fd);
    return 0;
}

void WriteCrashReport(const FaultInfo* fault, const char* what, const char* function,
                      const char* version, const char* tag)
{
    const std::string dir = GetEngineSettings().crashDir;
    MakeFolders(dir);

    // The C library's fixed-width time text, ':' -> '.', the newline -> ' '.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char timeText[64] = {};
    asctime_r(&local, timeText);
    for (char* p = timeText; *p != '\0'; ++p) {
        if (*p == ':') *p = '.';
        if (*p == '\n') *p = ' ';
    }

    std::string report = "knbt crash report\n";
    report += std::string("module: ") + tag + " " + version + "\n";
    report += std::string("time: ") + timeText + "\n";
    report += "process: " + std::to_string(::getpid()) + " thread: " + std::to_string(::syscall(SYS_gettid)) + "\n";
    report += std::string("function: ") + (function != nullptr ? function : "") + "\n";
    char line[160];
    if (fault != nullptr) {
        std::snprintf(line, sizeof(line), "fault: %s (%d) code %d address 0x%jx pc 0x%jx\n",
                      SignalName(fault->signal), fault->signal, fault->code,
                      static_cast<std::uintmax_t>(fault->address), static_cast<std::uintmax_t>(fault->pc));
        report += line;
        report += "registers:\n";
        report += fault->registers;
    } else {
        report += std::string("fault: ") + (what != nullptr ? what : "unknown") + "\n";
    }
    report += "backtrace:\n";
    void* here[64];
    void* const* frames = fault != nullptr ? fault->frames : here;
    const int count = fault != nullptr ? fault->frameCount : backtrace(here, 64);
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) report += std::string("  ") + symbols[i] + "\n";
        std::free(symbols);
    }
    report += "memory map:\n";
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), maps)) > 0) report.append(buffer, n);
        std::fclose(maps);
    }

    // Written beside its final name and renamed over it, so two reports never mix; the later
    // of two reports in the same second replaces the earlier.
    std::string temp = dir + "/dmpXXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    const bool ok = WriteAll(fd, report);
    ::close(fd);
    const std::string name = dir + "/" + tag + "_" + version + "_" + timeText + ".dmp";
    if (!ok || ::rename(temp.c_str(), name.c_str()) != 0) ::unlink(temp.c_str());
}

} // namespace knbt
