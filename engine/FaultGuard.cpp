/*
 * Writes the two records the engine's fault guard leaves behind: a line appended to the exception
 * log, and a crash report file with the fault, the registers, a backtrace and the process memory
 * map. Prepare runs before every guarded body. On the first call it copies the report paths from
 * the settings into fixed arrays, and on every call it refreshes the UTC offset. After that the
 * writers need only stack buffers, FaultText and raw system calls. OnFault and OnException are the
 * guard's two exits, and Inject is the test hook that raises a chosen fault at one guard site.
 */
#include "engine/FaultGuard.h"

#include "engine/EngineSettings.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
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
#include <unistd.h>

namespace knbt {

namespace guard_detail {

// The guard site whose body gets the injected fault; SetFaultInjection stores 0 here when
// injection is off.
std::atomic<int> g_injectLine{0};

namespace {

std::atomic<int> g_injectKind{0};
// Counts the lines this process wrote to the exception log; it feeds the log's stack= field and
// ExceptionCount.
std::atomic<int> g_exceptionCount{0};
// The report's places, copied from the settings before any body runs.
char g_exceptionLog[PATH_MAX] = {};
char g_crashDir[PATH_MAX] = {};
// Seconds east of UTC at the last guarded call: the report's local time is made from it
// without the C library's time-zone code, which takes locks and allocates.
std::atomic<long> g_utcOffset{0};

void CopyPath(char (&to)[PATH_MAX], const std::string& from)
{
    FaultText(to, sizeof(to)).Add(from.c_str());
}

// Falls back to the mangled name when demangling fails, and frees the buffer that __cxa_demangle
// allocated.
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

void Prepare()
{
    // The settings, whose first load allocates, are copied only once, so later guarded calls copy
    // nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        const EngineSettings& settings = GetEngineSettings();
        CopyPath(g_exceptionLog, settings.exceptionLog);
        CopyPath(g_crashDir, settings.crashDir);
    });
    // Refreshed on every call so that a daylight-saving change shows in later reports; if
    // localtime_r fails, the previous offset stays.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

void Inject(int line)
{
    if (g_injectLine.load() != line) return;
    // Exception throws a C++ exception that leaves through the guard's catch, and
    // IllegalInstruction traps. Every other kind, AccessViolation included, falls through to the
    // store to a low address below.
    switch (static_cast<InjectedFault>(g_injectKind.load())) {
    case InjectedFault::Exception: throw std::runtime_error("injected engine fault");
    case InjectedFault::IllegalInstruction: __builtin_trap();
    default: break;
    }
    // The address comes from a volatile, so the compiler cannot see the fault coming.
    static volatile std::uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void OnFault(const FaultInfo& fault, const char* function, int line)
{
    // The report is written first, then the log line, whose file field is fixed to "KNBT".
    WriteCrashReport(&fault, nullptr, function, "1.0.1", "MVKNBT");
    WriteExceptionLog("KNBT", function, line);
}

void OnException(std::exception_ptr error, const char* function)
{
    // Called from the guard's catch block while the exception is still being handled, so the
    // runtime can still name its type.
    std::string what = "C++ exception " + TypeName(abi::__cxa_current_exception_type());
    try {
        // Rethrowing is the only way to reach what(). An exception not derived from std::exception
        // keeps just its type name.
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
void MakeFolders(const char* dir)
{
    char path[PATH_MAX];
    FaultText text(path, sizeof(path));
    text.Add(dir);
    // Each '/' after the first character, and the final NUL, ends a prefix that is cut off and
    // created in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root's own slash.
    // mkdir errors, such as a folder that already exists, are ignored.
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        const char kept = path[i];
        path[i] = '\0';
        ::mkdir(path, 0700);
        path[i] = kept;
    }
}

// The folder part of `path` (without the last '/'), into `out`.
void FolderOf(const char* path, char (&out)[PATH_MAX])
{
    FaultText text(out, sizeof(out));
    text.Add(path);
    std::size_t slash = 0;
    // With no '/' at all, or only a leading one, `slash` stays 0 and the folder comes out empty,
    // which MakeFolders turns into no work.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (out[i] == '/') slash = i;
    out[slash] = '\0';
}

// The C library's fixed-width time text ("Thu Jun 26 10:03:11 2014\n") of local time, made
// by hand from the offset, with ':' -> '.' and the newline -> ' '.
void TimeText(std::time_t now, long offset, FaultText& out)
{
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Local time is UTC plus the offset that Prepare took.
    const long long t = static_cast<long long>(now) + offset;
    long long dayNumber = t / 86400;
    long long second = t % 86400;
    // C++ division truncates toward zero, so a time before the epoch needs this step: t = -1 gives
    // day -1 and second 86399.
    if (second < 0) {
        second += 86400;
        --dayNumber;
    }
    // Civil date from a day count (1970-01-01 is day 0, a Thursday).
    const long long z = dayNumber + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Day 0 is a Thursday, hence the table starts with "Thu". The double modulo keeps negative day
    // numbers in 0..6.
    const long long weekday = ((dayNumber % 7) + 7) % 7;

    auto two = [&out](long long v) {
        const char text[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
        out.Add(text, 2);
    };
    // The day is padded to two columns with a space, as in the C library's text.
    out.Add(days[weekday]).Add(" ").Add(months[month - 1]).Add(day < 10 ? "  " : " ").AddDecimal(day).Add(" ");
    two(second / 3600);
    out.Add(".");
    two(second / 60 % 60);
    out.Add(".");
    two(second % 60);
    out.Add(" ").AddDecimal(year).Add(" ");
}

void AppendFile(int fd, const char* path)
{
    // Copies the file in 4 KiB chunks with plain read and write. A missing file adds nothing,
    // EINTR retries the read, and end of file, a read error or a failed WriteFaultText stops the
    // copy.
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteFaultText(fd, buffer, static_cast<std::size_t>(n))) break;
    }
    ::close(in);
}

void Write(int fd, const FaultText& text)
{
    WriteFaultText(fd, text.c_str(), text.size());
}

} // anonymous namespace

void SetFaultInjection(int line, InjectedFault kind)
{
    guard_detail::g_injectKind.store(static_cast<int>(kind));
    // The kind is stored before the line, so a guard that sees the new line also sees its kind.
    guard_detail::g_injectLine.store(kind == InjectedFault::None ? 0 : line);
}

int ExceptionCount()
{
    return guard_detail::g_exceptionCount.load();
}

int WriteExceptionLog(const char* file, const char* function, int line)
{
    guard_detail::Prepare();
    char folder[PATH_MAX];
    FolderOf(guard_detail::g_exceptionLog, folder);
    MakeFolders(folder);
    // The log is opened in append mode for each line, so lines from several threads or processes
    // stay whole. A failed open returns before the counter moves, so the count only covers lines
    // that had a file.
    const int fd = ::open(guard_detail::g_exceptionLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    // stack is this process's running number of log lines, starting at 1.
    const int stack = guard_detail::g_exceptionCount.fetch_add(1) + 1;
    char buffer[1024];
    FaultText text(buffer, sizeof(buffer));
    // The Windows-born log keeps its CR LF line ends.
    text.Add("EXCEPTION_ACCESS_VIOLATION occured!file=").Add(file).Add(",fun=").Add(function);
    text.Add(", line=").AddDecimal(line).Add(", stack=").AddDecimal(stack).Add("\r\n");
    Write(fd, text);
    ::close(fd);
    return 0;
}

void WriteCrashReport(const FaultInfo* fault, const char* what, const char* function, const char* version,
                      const char* tag)
{
    guard_detail::Prepare();
    const char* dir = guard_detail::g_crashDir;
    MakeFolders(dir);

    char timeBuffer[64];
    FaultText timeText(timeBuffer, sizeof(timeBuffer));
    const std::time_t now = std::time(nullptr);
    TimeText(now, guard_detail::g_utcOffset.load(std::memory_order_relaxed), timeText);

    // Written beside its final name and renamed over it, so two reports never mix; the later
    // of two reports in the same second replaces the earlier.
    const long pid = static_cast<long>(::getpid());
    const long tid = static_cast<long>(::syscall(SYS_gettid));
    char tempPath[PATH_MAX];
    FaultText temp(tempPath, sizeof(tempPath));
    // The temporary name carries the process and thread ids, so two threads reporting at once
    // write to different files.
    temp.Add(dir).Add("/dmp").AddDecimal(pid).Add("-").AddDecimal(tid);
    const int fd = ::open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;

    char buffer[512];
    FaultText text(buffer, sizeof(buffer));
    text.Add("knbt crash report\nmodule: ").Add(tag).Add(" ").Add(version).Add("\ntime: ").Add(timeText.c_str());
    text.Add("\nprocess: ")
        .AddDecimal(pid)
        .Add(" thread: ")
        .AddDecimal(tid)
        .Add("\nfunction: ")
        .Add(function)
        .Add("\n");
    Write(fd, text);
    text.Clear();
    // A hardware fault brings its signal, code, address, program counter, register dump and the
    // frames captured at the fault. An exception has only its text.
    if (fault != nullptr) {
        text.Add("fault: ").Add(FaultSignalName(fault->signal)).Add(" (").AddDecimal(fault->signal).Add(") code ");
        text.AddDecimal(fault->code).Add(" address ").AddHex(fault->address).Add(" pc ").AddHex(fault->pc);
        text.Add("\nregisters:\n");
        Write(fd, text);
        std::size_t length = 0;
        while (length < sizeof(fault->registers) && fault->registers[length] != '\0') ++length;
        WriteFaultText(fd, fault->registers, length);
    } else {
        text.Add("fault: ").Add(what != nullptr ? what : "unknown").Add("\n");
        Write(fd, text);
    }
    WriteFaultText(fd, "backtrace:\n", 11);
    void* here[64];
    void* const* frames = fault != nullptr ? fault->frames : here;
    // For an exception, the backtrace is taken here, inside the report, up to 64 frames.
    const int count = fault != nullptr ? fault->frameCount : backtrace(here, 64);
    // Writes straight to the file, without allocating.
    backtrace_symbols_fd(frames, count, fd);
    WriteFaultText(fd, "memory map:\n", 12);
    AppendFile(fd, "/proc/self/maps");
    ::close(fd);

    char finalPath[PATH_MAX];
    FaultText name(finalPath, sizeof(finalPath));
    name.Add(dir).Add("/").Add(tag).Add("_").Add(version).Add("_").Add(timeText.c_str()).Add(".dmp");
    // If the rename fails, the temporary file is removed and that report is lost.
    if (::rename(tempPath, finalPath) != 0) ::unlink(tempPath);
}

} // namespace knbt
