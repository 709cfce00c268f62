/*
 * Tests two throttles: cpu_yield_counter, whose step() returns true on each step where a long loop
 * sleeps, and file_check_sleep_ms, which gives the pause after a checked piece from its elapsed
 * milliseconds and its size in blocks. A counter takes its period and sleep time either from its
 * constructor or, by default, from the global cells cpu_yield_period and cpu_yield_sleep_ms as
 * they stand when it is built. sleeping_steps drives a counter and records which steps slept.
 */
#include "btcore/cpu_yield.hpp"
#include "btcore/file_check_throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lt = libtorrent;

namespace {

// The steps (counting from 1) on which a loop of `n` steps slept.
std::vector<int> sleeping_steps(lt::aux::cpu_yield_counter& c, int n)
{
    std::vector<int> out;
    for (int i = 1; i <= n; ++i)
        if (c.step()) out.push_back(i);
    return out;
}

TEST(CpuYield, FirstSleepIsStep101ThenEvery101)
{
    lt::aux::cpu_yield_counter c(100, 0);
    // A period of 100 lets 100 steps pass; the 101st sleeps and the count starts again, so the
    // sleeps fall on 101, 202 and 303.
    EXPECT_EQ(sleeping_steps(c, 303), (std::vector<int>{101, 202, 303}));
}

TEST(CpuYield, PeriodBelowOneNeverSleeps)
{
    for (int period : {0, -1}) {
        lt::aux::cpu_yield_counter c(period, 1);
        EXPECT_TRUE(sleeping_steps(c, 1000).empty()) << "period " << period;
    }
}

TEST(CpuYield, ShortLoopsNeverSleepAndEachLoopCountsAfresh)
{
    for (int loop = 0; loop < 3; ++loop) {
        // Each loop builds a new counter that counts from zero, so its 100 steps never reach the
        // period.
        lt::aux::cpu_yield_counter c(100, 1);
        EXPECT_TRUE(sleeping_steps(c, 100).empty());
    }
}

TEST(CpuYield, CountersReadTheCellsWhenBuilt)
{
    // Cells start at 0: a counter built before the engine sets them never sleeps.
    lt::aux::cpu_yield_counter before;
    lt::aux::cpu_yield_period.set(2);
    // A sleep of 0 ms still makes step() return true, without slowing the test.
    lt::aux::cpu_yield_sleep_ms.set(0);
    lt::aux::cpu_yield_counter after;
    EXPECT_EQ(lt::aux::cpu_yield_period.get(), 2);
    EXPECT_TRUE(sleeping_steps(before, 10).empty());
    EXPECT_EQ(sleeping_steps(after, 9), (std::vector<int>{3, 6, 9}));
    // Resets the shared cell so that default counters built by later tests never sleep.
    lt::aux::cpu_yield_period.set(0);
}

TEST(FileCheckThrottle, SleepsOneMillisecondAfterAFastPiece)
{
    struct Case {
        std::int64_t elapsed;
        int piece_length;
        int sleep;
    };
    Case const cases[] = {
        {0, 16384 * 16, 1},                      // fast piece: 3 * 16 - 0, capped at 1
        {2, 16384 * 16, 1},  {3, 16384 * 16, 0}, // 3 ms or more: no sleep
        {50, 16384 * 16, 0}, {0, 16384, 1},      // 3 * 1 - 0 = 3, capped
        {2, 16384, 1},                           // 3 - 2 = 1
        {2, 8192, 0},                            // 3 * 0 - 2 < 0: no sleep
    };
    // The expected values hold only while the library's per-block delay matches the arithmetic in
    // the case comments.
    for (auto const& c : cases)
        EXPECT_EQ(lt::aux::file_check_sleep_ms(c.elapsed, lt::aux::file_checks_delay_per_block, c.piece_length),
                  c.sleep)
            << c.elapsed << " ms, piece " << c.piece_length;
}

} // anonymous namespace
