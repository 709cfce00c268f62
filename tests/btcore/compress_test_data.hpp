// Reference bytes for the compression tests of btcore_tests.
#pragma once

#include "support/RandomBytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace knbt {
namespace test {

// zlib's compress() at the default level: the bytes a compressed block must carry.
inline std::string zlib_compress(std::string const& in)
{
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    EXPECT_EQ(
        ::compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<Bytef const*>(in.data()), uLong(in.size())),
        Z_OK);
    out.resize(n);
    return out;
}

// Incompressible to the sample (16 stripes of random bytes, none repeated) but not to deflate:
// a random run repeated at a period that no two stripes share.
inline std::string repeated_noise_block(unsigned seed)
{
    std::string const run = random_bytes(8704, seed);
    return (run + run).substr(0, 16384);
}

} // namespace test
} // namespace knbt
