// The sender's gate in front of block compression, one per connection: it decides whether a
// block is worth a deflate try at all. Deflate costs 130 to 200 µs per 16 KiB block on the
// network thread, and on data that is already compressed (most of a game package) every try
// is thrown away. The gate only chooses which blocks are tried; a tried block still goes
// compressed exactly when deflate makes it shorter.
//
// - While tries succeed, every block is tried.
// - After `failures_before_skip` failed tries in a row the gate skips blocks, except
//   - a block whose sampled byte histogram is plainly low-entropy (zero runs, text), and
//   - a probe every `probe_interval` blocks, the interval doubling after each failed try up
//     to `max_probe_interval`, so that data which becomes compressible is found again.
// - A successful try opens the gate again.
//
// Runs on the library's network thread with the connection's other state; no lock.
#ifndef KNBT_BTCORE_COMPRESS_GATE_HPP
#define KNBT_BTCORE_COMPRESS_GATE_HPP

#include <cstdint>

namespace libtorrent {
namespace aux {

class compress_gate
{
public:
	static constexpr int failures_before_skip = 3;
	static constexpr int first_probe_interval = 2;
	static constexpr int max_probe_interval = 64;

	// Why a block goes through deflate, or skip.
	enum class reason : std::uint8_t
	{
		skip,
		// the gate is open: every block is tried
		open,
		// skipping, but the block's sample is plainly low-entropy
		low_entropy,
		// skipping; the regular probe
		probe,
	};

	// Whether and why `block` should go through deflate; after a try the caller reports the
	// outcome with record().
	reason decide(char const* block, int length);
	bool should_try(char const* block, int length) { return decide(block, length) != reason::skip; }
	// The outcome of a try: true when the block went compressed.
	void record(bool compressed);

	bool skipping() const { return m_failures >= failures_before_skip; }
	int probe_interval() const { return m_probe_interval; }

private:
	std::uint8_t m_failures = 0;
	std::uint8_t m_probe_interval = first_probe_interval;
	// blocks skipped since the last try
	std::uint8_t m_skipped = 0;
};

// Order-0 estimate over a sample of the block (16 stripes of 64 bytes spread over it): true
// when the sampled bytes carry clearly less than 8 bits each, so deflate is likely to shrink
// the block. Random or already-compressed bytes estimate at about 7.8 bits on this sample
// size; the cut is 7.7. Blocks shorter than the sample are always worth a try.
bool looks_compressible(char const* block, int length);

} // namespace aux
} // namespace libtorrent

#endif
