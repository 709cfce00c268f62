// Waiting for the patched library's alerts in the library's tests (deadlines scaled like every
// wait of the tests). The peer tests keep their own wait (peer_test_support.hpp): it hands back
// the alert and keeps the rest of its batch for the next call.
#ifndef KNBT_TESTS_BTCORE_ALERT_WAIT_HPP
#define KNBT_TESTS_BTCORE_ALERT_WAIT_HPP

#include <chrono>
#include <functional>

#include "libtorrent/alert.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/torrent_handle.hpp"

#include "support/Wait.h"

namespace knbt::test {

// Pops alerts until `pred` accepts one (true) or the scaled `timeout` has passed (false). Every
// alert popped, up to the end of the batch that holds the match, is passed to `seen` when given;
// the rest of that batch is dropped.
bool wait_for_alert(libtorrent::session& s, std::function<bool(libtorrent::alert const*)> const& pred,
                    Clock::duration timeout = std::chrono::seconds(30),
                    std::function<void(libtorrent::alert const*)> const& seen = {});

// Waits until every block `h` has taken is in its file. A piece passes its check, and the
// torrent finishes, while its blocks may still wait in the library's store buffer for a disk
// thread; the flush is answered once they are written.
bool wait_for_blocks_written(libtorrent::session& s, libtorrent::torrent_handle const& h,
                             Clock::duration timeout = std::chrono::seconds(10));

} // namespace knbt::test

#endif
