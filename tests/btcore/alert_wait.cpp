#include "alert_wait.hpp"

#include <vector>

namespace knbt::test {

bool wait_for_alert(libtorrent::session& s, std::function<bool(libtorrent::alert const*)> const& pred,
                    Clock::duration const timeout, std::function<void(libtorrent::alert const*)> const& seen)
{
    auto const end = Deadline(timeout);
    while (Clock::now() < end) {
        s.wait_for_alert(std::chrono::milliseconds(50));
        std::vector<libtorrent::alert*> alerts;
        s.pop_alerts(&alerts);
        bool found = false;
        for (auto const* a : alerts) {
            if (seen) seen(a);
            if (!found && pred(a)) {
                found = true;
                if (!seen) break;
            }
        }
        if (found) return true;
    }
    return false;
}

} // namespace knbt::test
