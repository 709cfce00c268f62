#include "btcore/compress_buffer_pool.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace libtorrent {
namespace aux {

namespace {

struct pool_releaser final : buffer_allocator_interface
{
	void free_disk_buffer(char* b) override { release_pool_buffer_callback(b); }
};

pool_releaser g_releaser;

using zlib_call = int (*)(Bytef*, uLongf*, Bytef const*, uLong);

char* zlib_to_pool_buffer(zlib_call call, char const* data, std::int32_t size,
                          std::int32_t* out_size)
{
	*out_size = pool_block_size;
	char* block = global_compress_pool().allocate_buffer(pool_block_size);
	if (block == nullptr) return nullptr;
	uLongf n = uLongf(pool_block_size);
	// zlib fails with Z_BUF_ERROR when the output would not fit in the block.
	if (size < 0
	    || call(reinterpret_cast<Bytef*>(block), &n, reinterpret_cast<Bytef const*>(data),
	            uLong(size))
	           != Z_OK)
	{
		global_compress_pool().free_buffer(block, pool_block_size);
		return nullptr;
	}
	*out_size = std::int32_t(n);
	return block;
}

// zlib's compress() at the default level, on a deflate stream that each thread keeps and
// resets: the output is byte for byte that of compress(), without allocating and clearing
// zlib's quarter megabyte of state for every block (a third of the cost of a 16 KiB block).
class deflate_stream
{
public:
	deflate_stream() { m_ok = deflateInit(&m_z, Z_DEFAULT_COMPRESSION) == Z_OK; }
	~deflate_stream()
	{
		if (m_ok) deflateEnd(&m_z);
	}
	deflate_stream(deflate_stream const&) = delete;
	deflate_stream& operator=(deflate_stream const&) = delete;

	int compress(Bytef* dest, uLongf* dest_len, Bytef const* src, uLong src_len)
	{
		if (!m_ok) return ::compress(dest, dest_len, src, src_len);
		if (deflateReset(&m_z) != Z_OK) return Z_STREAM_ERROR;
		m_z.next_in = const_cast<Bytef*>(src);
		m_z.avail_in = uInt(src_len);
		m_z.next_out = dest;
		m_z.avail_out = uInt(*dest_len);
		int const err = deflate(&m_z, Z_FINISH);
		*dest_len = uLongf(m_z.total_out);
		// as compress(): an output that does not fit is a buffer error
		return err == Z_STREAM_END ? Z_OK : err == Z_OK ? Z_BUF_ERROR : err;
	}

private:
	z_stream m_z{};
	bool m_ok = false;
};

int compress_default(Bytef* dest, uLongf* dest_len, Bytef const* src, uLong src_len)
{
	thread_local deflate_stream stream;
	return stream.compress(dest, dest_len, src, src_len);
}

int uncompress_call(Bytef* dest, uLongf* dest_len, Bytef const* src, uLong src_len)
{
	return ::uncompress(dest, dest_len, src, src_len);
}

} // anonymous namespace

compress_buffer_pool::~compress_buffer_pool()
{
	for (auto const& f : m_free) std::free(f.first);
}

char* compress_buffer_pool::allocate_buffer(std::int32_t size)
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	char* block = nullptr;
	if (!m_free.empty())
	{
		block = m_free.back().first;
		m_free.pop_back();
	}
	else
	{
		block = static_cast<char*>(std::malloc(pool_block_size));
		if (block == nullptr) return nullptr;
	}
	m_handed_out.emplace(block, size);
	trim();
	return block;
}

void compress_buffer_pool::free_buffer(char* block, std::int32_t size)
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	if (m_handed_out.empty()) return;
	auto const it = m_handed_out.find(block);
	if (block != nullptr && it != m_handed_out.end())
	{
		m_handed_out.erase(it);
		m_free.emplace_back(block, size);
	}
	trim();
}

void compress_buffer_pool::trim()
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	while (m_free.size() > max_free_blocks)
	{
		std::free(m_free.back().first);
		m_free.pop_back();
	}
}

std::size_t compress_buffer_pool::free_count() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_free.size();
}

std::size_t compress_buffer_pool::handed_out_count() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_handed_out.size();
}

char* compress_buffer_pool::next_free() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_free.empty() ? nullptr : m_free.back().first;
}

compress_buffer_pool& global_compress_pool()
{
	// Never destroyed: the network thread may still hand out and take back blocks while the
	// process exits and runs the destructors of static objects.
	static compress_buffer_pool& pool = *new compress_buffer_pool;
	return pool;
}

