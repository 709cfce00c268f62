// Compressed piece payloads: a process-wide pool of 16384-byte blocks, zlib compression of an
// uploaded block into a pool block, inflation of a received payload into one, and the release
// function that lets the library's send buffer hold a pool block without a copy.
//
// The pool serves every thread through its lock; compression and inflation run on the
// library's network thread.
#ifndef KNBT_BTCORE_COMPRESS_BUFFER_POOL_HPP
#define KNBT_BTCORE_COMPRESS_BUFFER_POOL_HPP

#include "btcore/compress_gate.hpp"
#include "btcore/compress_memo.hpp"
#include "libtorrent/disk_buffer_holder.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace libtorrent {
namespace aux {

constexpr int pool_block_size = 16384;

class compress_buffer_pool
{
public:
	// Idle blocks kept for reuse; more go back to the heap at once.
	static constexpr std::size_t max_free_blocks = 49;

	compress_buffer_pool() = default;
	compress_buffer_pool(compress_buffer_pool const&) = delete;
	compress_buffer_pool& operator=(compress_buffer_pool const&) = delete;
	// Returns the idle blocks to the heap; blocks still handed out are not returned.
	~compress_buffer_pool();

	// A block of pool_block_size bytes whatever `size` says, last freed first; null when the
	// heap has none.
	char* allocate_buffer(std::int32_t size);
	// Gives a handed-out block back; a block the pool did not hand out is left alone.
	void free_buffer(char* block, std::int32_t size);
	// Returns surplus idle blocks to the heap.
	void trim();

	std::size_t free_count() const;
	std::size_t handed_out_count() const;
	// The idle block that the next allocation takes, or null.
	char* next_free() const;

private:
	std::map<char*, std::int32_t> m_handed_out;
	std::vector<std::pair<char*, std::int32_t>> m_free;
	// trim() runs inside allocate_buffer() and free_buffer() under the same lock.
	mutable std::recursive_mutex m_mutex;
};

// The process-wide pool.
compress_buffer_pool& global_compress_pool();

// Compresses `size` bytes with zlib's compress() at the default level into a pool block.
// On success returns the block and sets *out_size to the compressed size; on failure (for
// example more than pool_block_size bytes needed) returns null with *out_size = pool_block_size.
char* compress_to_pool_buffer(char const* data, std::int32_t size, std::int32_t* out_size);

// The same with zlib's uncompress(): never inflates past one pool block.
char* uncompress_to_pool_buffer(char const* data, std::int32_t size, std::int32_t* out_size);

// Gives a pool block back; null or an unknown block does nothing.
void release_pool_buffer(char* block);

// The release function handed to the library's send buffer with a compressed block.
void release_pool_buffer_callback(char* block);
buffer_allocator_interface& pool_buffer_releaser();

// A block compressed for sending: `holder` owns the pool block (releasing it when the send
// buffer is done with it), `size` is the compressed size. Empty when the block goes plain.
struct compressed_block
{
	disk_buffer_holder holder;
	int size = 0;
	explicit operator bool() const { return bool(holder); }
};

// The sender's decision: compress a block of at most pool_block_size bytes and keep the result
// only when it is shorter than the block.
compressed_block compress_block_for_send(char const* block, int length);
// The same behind the connection's gate: a block the gate skips goes plain without a try.
compressed_block compress_block_for_send(compress_gate& gate, char const* block, int length);

// The same with what the sender has learned from all its connections (`memo`, `cache`):
// - a block found in the cache goes as its stored deflate output, without a try;
// - a probe (or an open gate's try of a block whose sample is not low-entropy) in a piece
//   settled incompressible goes plain without a try, counted by the gate as a failed try;
// - every other block goes as the gate decides; each try's outcome is recorded, and a block
//   that shrank is stored in the cache.
// `piece_length` is the torrent's piece size (how many probes one connection gives a piece).
compressed_block compress_block_for_send(compress_gate& gate, piece_compress_memo& memo,
                                         compressed_block_cache& cache, block_key const& key,
                                         int piece_length, char const* block);

// The receiver's side of a piece payload whose header gave `uncompressed_length`.
struct received_block
{
	// The bytes to hand on: the payload itself, or the inflated block.
	char const* data = nullptr;
	// True when the payload was compressed and did not inflate to exactly the header's length
	// (damaged, short, too large): there are no bytes to hand on, and the block must be
	// dropped and asked for again.
	bool damaged = false;
	std::unique_ptr<char, void (*)(char*)> inflated{nullptr, release_pool_buffer};
};

// Inflates `payload` when the connection has block compression on and `uncompressed_length`
// is larger than the payload. Returns false only when no pool block could be had for a
// compressed payload (nothing can then be handed on safely); a payload that does not inflate
// to `uncompressed_length` bytes comes back `damaged`.
bool uncompress_received_block(bool block_compression, char const* payload, int payload_size,
                               int uncompressed_length, received_block& out);

} // namespace aux
} // namespace libtorrent

#endif
