/*
 * Reads KNBT_TEST_TIME_SCALE once, on first use, and turns timeouts into steady-clock deadlines
 * multiplied by it.
 */
#include "support/Wait.h"

#include <cstdlib>

namespace knbt::test {

double TimeScale()
{
    static const double scale = [] {
        const char* text = std::getenv("KNBT_TEST_TIME_SCALE");
        const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        // Text that does not parse gives 0 and, like any factor below 1, becomes 1.
        return value >= 1.0 ? value : 1.0;
    }();
    return scale;
}

Clock::duration Scaled(Clock::duration timeout)
{
    return std::chrono::duration_cast<Clock::duration>(timeout * TimeScale());
}

Clock::time_point Deadline(Clock::duration timeout)
{
    return Clock::now() + Scaled(timeout);
}

} // namespace knbt::test
