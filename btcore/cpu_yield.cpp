#include "btcore/cpu_yield.hpp"

#include <chrono>
#include <thread>

namespace libtorrent {
namespace aux {

locked_int cpu_yield_period;
locked_int cpu_yield_sleep_ms;

void locked_int::set(std::int32_t const value)
{
	std::lock_guard<std::mutex> l(m_lock);
	m_value.store(value, std::memory_order_relaxed);
}

cpu_yield_counter::cpu_yield_counter() noexcept
    : cpu_yield_counter(cpu_yield_period.get(), cpu_yield_sleep_ms.get())
{}

cpu_yield_counter::cpu_yield_counter(std::int32_t const period,
                                     std::int32_t const sleep_ms) noexcept
    : m_period(period)
    , m_sleep_ms(sleep_ms)
{}

bool cpu_yield_counter::step()
{
	if (m_period < 1) return false;
	// The counter runs 0..period and starts again, which is "counter modulo (period + 1)"
	// without ever overflowing on a very long loop.
	std::int32_t const c = m_counter;
	if (c < m_period)
	{
		m_counter = c + 1;
		return false;
	}
	m_counter = 0;
	if (m_sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_sleep_ms));
	return true;
}

} // namespace aux
} // namespace libtorrent
