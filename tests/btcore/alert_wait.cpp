/*
 * Blocks a test until the session posts a wanted alert. It pops alerts in batches, waiting at most
 * 50 ms for each, until a scaled deadline passes. The cache flush wait builds on it by matching
 * the flush answer for one handle.
 */
#include "alert_wait.hpp"

#include "libtorrent/alert_types.hpp"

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
                // Without an observer the rest of the batch is not looked at; with one, every
                // alert of the batch still reaches it.
                if (!seen) break;
            }
        }
        if (found) return true;
    }
    return false;
}

// Alerts other than this handle's flush answer are popped and dropped while waiting.
bool wait_for_blocks_written(libtorrent::session& s, libtorrent::torrent_handle const& h, Clock::duration const timeout)
{
    h.flush_cache();
    return wait_for_alert(
        s,
        [&](libtorrent::alert const* a) {
            auto const* f = libtorrent::alert_cast<libtorrent::cache_flushed_alert>(a);
            return f != nullptr && f->handle == h;
        },
        timeout);
}

} // namespace knbt::test
