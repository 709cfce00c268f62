// Text helpers for disk serial numbers: the ATA identify words, trimming and the storage
// layer's hex form.
#ifndef KNBT_FINGERPRINT_SERIALTEXT_H
#define KNBT_FINGERPRINT_SERIALTEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace knbt::fingerprint {

// The 256 words of ATA IDENTIFY (PACKET) DEVICE data; words 10 to 19 hold the serial number.
using IdentifyWords = std::array<std::uint16_t, 256>;

// Letters and digits are the ASCII ones; bytes of 0x80 and above are neither.
bool IsSerialAlnum(char c);

// A serial is usable when, trimmed, it begins with a letter or digit (i.e. is not empty).
bool IsUsableSerial(const char* text);

// Keeps only what lies from the first to the last letter or digit; without any, empty.
void TrimNonAlnum(std::string& text);

// Words first..last, each as its high byte then its low byte, with the trailing blanks
// removed (never the first character). The text ends at its first zero byte.
std::string IdentifyWordsToString(const IdentifyWords& words, int first, int last);

// The trimmed serial of words 10 to 19 into output: exactly `size` bytes, the text followed
// by zero bytes.
void ExtractIdentifySerial(const IdentifyWords& words, char* output, std::size_t size);

// Decodes the storage layer's hex form: per group of four characters, the byte of the pair at
// +2 and then the byte of the pair at +0 (high digit first; only '0'-'9' and 'a'-'f' carry a
// value, anything else counts as 0, as do characters past the end). Zero bytes are dropped.
std::string DecodeHexSerial(const std::string& hex);

} // namespace knbt::fingerprint

#endif
