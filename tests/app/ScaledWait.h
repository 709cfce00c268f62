// Waits with deadlines scaled by KNBT_TEST_TIME_SCALE (at least 1).
#ifndef KNBT_TESTS_APP_SCALEDWAIT_H
#define KNBT_TESTS_APP_SCALEDWAIT_H

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace knbt::test {

using Clock = std::chrono::steady_clock;

// The variable is read on every call; unset, unparsable or below-one values give 1, so scaling
// only ever lengthens a deadline.
inline double TimeScale()
{
    const char* text = std::getenv("KNBT_TEST_TIME_SCALE");
    return std::max(1.0, text != nullptr ? std::atof(text) : 1.0);
}

inline Clock::duration Scaled(Clock::duration timeout)
{
    return std::chrono::duration_cast<Clock::duration>(timeout * TimeScale());
}

template <typename Condition>
bool WaitUntil(Condition&& condition, Clock::duration timeout,
               Clock::duration poll = std::chrono::milliseconds(20))
{
    // Only the deadline is scaled; the poll interval stays as given.
    const Clock::time_point end = Clock::now() + Scaled(timeout);
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(poll);
    }
    // One more check after the deadline, so a condition that turned true during the last sleep
    // still counts.
    return static_cast<bool>(condition());
}

} // namespace knbt::test

#endif
