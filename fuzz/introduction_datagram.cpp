// Introduction datagrams from anyone on the network: a datagram that reads must write back to
// the very same bytes, and one that does not must not have the tags of a 39-byte datagram.
#include "FuzzCheck.h"
#include "btcore/introduction_datagram.hpp"

#include <cstdint>
#include <cstring>

namespace intro = libtorrent::aux::introduction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    intro::message m;
    const bool read = intro::read(data, size, m);
    FUZZ_CHECK(read == intro::has_tags(data, size));
    if (!read) {
        FUZZ_CHECK(size != intro::datagram_size || std::memcmp(data, "\x10\x79\x19\x82\x10\x73\x19\x88", 8) != 0);
        return 0;
    }
    std::uint8_t out[intro::datagram_size];
    intro::write(m, out);
    FUZZ_CHECK(std::memcmp(out, data, intro::datagram_size) == 0);
    return 0;
}
