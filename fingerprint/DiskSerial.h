// The serial number of one of the machine's disks, for the machine fingerprint.
//
// Three routes are asked in turn, each over all disks in the order DiskAccess lists them, and
// the first usable serial wins: the ATA IDENTIFY data, the serial text that the system reports
// for the disk, and the SCSI unit serial number page (INQUIRY VPD 0x80).
#ifndef KNBT_FINGERPRINT_DISKSERIAL_H
#define KNBT_FINGERPRINT_DISKSERIAL_H

#include "fingerprint/SerialText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace knbt::fingerprint {

constexpr std::uint8_t kAtaIdentifyDevice = 0xEC;
constexpr std::uint8_t kAtaIdentifyPacketDevice = 0xA1;

struct DiskInfo {
    std::string name;
    bool packetDevice = false; // a packet (ATAPI) device answers IDENTIFY PACKET DEVICE only
};

// The device side of the routes. A disk that vanished, refuses or cannot answer gives false.
class DiskAccess {
public:
    virtual ~DiskAccess() = default;
    // The disks in a stable order, at most 16.
    virtual std::vector<DiskInfo> ListDisks() = 0;
    // IDENTIFY data for `command` (kAtaIdentifyDevice or kAtaIdentifyPacketDevice).
    virtual bool Identify(const DiskInfo& disk, std::uint8_t command, IdentifyWords& words) = 0;
    // The serial text that the system reports for the disk, as it stands.
    virtual bool ReportedSerial(const DiskInfo& disk, std::string& text) = 0;
    // The unit serial number page as the device returned it (header included).
    virtual bool InquiryUnitSerial(const DiskInfo& disk, std::vector<std::uint8_t>& page) = 0;
};

// The serial text of a unit serial number page: the bytes its length names (as far as they
// were returned) up to the first zero byte. Empty for anything that is not such a page.
std::string UnitSerialFromPage(const std::vector<std::uint8_t>& page);

// Each route writes exactly `size` bytes (the serial followed by zero bytes) and returns true
// when it found a usable serial.
bool ReadDiskSerialIdentify(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size);
bool ReadDiskSerialReported(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size);
bool ReadDiskSerialInquiry(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size);

// The three routes in order; false when none found a usable serial.
bool ReadDiskSerial(DiskAccess& access, char* output, std::size_t size);

// The same over this machine's disks (SystemDiskAccess).
bool ReadDiskSerial(char* output, std::size_t size);

} // namespace knbt::fingerprint

#endif
