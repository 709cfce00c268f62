// The fault guard around the interface functions, with faults injected inside them. Each test
// runs in its own process (CTest), so the exception count starts at 0.
#include "engine/FaultGuard.h"
#include "engine/knbt.h"

#include "support/TestEnvironment.h"
#include "support/TestTorrents.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdexcept>

// Counts the heap allocations of the thread that asks for it: the report written after a
// fault must not allocate (the fault may have hit inside the allocator, holding its lock).
extern "C" void* __libc_malloc(std::size_t size);
// The C library's own allocators, which the overrides below forward to once they have counted.
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace {
// Thread-local, so allocations made by other threads during the measured call are not counted.
thread_local bool t_countAllocations = false;
// Atomic because every thread in the process goes through the overridden allocators.
std::atomic<int> g_allocations{0};
} // anonymous namespace

// Replaces malloc for the whole test binary, but counts only while the calling thread has switched
// counting on.
extern "C" void* malloc(std::size_t size)
{
    if (t_countAllocations) ++g_allocations;
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    if (t_countAllocations) ++g_allocations;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    if (t_countAllocations) ++g_allocations;
    return __libc_realloc(pointer, size);
}

using namespace knbt::test;

namespace {

// Lists the crash reports in the crash folder; if the folder cannot be opened, the list is empty.
std::vector<std::string> Reports()
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(Paths().crashDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            // Names end in " .dmp" because the newline at the end of the asctime text becomes a
            // space before ".dmp".
            if (n.rfind("MVKNBT_1.0.1_", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == " .dmp")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// Arms the injection for the guarded function whose number is given (it shows up as line= in the
// log) and disarms it at scope end, so later calls run normally.
struct Injection {
    Injection(int line, knbt::InjectedFault kind) { knbt::SetFaultInjection(line, kind); }
    ~Injection() { knbt::SetFaultInjection(0, knbt::InjectedFault::None); }
};

} // anonymous namespace

// Three faults in one process: each guarded call returns its zero value, and the log's stack=
// count rises from 1 to 3 across the different functions.
TEST(FaultGuard, AccessViolationsReturnZeroAndAreLoggedWithTheirCount)
{
    {
        Injection fault(1803, knbt::InjectedFault::AccessViolation);
        EXPECT_EQ(KNBT_Downloader_GetProgress(nullptr), 0.0f);
    }
    {
        Injection fault(1753, knbt::InjectedFault::AccessViolation);
        EXPECT_EQ(KNBT_Downloader_GetTotalFileSize(nullptr), 0u);
    }
    {
        Injection fault(144, knbt::InjectedFault::AccessViolation);
        KNBT_STARTUP_PARAM p{};
        p.firstPort = 9405;
        p.lastPort = 9415;
        // Under a fault, KNBT_Startup returns 0 rather than its success value 1.
        EXPECT_EQ(KNBT_Startup(p), 0);
    }
    EXPECT_EQ(
        ReadFile(Paths().exceptionLog),
        "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetProgress, line=1803, stack=1\r\n"
        "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetTotalFileSize, line=1753, stack=2\r\n"
        "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Startup, line=144, stack=3\r\n");
    const std::vector<std::string> reports = Reports();
    ASSERT_FALSE(reports.empty());
    // The newest report is taken; it must name the signal and carry a backtrace and a memory map.
    const std::string report = ReadFile(Paths().crashDir + "/" + reports.back());
    EXPECT_NE(report.find("fault: SIGSEGV (11)"), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("backtrace:"), std::string::npos);
    EXPECT_NE(report.find("memory map:"), std::string::npos);

    // The guard is disarmed again: the interface works as before.
    EXPECT_EQ(KNBT_Downloader_GetState(nullptr), KNBT_STATE_ERROR);
}

// A fault inside a nested guarded function is handled by that inner guard, so KNBT_Startup still
// succeeds and only the inner function gets a log line.
TEST(FaultGuard, InnerGuardHandlesItsFaultAndTheOuterCallGoesOn)
{
    Injection fault(64, knbt::InjectedFault::AccessViolation); // InitializeBtSuppDll, called by KNBT_Startup
    KNBT_STARTUP_PARAM p{};
    p.firstPort = 9425;
    p.lastPort = 9435;
    EXPECT_EQ(KNBT_Startup(p), 1);
    EXPECT_EQ(ReadFile(Paths().exceptionLog),
              "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=InitializeBtSuppDll, line=64, stack=1\r\n");
}

TEST(FaultGuard, ExceptionsPassOnAfterTheirReport)
{
    {
        Injection fault(1743, knbt::InjectedFault::Exception);
        // A C++ exception is rethrown to the caller after its report is written, unlike a signal,
        // which makes the call return zero.
        EXPECT_THROW(KNBT_Downloader_GetState(nullptr), std::runtime_error);
    }
    EXPECT_FALSE(FileExists(Paths().exceptionLog)) << "exceptions get no log line";
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFile(Paths().crashDir + "/" + reports[0]);
    EXPECT_NE(report.find("fault: C++ exception std::runtime_error: injected engine fault"), std::string::npos);
    EXPECT_NE(report.find("function: KNBT_Downloader_GetState"), std::string::npos);
    EXPECT_EQ(KNBT_Downloader_GetState(nullptr), KNBT_STATE_ERROR);
}

// Checks that the path from the fault to the guard's return makes no malloc, calloc or realloc
// call on the faulting thread.
TEST(FaultGuard, FaultReportAndLogLineAllocateNothing)
{
    // Once, so that the first call's set-up (settings, time zone) is done.
    EXPECT_EQ(KNBT_Downloader_GetProgress(nullptr), 0.0f);
    {
        Injection fault(1803, knbt::InjectedFault::AccessViolation);
        // Counting covers only this call, after the first call's set-up has already allocated.
        t_countAllocations = true;
        const float progress = KNBT_Downloader_GetProgress(nullptr);
        t_countAllocations = false;
        EXPECT_EQ(progress, 0.0f);
    }
    EXPECT_EQ(g_allocations.load(), 0) << "allocations between the fault and the guard's return";
    EXPECT_EQ(ReadFile(Paths().exceptionLog),
              "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetProgress, line=1803, stack=1\r\n");
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFile(Paths().crashDir + "/" + reports[0]);
    EXPECT_NE(report.find("function: KNBT_Downloader_GetProgress\n"), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("rip=0x"), std::string::npos);
    EXPECT_NE(report.find("memory map:\n"), std::string::npos);
}

// SIGILL takes the same path as SIGSEGV and writes the same access-violation log text; only the
// report names the actual signal.
TEST(FaultGuard, IllegalInstructionsAreFaultsToo)
{
    Injection fault(1753, knbt::InjectedFault::IllegalInstruction);
    EXPECT_EQ(KNBT_Downloader_GetTotalFileSize(nullptr), 0u);
    EXPECT_EQ(
        ReadFile(Paths().exceptionLog),
        "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetTotalFileSize, line=1753, stack=1\r\n");
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadFile(Paths().crashDir + "/" + reports[0]).find("fault: SIGILL (4) code "), std::string::npos);
}

// The report's name carries the local time in the C library's fixed-width form, made without
// the C library's time-zone code.
TEST(FaultGuard, ReportNameHoldsTheLocalTime)
{
    Injection fault(1813, knbt::InjectedFault::AccessViolation);
    // The second may change during the call, so the candidate names for every second from before
    // the call to after it are accepted.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(KNBT_Downloader_GetDownloadSpeed(nullptr), 0);
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> expected;
    for (std::time_t t = before; t <= std::time(nullptr); ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[64] = {};
        asctime_r(&local, text);
        // asctime's fixed-width text, with colons turned into dots and its closing newline into a
        // space, makes the name.
        std::string name = std::string("MVKNBT_1.0.1_") + text;
        for (char& c : name) {
            if (c == ':') c = '.';
            if (c == '\n') c = ' ';
        }
        expected.push_back(name + ".dmp");
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), reports[0]), expected.end()) << reports[0];
}
