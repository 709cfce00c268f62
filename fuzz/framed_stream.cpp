// A received byte stream of framed messages, read as the connection reads it: packet lengths
// (markers, keep-alives, oversized and negative lengths), block messages, and piece messages
// whose payload may be compressed. Inflating hostile payloads must never read or hand on bytes
// outside the message or the pool block, and every pool block must go back to the pool.
#include "FuzzCheck.h"
#include "btcore/compress_buffer_pool.hpp"
#include "btcore/framing.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace lt = libtorrent;
namespace aux = libtorrent::aux;

namespace {

std::int32_t ReadInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                                     std::uint32_t(p[3]));
}

// Hands the bytes on as the library would: it reads all of them.
unsigned Consume(const char* data, int size)
{
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) sum = sum * 31 + static_cast<unsigned char>(data[i]);
    return sum;
}

void PieceMessage(const std::uint8_t* body, int size, bool framed, bool compression)
{
    const int header = aux::piece_header_size(framed, compression);
    if (size < header) return;
    const int payloadSize = size - header;
    const char* payload = reinterpret_cast<const char*>(body + header);
    int length = payloadSize;
    if (framed && compression) {
        length = ReadInt32(body + aux::uncompressed_length_offset);
        // The connection closes on a length that is negative or past one block.
        if (length < 0 || length > aux::pool_block_size) return;
    }
    // The message's payload in a copy of its own size, so that reading past it is caught. An empty
    // payload still has an address, as it has in the connection's receive buffer.
    std::vector<char> copy(payload, payload + payloadSize);
    copy.reserve(1);
    auto& pool = aux::global_compress_pool();
    const std::size_t before = pool.handed_out_count();
    {
        aux::received_block block;
        const bool ok = aux::uncompress_received_block(framed && compression, copy.data(), payloadSize, length, block);
        if (ok) {
            // A damaged block has nothing to hand on: the connection drops it and bans its sender.
            FUZZ_CHECK(block.damaged ? block.data == nullptr && !block.inflated
                                     : block.data != nullptr || payloadSize == 0);
            const int handOn = length > payloadSize ? length : payloadSize;
            if (block.inflated) FUZZ_CHECK(handOn <= aux::pool_block_size);
            if (block.data != nullptr) Consume(block.data, handOn);
        }
    }
    FUZZ_CHECK(pool.handed_out_count() == before);
    if (payloadSize > 0 && payloadSize <= aux::pool_block_size && !(framed && compression)) {
        // What a seed sends for this block inflates back to it.
        {
            aux::compressed_block sent = aux::compress_block_for_send(copy.data(), payloadSize);
            if (sent) {
                FUZZ_CHECK(sent.size < payloadSize);
                aux::received_block back;
                FUZZ_CHECK(aux::uncompress_received_block(true, sent.holder.data(), sent.size, payloadSize, back));
                FUZZ_CHECK(!back.damaged && std::memcmp(back.data, copy.data(), std::size_t(payloadSize)) == 0);
            }
        }
        FUZZ_CHECK(pool.handed_out_count() == before);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    // First byte: what the handshake settled.
    const bool framing = (data[0] & 1) != 0;
    const bool compression = framing && (data[0] & 2) != 0;
    std::size_t pos = 1;
    bool nextFramed = false;
    while (pos + 4 <= size) {
        const std::int32_t length = ReadInt32(data + pos);
        pos += 4;
        switch (aux::classify_packet_length(length, framing)) {
        case aux::packet_length_kind::marker:
            FUZZ_CHECK(framing && length == aux::framing_marker);
            nextFramed = true;
            continue;
        case aux::packet_length_kind::too_large:
            FUZZ_CHECK(length < 0 || length > aux::max_packet_size);
            return 0; // the connection closes
        case aux::packet_length_kind::keepalive:
            FUZZ_CHECK(length == 0);
            nextFramed = false;
            continue;
        case aux::packet_length_kind::message: break;
        }
        FUZZ_CHECK(length > 0 && length <= aux::max_packet_size);
        if (static_cast<std::size_t>(length) > size - pos) return 0; // waits for more bytes
        const std::uint8_t* body = data + pos;
        pos += static_cast<std::size_t>(length);
        const bool framed = nextFramed;
        nextFramed = false;
        const int id = body[0];
        if (id == 7) {
            PieceMessage(body, length, framed, compression);
        } else if (id == 6 || id == 8 || id == 16) {
            // A block message of the wrong layout closes the connection; a good one is written
            // back exactly as it came.
            if (length != aux::block_message_length(framed)) return 0;
            const int at = aux::block_fields_offset(framed);
            char out[aux::framed_block_message_size];
            const int n = aux::write_block_message(out, framed, id, ReadInt32(body + at), ReadInt32(body + at + 4),
                                                   ReadInt32(body + at + 8));
            FUZZ_CHECK(n == (framed ? aux::framed_block_message_size : aux::plain_block_message_size));
            FUZZ_CHECK(std::memcmp(out + n - length, body, framed ? 1 : static_cast<std::size_t>(length)) == 0);
            FUZZ_CHECK(std::memcmp(out + n - 12, body + at, 12) == 0);
        }
    }
    return 0;
}
