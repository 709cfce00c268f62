/*
 * Paces the disk thread's file check. Each thread keeps the time of its previous piece in a
 * thread-local throttle, before_piece sleeps up to 1 ms when that piece came quickly, and every
 * piece is counted in a process-wide atomic.
 */
#include "btcore/file_check_throttle.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace libtorrent {
namespace aux {

namespace {
std::atomic<std::uint64_t> g_pieces_throttled{0};
}

int file_check_sleep_ms(std::int64_t const elapsed_ms, int const delay_ms, int const piece_length)
{
	if (elapsed_ms >= delay_ms) return 0;
	// Example: a delay of 3 and a 262144-byte piece (16 blocks) give 48 − elapsed, clamped to 1. A
	// piece below 16384 bytes gives a negative value, so 0.
	std::int64_t const wanted = std::int64_t(delay_ms) * (piece_length / 16384) - elapsed_ms;
	return int(std::clamp<std::int64_t>(wanted, 0, 1));
}

int file_check_throttle::before_piece(int const piece_length)
{
	clock::time_point now = clock::now();
	// A clock that went backwards counts as no time passed.
	if (now < m_previous) now = m_previous;
	auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_previous);
	int const ms = file_check_sleep_ms(elapsed.count(), file_checks_delay_per_block, piece_length);
	if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
	// Read after the sleep so that the sleep is not counted as elapsed time.
	m_previous = clock::now();
	g_pieces_throttled.fetch_add(1, std::memory_order_relaxed);
	return ms;
}

std::uint64_t file_check_pieces_throttled()
{
	return g_pieces_throttled.load(std::memory_order_relaxed);
}

file_check_throttle& this_thread_file_check_throttle()
{
	thread_local file_check_throttle throttle;
	return throttle;
}

} // namespace aux
} // namespace libtorrent
