// A printable identification text from the system firmware segment (physical 0xF0000, 64 KiB),
// for the machine fingerprint. The text is looked for at five fixed offsets of the segment,
// each recognised by separator characters at fixed positions.
#ifndef KNBT_FINGERPRINT_BIOSSTRING_H
#define KNBT_FINGERPRINT_BIOSSTRING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace knbt::fingerprint {

constexpr std::uint64_t kFirmwareSegmentAddress = 0xF0000;
constexpr std::size_t kFirmwareSegmentSize = 0x10000;

class FirmwareSource {
public:
    virtual ~FirmwareSource() = default;
    // A copy of the firmware segment; false when it cannot be had.
    virtual bool ReadSegment(std::vector<std::uint8_t>& block) = 0;
};

// Each picker looks at its offsets of `block` (blockSize bytes) and returns the length of the
// text it accepts, or 0; on acceptance `block` is moved to the text's first byte. A candidate
// is the bytes from its offset up to the first zero byte, at most 127 (nothing beyond the
// block); it is accepted when it is 1 to 127 bytes of printable ASCII with the separators in
// place.
std::size_t FindBiosStringSlashed(const std::uint8_t*& block, std::size_t blockSize); // 0xEC71, "xx/xx/"
std::size_t FindBiosStringDashed(const std::uint8_t*& block, std::size_t blockSize);  // 0xF478, "xx-xxxx-"
std::size_t FindBiosStringDotted(const std::uint8_t*& block, std::size_t blockSize);  // 0x6577, 0x7196, 0x7550

// The first text that the pickers accept, in the order slashed, dashed, dotted: at most
// maxLength bytes of it are copied to output (no terminator is added) and the count is stored
// through length when that is not null. False when there is no segment or no text.
bool ReadBiosString(FirmwareSource& source, char* output, std::size_t maxLength, std::size_t* length);

// The same over /dev/mem (DevMemFirmware).
bool ReadBiosString(char* output, std::size_t maxLength, std::size_t* length);

} // namespace knbt::fingerprint

#endif
