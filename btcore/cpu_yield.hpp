// CPU yield for long loops of the library.
//
// The engine sets the two cells once at start-up, before any torrent exists; loops on the
// network thread, the disk thread and the thread that parses torrents build a counter on their
// stack and take one step per iteration, so that every (period + 1)th step sleeps for a moment
// and a loop over many pieces, blocks, peers or files gives the processor away regularly.
#ifndef KNBT_BTCORE_CPU_YIELD_HPP
#define KNBT_BTCORE_CPU_YIELD_HPP

#include <atomic>
#include <cstdint>
#include <mutex>

namespace libtorrent {
namespace aux {

// A process-wide integer cell. Writers take the lock; readers load the value without it (it is
// atomic, so an unlocked read never sees a torn value). Starts at 0.
class locked_int
{
public:
	constexpr locked_int() noexcept = default;
	locked_int(locked_int const&) = delete;
	locked_int& operator=(locked_int const&) = delete;

	// Any thread; serialised with other writers.
	void set(std::int32_t value);

	// Any thread, no lock.
	std::int32_t get() const noexcept { return m_value.load(std::memory_order_relaxed); }

private:
	std::mutex m_lock;
	std::atomic<std::int32_t> m_value{0};
};

// Steps per sleep minus one (the engine sets 100) and the sleep in milliseconds (the engine
// sets 1). 0, the value before the engine starts, means that loops never sleep.
extern locked_int cpu_yield_period;
extern locked_int cpu_yield_sleep_ms;

// One loop's counter. The cells are read once, when it is built.
class cpu_yield_counter
{
public:
	cpu_yield_counter() noexcept;
	cpu_yield_counter(std::int32_t period, std::int32_t sleep_ms) noexcept;

	// One iteration. Sleeps and returns true on steps period + 1, 2 * (period + 1), ...
	// (counting from 1); a period below 1 never sleeps.
	bool step();

private:
	std::int32_t m_period;
	std::int32_t m_counter = 0;
	std::int32_t m_sleep_ms;
};

} // namespace aux
} // namespace libtorrent

#endif
