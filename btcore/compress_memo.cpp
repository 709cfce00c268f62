/*
 * Holds two shared records of what block compression has learned, each keyed by block_key and
 * guarded by its own mutex, so any thread may call them. piece_compress_memo keeps, for each piece
 * (start and length zeroed), whether any deflate try succeeded and how many failed, holding at
 * most m_max_pieces and evicting the least recently touched. compressed_block_cache stores deflate
 * outputs under their exact block key within a byte budget, also evicting least recently used
 * entries. In both, a list orders entries by recency and a hash map points into it.
 */
#include "btcore/compress_memo.hpp"

#include <cstring>

namespace libtorrent {
namespace aux {

std::size_t block_key_hash::operator()(block_key const& k) const
{
	// the info-hash is already uniformly spread; mix the position into its first word
	std::uint64_t h = 0;
	// memcpy reads the first eight bytes of the info-hash without alignment or aliasing concerns.
	std::memcpy(&h, k.info_hash.data(), sizeof(h));
	// Piece goes in the high word, start shifted by 8, length low; for piece 3, start 16384,
	// length 16384 that is (3 << 32) ^ 4194304 ^ 16384.
	std::uint64_t const pos = (std::uint64_t(std::uint32_t(k.piece)) << 32)
	                          ^ (std::uint64_t(std::uint32_t(k.start)) << 8)
	                          ^ std::uint64_t(std::uint32_t(k.length));
	h ^= pos * 0x9e3779b97f4a7c15ull;
	// The shift and second multiply fold high bits into the low bits that bucket selection uses.
	h ^= h >> 29;
	return std::size_t(h * 0xbf58476d1ce4e5b9ull);
}

// Zero is clamped to 1, so the eviction in record() never pops an empty list.
piece_compress_memo::piece_compress_memo(std::size_t const max_pieces)
    : m_max_pieces(max_pieces < 1 ? 1 : max_pieces)
{}

void piece_compress_memo::record(sha1_hash const& info_hash, std::int32_t const piece,
                                 bool const compressed)
{
	// Start and length are zero, so every block of a piece shares one record.
	block_key const key{info_hash, piece, 0, 0};
	std::lock_guard<std::mutex> l(m_mutex);
	auto it = m_pieces.find(key);
	if (it == m_pieces.end())
	{
		if (m_pieces.size() >= m_max_pieces)
		{
			// At capacity the least recently touched piece, at the list's back, is dropped first.
			m_pieces.erase(m_order.back());
			m_order.pop_back();
		}
		m_order.push_front(key);
		it = m_pieces.emplace(key, slot{outcome{}, m_order.begin()}).first;
	}
	else
	{
		// splice keeps list iterators valid, so the stored iterator in each slot stays correct.
		m_order.splice(m_order.begin(), m_order, it->second.where);
	}
	outcome& o = it->second.o;
	// A success is never cleared; failures stop at UINT32_MAX instead of wrapping.
	if (compressed)
		o.succeeded = true;
	else if (o.failures < UINT32_MAX)
		++o.failures;
}

bool piece_compress_memo::settled_incompressible(sha1_hash const& info_hash,
                                                 std::int32_t const piece,
                                                 int const min_failures) const
{
	std::lock_guard<std::mutex> l(m_mutex);
	auto const it = m_pieces.find(block_key{info_hash, piece, 0, 0});
	if (it == m_pieces.end()) return false;
	outcome const& o = it->second.o;
	// A minimum below 1 counts as 1: with 16384-byte pieces, 16384 / 16384 / 64 gives 0 probes,
	// yet one failure is still needed.
	return !o.succeeded && o.failures >= std::uint32_t(min_failures < 1 ? 1 : min_failures);
}

std::size_t piece_compress_memo::size() const
{
	std::lock_guard<std::mutex> l(m_mutex);
	return m_pieces.size();
}

void piece_compress_memo::clear()
{
	std::lock_guard<std::mutex> l(m_mutex);
	m_pieces.clear();
	m_order.clear();
}

compressed_block_cache::compressed_block_cache(std::size_t const byte_budget)
    : m_budget(byte_budget)
{}

bool compressed_block_cache::contains(block_key const& key) const
{
	std::lock_guard<std::mutex> l(m_mutex);
	return !m_index.empty() && m_index.count(key) != 0;
}

int compressed_block_cache::find(block_key const& key, char* out, int const capacity)
{
	std::lock_guard<std::mutex> l(m_mutex);
	if (m_index.empty()) return -1;
	auto const it = m_index.find(key);
	if (it == m_index.end()) return -1;
	entry const& e = *it->second;
	// An entry larger than the caller's buffer counts as a miss; a hit moves to the front.
	if (e.size > capacity) return -1;
	std::memcpy(out, e.data.get(), std::size_t(e.size));
	m_order.splice(m_order.begin(), m_order, it->second);
	return e.size;
}

void compressed_block_cache::insert(block_key const& key, char const* data, int const size)
{
	if (size < 0) return;
	// Each entry costs its size plus entry_overhead; one that alone exceeds the budget is never
	// stored.
	std::size_t const cost = std::size_t(size) + entry_overhead;
	if (cost > m_budget) return;

	std::lock_guard<std::mutex> l(m_mutex);
	auto const old = m_index.find(key);
	// An existing entry for the key is dropped first so its bytes are not counted twice.
	if (old != m_index.end()) drop(old->second);
	while (m_bytes + cost > m_budget && !m_order.empty()) drop(std::prev(m_order.end()));

	entry e;
	e.key = key;
	// A zero-size entry still allocates one byte so its data pointer is never null.
	e.data.reset(new char[std::size_t(size > 0 ? size : 1)]);
	std::memcpy(e.data.get(), data, std::size_t(size));
	e.size = size;
	m_order.push_front(std::move(e));
	m_index.emplace(key, m_order.begin());
	m_bytes += cost;
}

// Callers already hold m_mutex; drop() takes no lock.
void compressed_block_cache::drop(order_t::iterator const e)
{
	m_bytes -= std::size_t(e->size) + entry_overhead;
	m_index.erase(e->key);
	m_order.erase(e);
}

std::size_t compressed_block_cache::bytes() const
{
	std::lock_guard<std::mutex> l(m_mutex);
	return m_bytes;
}

std::size_t compressed_block_cache::entries() const
{
	std::lock_guard<std::mutex> l(m_mutex);
	return m_order.size();
}

void compressed_block_cache::clear()
{
	std::lock_guard<std::mutex> l(m_mutex);
	m_index.clear();
	m_order.clear();
	m_bytes = 0;
}

// Never destroyed, as the pool of compressed blocks: peer connections use them on the network
// thread until the process has ended.
piece_compress_memo& global_piece_compress_memo()
{
	static piece_compress_memo& memo = *new piece_compress_memo;
	return memo;
}

compressed_block_cache& global_compressed_block_cache()
{
	static compressed_block_cache& cache = *new compressed_block_cache;
	return cache;
}

} // namespace aux
} // namespace libtorrent
