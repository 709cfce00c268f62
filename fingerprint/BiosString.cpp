/*
 * Looks for a printable text in a copy of the firmware segment at a few fixed offsets. Each offset
 * family is recognised by its own separator characters at fixed positions. ReadBiosString gets the
 * segment through a FirmwareSource and tries the slashed, dashed and dotted pickers in that order.
 * Pick walks a picker's offsets and asks Candidate to judge each one, and it moves the caller's
 * pointer only onto an accepted text.
 */
#include "fingerprint/BiosString.h"

#include "fingerprint/DevMemFirmware.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace knbt::fingerprint {
namespace {

constexpr std::size_t kMaxCandidate = 127;

using Separators = std::initializer_list<std::pair<std::size_t, char>>;

std::size_t Candidate(const std::uint8_t* block, std::size_t blockSize, std::size_t offset, Separators separators)
{
    if (offset >= blockSize) return 0;
    const std::uint8_t* text = block + offset;
    // Near the end of the block the limit shrinks: an offset of 0xFFF0 in a 64 KiB block leaves 16
    // bytes to scan.
    const std::size_t limit = std::min(kMaxCandidate, blockSize - offset);
    // When no zero byte lies within the limit, find returns the end, so a long printable run is
    // judged as exactly `limit` bytes.
    const std::size_t length = static_cast<std::size_t>(std::find(text, text + limit, 0) - text);
    if (length == 0) return 0;
    for (const auto& [position, separator] : separators) {
        // Each separator must lie inside the text, so a 4-byte text fails the slashed check at
        // position 5.
        if (position >= length || text[position] != separator) return 0;
    }
    const bool printable = std::all_of(text, text + length, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
    return printable ? length : 0;
}

std::size_t Pick(const std::uint8_t*& block, std::size_t blockSize, std::initializer_list<std::size_t> offsets,
                 Separators separators)
{
    for (const std::size_t offset : offsets) {
        if (const std::size_t length = Candidate(block, blockSize, offset, separators)) {
            // The pointer moves only on acceptance, so a rejected search leaves the caller's
            // pointer at the block start.
            block += offset;
            return length;
        }
    }
    return 0;
}

} // namespace

std::size_t FindBiosStringSlashed(const std::uint8_t*& block, std::size_t blockSize)
{
    return Pick(block, blockSize, {0xEC71}, {{2, '/'}, {5, '/'}});
}

std::size_t FindBiosStringDashed(const std::uint8_t*& block, std::size_t blockSize)
{
    return Pick(block, blockSize, {0xF478}, {{2, '-'}, {7, '-'}});
}

std::size_t FindBiosStringDotted(const std::uint8_t*& block, std::size_t blockSize)
{
    return Pick(block, blockSize, {0x6577, 0x7196, 0x7550}, {{7, '.'}, {11, '.'}});
}

bool ReadBiosString(FirmwareSource& source, char* output, std::size_t maxLength, std::size_t* length)
{
    std::vector<std::uint8_t> block;
    if (!source.ReadSegment(block) || block.empty()) return false;
    for (const auto picker : {&FindBiosStringSlashed, &FindBiosStringDashed, &FindBiosStringDotted}) {
        // Each picker is given its own pointer to the block start, because a successful picker
        // moves the pointer it receives.
        const std::uint8_t* text = block.data();
        const std::size_t found = picker(text, block.size());
        if (found == 0) continue;
        // The text is cut to maxLength with no terminator added, and a maxLength of 0 turns a
        // found text into a false result.
        const std::size_t n = std::min(found, maxLength);
        if (n == 0) return false;
        std::memcpy(output, text, n);
        if (length != nullptr) *length = n;
        return true;
    }
    return false;
}

bool ReadBiosString(char* output, std::size_t maxLength, std::size_t* length)
{
    DevMemFirmware source;
    return ReadBiosString(source, output, maxLength, length);
}

} // namespace knbt::fingerprint