char* compress_to_pool_buffer(char const* data, std::int32_t size, std::int32_t* out_size)
{
	return zlib_to_pool_buffer(&compress_default, data, size, out_size);
}

char* uncompress_to_pool_buffer(char const* data, std::int32_t size, std::int32_t* out_size)
{
	return zlib_to_pool_buffer(&uncompress_call, data, size, out_size);
}

void release_pool_buffer(char* block)
{
	if (block == nullptr) return;
	global_compress_pool().free_buffer(block, pool_block_size);
}

void release_pool_buffer_callback(char* block)
{
	release_pool_buffer(block);
}

buffer_allocator_interface& pool_buffer_releaser()
{
	return g_releaser;
}

compressed_block compress_block_for_send(char const* block, int length)
{
	compressed_block c;
	if (length > pool_block_size) return c;
	std::int32_t size = 0;
	char* out = compress_to_pool_buffer(block, length, &size);
	if (out == nullptr) return c;
	if (length <= size)
	{
		release_pool_buffer(out);
		return c;
	}
	c.holder = disk_buffer_holder(g_releaser, out, pool_block_size);
	c.size = size;
	return c;
}

compressed_block compress_block_for_send(compress_gate& gate, char const* block, int length)
{
	if (length > pool_block_size || !gate.should_try(block, length)) return {};
	compressed_block c = compress_block_for_send(block, length);
	gate.record(bool(c));
	return c;
}

compressed_block compress_block_for_send(compress_gate& gate, piece_compress_memo& memo,
                                         compressed_block_cache& cache, block_key const& key,
                                         int const piece_length, char const* block)
{
	int const length = key.length;
	if (length > pool_block_size || length < 0) return {};

	compressed_block c;
	// a pool block only for a hit: most blocks of most torrents are never stored
	char* const stored = cache.contains(key) ? global_compress_pool().allocate_buffer(pool_block_size) : nullptr;
	if (stored != nullptr)
	{
		int const size = cache.find(key, stored, pool_block_size);
		if (size >= 0 && size < length)
		{
			gate.record(true);
			c.holder = disk_buffer_holder(g_releaser, stored, pool_block_size);
			c.size = size;
			return c;
		}
		// dropped in between: deflate decides as for any other block
		global_compress_pool().free_buffer(stored, pool_block_size);
	}

	compress_gate::reason const why = gate.decide(block, length);
	if (why == compress_gate::reason::skip) return c;
	if (why != compress_gate::reason::low_entropy)
	{
		// one connection probes a piece once in max_probe_interval blocks; once the piece has
		// had that many failed tries (from any connection) and no success, more probes there
		// learn nothing
		int const probes_per_piece =
		    piece_length / pool_block_size / compress_gate::max_probe_interval;
		if (memo.settled_incompressible(key.info_hash, key.piece, probes_per_piece)
		    && (why == compress_gate::reason::probe || !looks_compressible(block, length)))
		{
			gate.record(false);
			return c;
		}
	}

	c = compress_block_for_send(block, length);
	gate.record(bool(c));
	memo.record(key.info_hash, key.piece, bool(c));
	if (c) cache.insert(key, c.holder.data(), c.size);
	return c;
}

bool uncompress_received_block(bool block_compression, char const* payload, int payload_size,
                               int uncompressed_length, received_block& out)
{
	out.data = payload;
	out.damaged = false;
	out.inflated.reset();
	if (!block_compression || uncompressed_length <= payload_size) return true;
	// The caller refuses longer blocks; never hand on more than one pool block.
	if (uncompressed_length > pool_block_size) return false;

	std::int32_t size = 0;
	char* inflated = uncompress_to_pool_buffer(payload, payload_size, &size);
	if (inflated == nullptr)
	{
		// No block to inflate into is not the sender's fault.
		char* const probe = global_compress_pool().allocate_buffer(pool_block_size);
		if (probe == nullptr) return false;
		global_compress_pool().free_buffer(probe, pool_block_size);
	}
	out.inflated.reset(inflated);
	if (inflated == nullptr || size != uncompressed_length)
	{
		// Damaged, too large, or short or long of the header's length: nothing of it may be
		// stored.
		out.inflated.reset();
		out.data = nullptr;
		out.damaged = true;
		return true;
	}
	out.data = inflated;
	return true;
}

} // namespace aux
} // namespace libtorrent
