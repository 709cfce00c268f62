// Throttle of the disk thread's file check: after a piece that was checked quickly the thread
// sleeps for a moment (at most 1 ms), so that checking a large torrent does not hold a core.
#ifndef KNBT_BTCORE_FILE_CHECK_THROTTLE_HPP
#define KNBT_BTCORE_FILE_CHECK_THROTTLE_HPP

#include <chrono>
#include <cstdint>

namespace libtorrent {
namespace aux {

// Milliseconds per piece below which the check sleeps. The library no longer has this
// setting, so the value lives here.
constexpr int file_checks_delay_per_block = 3;

// The sleep before the next piece, in milliseconds (0 or 1): when fewer than `delay_ms` have
// passed since the previous piece, delay_ms * (piece_length / 16384) - elapsed, kept in 0..1.
int file_check_sleep_ms(std::int64_t elapsed_ms, int delay_ms, int piece_length);

// The state of one disk thread: call before_piece() before each piece that a file check
// hashes. Disk thread only (one object per thread).
class file_check_throttle
{
public:
	using clock = std::chrono::steady_clock;

	// Returns the milliseconds slept.
	int before_piece(int piece_length);

private:
	clock::time_point m_previous{};
};

// The calling disk thread's throttle.
file_check_throttle& this_thread_file_check_throttle();

// Pieces of file checks that went through a throttle in this process, for the disk back end's
// tests: a check that bypasses the throttle leaves it unchanged.
std::uint64_t file_check_pieces_throttled();

} // namespace aux
} // namespace libtorrent

#endif
