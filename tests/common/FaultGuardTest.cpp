#include "common/FaultGuard.h"

#include "support/Faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace knbt {
namespace {

using test::DivideByZero;
using test::ReadForbiddenPage;
using test::RunIllegalInstruction;
using test::TouchBeyondEndOfFile;

TEST(FaultGuardTest, FaultsEndTheBodyAndTheRestRuns)
{
    int stepsDone = 0;
    EXPECT_FALSE(RunFaultGuarded([&] {
        ++stepsDone;
        ReadForbiddenPage();
        ++stepsDone;
    }));
    EXPECT_EQ(stepsDone, 1);

    EXPECT_FALSE(RunFaultGuarded([] { TouchBeyondEndOfFile(); }));
    EXPECT_TRUE(RunFaultGuarded([&] { ++stepsDone; }));
    EXPECT_EQ(stepsDone, 2);

    // The signal is not left blocked by the jump out of its handler.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));
    EXPECT_FALSE(sigismember(&mask, SIGBUS));
}

// Each hardware fault the guard covers, with what its record says.
TEST(FaultGuardTest, EachFaultKindIsCaughtAndRecorded)
{
    struct Case {
        const char* name;
        void (*fault)();
        int signal;
    } const cases[] = {
        {"SIGSEGV", &ReadForbiddenPage, SIGSEGV},
        {"SIGBUS", &TouchBeyondEndOfFile, SIGBUS},
#if defined(__x86_64__)
        {"SIGFPE", &DivideByZero, SIGFPE},
#endif
        {"SIGILL", &RunIllegalInstruction, SIGILL},
    };
    for (const Case& c : cases) {
        FaultInfo fault;
        EXPECT_FALSE(RunFaultGuarded([&c] { c.fault(); }, &fault)) << c.name;
        EXPECT_EQ(fault.signal, c.signal) << c.name;
        EXPECT_GT(fault.code, 0) << c.name;
        EXPECT_STREQ(FaultSignalName(fault.signal), c.name);
        EXPECT_GT(fault.frameCount, 0) << c.name;
#if defined(__x86_64__)
        EXPECT_NE(std::string(fault.registers).find("rip=0x"), std::string::npos) << c.name;
        EXPECT_NE(fault.pc, 0u) << c.name;
#endif
        // Nothing of the guard stays armed or blocked.
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&mask, c.signal)) << c.name;
        struct sigaction now {};
        sigaction(c.signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << c.name;
    }
}

// A signal sent by someone (not raised by the guarded code's own instruction) is not a fault
// of the body: it goes on to the handler found before.
TEST(FaultGuardTest, SentSignalsGoToTheHandlerFoundBefore)
{
    static std::atomic<int> calls{0};
    struct sigaction own {
    }, before{};
    own.sa_handler = [](int) { ++calls; };
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGFPE, &own, &before), 0);
    bool ranToEnd = false;
    EXPECT_TRUE(RunFaultGuarded([&] {
        raise(SIGFPE);
        ranToEnd = true;
    }));
    EXPECT_TRUE(ranToEnd);
    EXPECT_EQ(calls.load(), 1);
    sigaction(SIGFPE, &before, nullptr);
}

TEST(FaultGuardTest, NestedGuardsEachCatchTheirOwnFault)
{
    bool innerResult = true;
    bool outerGoesOn = false;
    EXPECT_TRUE(RunFaultGuarded([&] {
        innerResult = RunFaultGuarded([] { ReadForbiddenPage(); });
        outerGoesOn = true;
    }));
    EXPECT_FALSE(innerResult);
    EXPECT_TRUE(outerGoesOn);
}

TEST(FaultGuardTest, ExceptionsPassThroughAndLeaveNoGuardArmed)
{
    EXPECT_THROW(RunFaultGuarded([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // Had the frame of the thrown call stayed armed, this fault would jump into a dead frame.
    EXPECT_FALSE(RunFaultGuarded([] { ReadForbiddenPage(); }));
}

thread_local sigjmp_buf* ownJump = nullptr;
std::atomic<int> ownHandlerCalls{0};

void OwnHandler(int, siginfo_t*, void*)
{
    ++ownHandlerCalls;
    siglongjmp(*ownJump, 1);
}

// A process-wide handler of someone else (the engine's, say) stays in charge of faults outside
// guarded calls, during them and after them.
TEST(FaultGuardTest, ForeignHandlerKeepsFaultsOutsideGuardedCalls)
{
    struct sigaction own {};
    own.sa_sigaction = &OwnHandler;
    own.sa_flags = SA_SIGINFO;
    sigemptyset(&own.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGSEGV, &own, &before), 0);

    std::mutex mutex;
    std::condition_variable changed;
    bool guardEntered = false;
    bool release = false;
    std::thread guarded([&] {
        EXPECT_TRUE(RunFaultGuarded([&] {
            std::unique_lock<std::mutex> lock(mutex);
            guardEntered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }));
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return guardEntered; });
    }

    sigjmp_buf jump;
    ownJump = &jump;
    bool faulted = false;
    if (sigsetjmp(jump, 1) == 0)
        ReadForbiddenPage();
    else
        faulted = true;
    EXPECT_TRUE(faulted);
    EXPECT_EQ(ownHandlerCalls.load(), 1);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    guarded.join();

    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, &OwnHandler);
    sigaction(SIGSEGV, &before, nullptr);
}

// With no handler of its own the process still dies of a fault outside guarded calls, also while
// another thread is inside one.
TEST(FaultGuardTest, UnguardedFaultStillEndsTheProcess)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const struct rlimit noCore {
        };
        setrlimit(RLIMIT_CORE, &noCore);
        static std::atomic<bool> armed{false};
        std::thread([] {
            RunFaultGuarded([] {
                armed = true;
                pause();
            });
        }).detach();
        while (!armed) std::this_thread::yield();
        ReadForbiddenPage();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Killed by the signal, or ended by a sanitizer's own handler with its error code.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child survived its fault";
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
}

TEST(FaultGuardTest, ThreadsFaultingAtOnceEachRecover)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&caught] {
            for (int i = 0; i < kRounds; ++i) {
                if (!RunFaultGuarded([] { ReadForbiddenPage(); })) ++caught;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(caught.load(), kThreads * kRounds);

    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

} // namespace
} // namespace knbt
