// The firmware segment read from the physical-memory device. Reading it needs root (and a
// kernel that lets the low megabyte through, as STRICT_DEVMEM does); without it there is no
// segment and the fingerprint goes without the firmware text.
#ifndef KNBT_FINGERPRINT_DEVMEMFIRMWARE_H
#define KNBT_FINGERPRINT_DEVMEMFIRMWARE_H

#include "fingerprint/BiosString.h"

#include <string>
#include <utility>

namespace knbt::fingerprint {

class DevMemFirmware final : public FirmwareSource {
public:
    explicit DevMemFirmware(std::string path = "/dev/mem") : path_(std::move(path)) {}

    // The 64 KiB at kFirmwareSegmentAddress of the device, read (never mapped, so a hole in the
    // physical address space is an error code, not a fault). Only a whole segment counts.
    bool ReadSegment(std::vector<std::uint8_t>& block) override;

private:
    std::string path_;
};

} // namespace knbt::fingerprint

#endif
