// The engine's session is never torn down: its network thread goes on until the process has
// ended, after the main thread has run the destructors of static objects. Whatever that thread
// uses must still be there then. Each row uses one such object for the first time in a fresh
// process (a re-executed death-test child), after registering an exit handler, so that the handler
// runs after the object's destructor would have, and uses the object again from there, as the
// network thread would. AddressSanitizer (the sanitizer pass) reports a use of a destroyed one.
#include "btcore/compress_buffer_pool.hpp"
#include "btcore/compress_memo.hpp"
#include "btcore/resume_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace lta = libtorrent::aux;

namespace {

using Use = void (*)();

Use g_use = nullptr;

void use_resume_saves()
{
    lta::note_resume_file_request(u"/nonexistent/a.resume");
    lta::note_resume_file_request(u"/nonexistent/b.resume");
    lta::wait_for_resume_file(u"/nonexistent/c.resume", std::chrono::milliseconds(0));
}

void use_compress_pool()
{
    std::string const data(16384, 'x');
    std::int32_t size = 0;
    char* const a = lta::compress_to_pool_buffer(data.data(), std::int32_t(data.size()), &size);
    char* const b = lta::compress_to_pool_buffer(data.data(), std::int32_t(data.size()), &size);
    // One goes back to the pool's free list, which its destructor would release.
    lta::release_pool_buffer(a);
    lta::release_pool_buffer(b);
    lta::release_pool_buffer(lta::compress_to_pool_buffer(data.data(), std::int32_t(data.size()), &size));
}

void use_compress_memo()
{
    libtorrent::sha1_hash h;
    for (int piece = 0; piece < 8; ++piece) lta::global_piece_compress_memo().record(h, piece, false);
    lta::global_piece_compress_memo().settled_incompressible(h, 3, 2);
}

void use_block_cache()
{
    libtorrent::sha1_hash h;
    char const data[64] = {1};
    for (int piece = 0; piece < 8; ++piece)
        lta::global_compressed_block_cache().insert(lta::block_key{h, piece, 0, 16384}, data, int(sizeof(data)));
    char out[64];
    lta::global_compressed_block_cache().find(lta::block_key{h, 3, 0, 16384}, out, int(sizeof(out)));
}

void exit_after_use(Use use)
{
    g_use = use;
    std::atexit([] { g_use(); });
    use();
    std::exit(0);
}

struct Row {
    char const* name;
    Use use;
};

} // anonymous namespace

TEST(ExitOrder, ObjectsOfTheNetworkThreadOutliveTheStaticDestructors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (Row const& row :
         {Row{"resume-file saves", &use_resume_saves}, Row{"compressed block pool", &use_compress_pool},
          Row{"compression memo", &use_compress_memo}, Row{"compressed block cache", &use_block_cache}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(exit_after_use(row.use), testing::ExitedWithCode(0), "");
    }
}
