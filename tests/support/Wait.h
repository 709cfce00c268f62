// Waiting in tests. Every deadline is scaled by one factor, KNBT_TEST_TIME_SCALE (default 1),
// which scripts/test raises for the sanitizer pass; a loaded machine may raise it too. Waits
// poll and return as soon as the condition holds, so a larger factor costs nothing when
// things go well.
#ifndef KNBT_TESTS_SUPPORT_WAIT_H
#define KNBT_TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace knbt::test {

using Clock = std::chrono::steady_clock;

// The factor from KNBT_TEST_TIME_SCALE (at least 1).
double TimeScale();

// `timeout` times the factor.
Clock::duration Scaled(Clock::duration timeout);

// Now plus the scaled `timeout`.
Clock::time_point Deadline(Clock::duration timeout);

// Polls `condition` every `poll` until it holds (true) or the scaled `timeout` has passed
// (false, after one last look).
template <typename Condition>
bool WaitUntil(Condition&& condition, Clock::duration timeout, Clock::duration poll = std::chrono::milliseconds(20))
{
    const Clock::time_point end = Deadline(timeout);
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return static_cast<bool>(condition());
}

} // namespace knbt::test

#endif
