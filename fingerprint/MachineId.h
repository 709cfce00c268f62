// The machine's 16-byte fingerprint: the MD5 digest of the network adapter address (6 bytes),
// the disk serial (49 bytes: the text followed by zero bytes), the processor feature word
// (4 bytes, low byte first) and the firmware identification text (its length), fed in that
// order; a piece that cannot be read is left out (the processor word is fed as 0).
//
// Nothing is cached: every call reads the hardware again, so one machine gives the same digest
// as long as the same pieces are found. Safe on several threads at once; a call takes as long as
// the device queries (milliseconds on an ordinary machine).
#ifndef KNBT_FINGERPRINT_MACHINEID_H
#define KNBT_FINGERPRINT_MACHINEID_H

#include <cstddef>
#include <cstdint>

namespace knbt::fingerprint {

constexpr std::size_t kMachineIdSize = 16;
constexpr std::size_t kDiskSerialFeed = 49;
constexpr std::size_t kBiosStringMax = 49;

// Where the four pieces come from; each has the meaning of the function of the same name.
class MachineSources {
public:
    virtual ~MachineSources() = default;
    virtual int GetMacAddress(std::uint8_t address[6]) = 0;
    virtual bool ReadDiskSerial(char* output, std::size_t size) = 0;
    virtual std::uint32_t GetCpuFeatureFlags() = 0;
    virtual bool ReadBiosString(char* output, std::size_t maxLength, std::size_t* length) = 0;
};

// This machine's adapters, disks, processor and firmware.
class SystemSources final : public MachineSources {
public:
    int GetMacAddress(std::uint8_t address[6]) override;
    bool ReadDiskSerial(char* output, std::size_t size) override;
    std::uint32_t GetCpuFeatureFlags() override;
    bool ReadBiosString(char* output, std::size_t maxLength, std::size_t* length) override;
};

// Writes the digest. A memory fault or an exception inside a source ends the feeding there:
// what was fed before stays fed. Returns false only when MD5 itself is unavailable (a crypto
// provider configuration without it); the digest is then all zero.
bool GetMachineId(MachineSources& sources, std::uint8_t digest[kMachineIdSize]);

// The same over SystemSources.
bool GetMachineId(std::uint8_t digest[kMachineIdSize]);

} // namespace knbt::fingerprint

#endif
