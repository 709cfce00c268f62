#include "btcore/compress_gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace libtorrent {
namespace aux {

namespace {

constexpr int stripes = 16;
constexpr int stripe_bytes = 64;
constexpr int sample_bytes = stripes * stripe_bytes;
static_assert(sample_bytes == 1024, "the cut below assumes log2(sample_bytes) == 10");

// Sampled bits per byte below which a block is taken as plainly compressible.
constexpr double entropy_cut = 7.7;

// c * log2(c) for every count a sample can hold.
std::array<float, sample_bytes + 1> make_c_log_c()
{
	std::array<float, sample_bytes + 1> t{};
	for (int c = 1; c <= sample_bytes; ++c) t[std::size_t(c)] = float(c * std::log2(double(c)));
	return t;
}

} // anonymous namespace

bool looks_compressible(char const* block, int length)
{
	if (length < sample_bytes) return true;

	std::uint16_t counts[256] = {};
	int const stride = length / stripes;
	for (int s = 0; s < stripes; ++s)
	{
		auto const* p = reinterpret_cast<unsigned char const*>(block) + s * stride;
		for (int i = 0; i < stripe_bytes; ++i) ++counts[p[i]];
	}

	// Sample entropy in bits: N log2 N - sum c log2 c. It is below the cut exactly when the
	// sum is above N (log2 N - cut).
	static std::array<float, sample_bytes + 1> const c_log_c = make_c_log_c();
	float sum = 0;
	for (std::uint16_t const c : counts) sum += c_log_c[c];
	return sum > float(sample_bytes * (10.0 - entropy_cut));
}

compress_gate::reason compress_gate::decide(char const* block, int length)
{
	if (!skipping()) return reason::open;
	++m_skipped;
	// a probe is sampled too: the caller may skip a probe but never a low-entropy block
	if (looks_compressible(block, length))
	{
		m_skipped = 0;
		return reason::low_entropy;
	}
	if (m_skipped >= m_probe_interval)
	{
		m_skipped = 0;
		return reason::probe;
	}
	return reason::skip;
}

void compress_gate::record(bool compressed)
{
	if (compressed)
	{
		m_failures = 0;
		m_probe_interval = first_probe_interval;
		m_skipped = 0;
	}
	else if (!skipping())
	{
		++m_failures;
	}
	else
	{
		m_probe_interval = std::uint8_t(std::min(m_probe_interval * 2, max_probe_interval));
	}
}

} // namespace aux
} // namespace libtorrent
