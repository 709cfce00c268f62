// The fault guard around the interface functions, with faults injected inside them. Each test
// runs in its own process (CTest), so the exception count starts at 0.
#include "engine/FaultGuard.h"
#include "engine/knbt.h"

#include "TestEnvironment.h"
#include "TestTorrents.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace knbt_test;

namespace {

std::vector<std::string> Reports()
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(Paths().crashDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("MVKNBT_1.0.1_", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == " .dmp") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

struct Injection {
    Injection(int line, knbt::InjectedFault kind) { knbt::SetFaultInjection(line, kind); }
    ~Injection() { knbt::SetFaultInjection(0, knbt::InjectedFault::None); }
};

} // anonymous namespace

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
        KNBT_STARTUP_PARAM p {};
        p.firstPort = 9405;
        p.lastPort = 9415;
        EXPECT_EQ(KNBT_Startup(p), 0);
    }
    EXPECT_EQ(ReadFile(Paths().exceptionLog),
              "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetProgress, line=1803, stack=1\r\n"
              "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Downloader_GetTotalFileSize, line=1753, stack=2\r\n"
              "EXCEPTION_ACCESS_VIOLATION occured!file=KNBT,fun=KNBT_Startup, line=144, stack=3\r\n");
    const std::vector<std::string> reports = Reports();
    ASSERT_FALSE(reports.empty());
    const std::string report = ReadFile(Paths().crashDir + "/" + reports.back());
    EXPECT_NE(report.find("fault: SIGSEGV (11)"), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("backtrace:"), std::string::npos);
    EXPECT_NE(report.find("memory map:"), std::string::npos);

    // The guard is disarmed again: the interface works as before.
    EXPECT_EQ(KNBT_Downloader_GetState(nullptr), KNBT_STATE_ERROR);
}

TEST(FaultGuard, InnerGuardHandlesItsFaultAndTheOuterCallGoesOn)
{
    Injection fault(64, knbt::InjectedFault::AccessViolation); // InitializeBtSuppDll, called by KNBT_Startup
    KNBT_STARTUP_PARAM p {};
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
