// What the sender has learned about compressing its torrents' blocks, shared by all its
// connections. Each connection's gate only knows its own tries: without this, every downloader
// of a seed pays for the same probes of the same incompressible pieces, and every one of them
// has the same compressible blocks deflated again.
//
// - piece_compress_memo: per torrent and piece, how many tries failed and whether one
//   succeeded. A piece whose tries have all failed, at least as often as one connection's
//   probing would try it, is settled: other connections skip their probes there.
// - compressed_block_cache: deflate's output for blocks that shrank, under a fixed byte budget
//   (least recently used out first). A block is found only under its whole key (torrent,
//   piece, offset, length); the info-hash names the torrent's content, so a torrent removed and
//   added again finds its own blocks and no other torrent's.
//
// Both are process-wide and take a lock for each call; in the library they are used from the
// network thread.
#ifndef KNBT_BTCORE_COMPRESS_MEMO_HPP
#define KNBT_BTCORE_COMPRESS_MEMO_HPP

#include "libtorrent/sha1_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace libtorrent {
namespace aux {

struct block_key
{
	sha1_hash info_hash;
	std::int32_t piece = 0;
	std::int32_t start = 0;
	std::int32_t length = 0;

	bool operator==(block_key const& o) const
	{
		return piece == o.piece && start == o.start && length == o.length
		       && info_hash == o.info_hash;
	}
};

struct block_key_hash
{
	std::size_t operator()(block_key const& k) const;
};

class piece_compress_memo
{
public:
	static constexpr std::size_t default_max_pieces = 4096;

	explicit piece_compress_memo(std::size_t max_pieces = default_max_pieces);

	// The outcome of a deflate try of a block of the piece.
	void record(sha1_hash const& info_hash, std::int32_t piece, bool compressed);
	// True when at least `min_failures` tries in the piece failed and none succeeded.
	bool settled_incompressible(sha1_hash const& info_hash, std::int32_t piece,
	                            int min_failures) const;

	std::size_t size() const;
	std::size_t max_pieces() const { return m_max_pieces; }
	void clear();

private:
	struct outcome
	{
		std::uint32_t failures = 0;
		bool succeeded = false;
	};
	using order_t = std::list<block_key>;
	struct slot
	{
		outcome o;
		order_t::iterator where;
	};

	std::size_t const m_max_pieces;
	// most recently used first; the key's start and length are 0
	order_t m_order;
	std::unordered_map<block_key, slot, block_key_hash> m_pieces;
	mutable std::mutex m_mutex;
};

class compressed_block_cache
{
public:
	static constexpr std::size_t default_budget = 8 * 1024 * 1024;
	// What an entry costs beside its bytes (key, list and table nodes), charged to the budget.
	static constexpr std::size_t entry_overhead = 128;

	explicit compressed_block_cache(std::size_t byte_budget = default_budget);

	bool contains(block_key const& key) const;
	// Copies the compressed bytes stored under `key` into `out` and returns their count, or -1
	// when the key is not stored or its bytes would not fit in `capacity`.
	int find(block_key const& key, char* out, int capacity);
	// Stores a copy of `size` compressed bytes under `key` (replacing what it held), dropping
	// the least recently used entries until the budget holds. An entry larger than the whole
	// budget is not stored.
	void insert(block_key const& key, char const* data, int size);

	std::size_t bytes() const;
	std::size_t entries() const;
	std::size_t budget() const { return m_budget; }
	void clear();

private:
	struct entry
	{
		block_key key;
		std::unique_ptr<char[]> data;
		int size = 0;
	};
	using order_t = std::list<entry>;

	void drop(order_t::iterator e);

	std::size_t const m_budget;
	std::size_t m_bytes = 0;
	// most recently used first
	order_t m_order;
	std::unordered_map<block_key, order_t::iterator, block_key_hash> m_index;
	mutable std::mutex m_mutex;
};

// The process-wide instances the sender uses.
piece_compress_memo& global_piece_compress_memo();
compressed_block_cache& global_compressed_block_cache();

} // namespace aux
} // namespace libtorrent

#endif
