// The disks of this machine as the kernel lists them under /sys/block, and their three serial
// routes: IDENTIFY through HDIO_GET_IDENTITY or SG_IO ATA pass-through (needs CAP_SYS_RAWIO or
// CAP_SYS_ADMIN), the serial that sysfs or the udev database reports, and INQUIRY VPD 0x80
// through SG_IO. Devices are opened read-only and non-blocking and every descriptor is closed
// before the call returns; each device command has a short time-out. No state is kept, so any
// thread may use it at any time.
#ifndef KNBT_FINGERPRINT_SYSTEMDISKACCESS_H
#define KNBT_FINGERPRINT_SYSTEMDISKACCESS_H

#include "fingerprint/DiskSerial.h"

#include <string>

namespace knbt::fingerprint {

// The identify words of HDIO_GET_IDENTITY's 512 bytes. The kernel hands the numbers over in
// host order but its text fields (serial, firmware revision, model) as plain strings, so those
// are turned back into the device's order, first character in the high byte.
IdentifyWords IdentifyWordsFromDriveId(const std::uint8_t* data);

class SystemDiskAccess final : public DiskAccess {
public:
    // The roots are the places of sysfs, the device nodes and the udev database.
    explicit SystemDiskAccess(std::string sysRoot = "/sys", std::string devRoot = "/dev",
                              std::string udevRoot = "/run/udev/data");

    // Entries of <sys>/block that stand for a device (they have a "device" link), in name order,
    // at most 16. Entries whose device type is 5 (CD/DVD) are packet devices.
    std::vector<DiskInfo> ListDisks() override;
    bool Identify(const DiskInfo& disk, std::uint8_t command, IdentifyWords& words) override;
    // The first non-empty of <sys>/block/<disk>/device/serial, <sys>/block/<disk>/serial and the
    // udev property ID_SERIAL_SHORT of the disk.
    bool ReportedSerial(const DiskInfo& disk, std::string& text) override;
    bool InquiryUnitSerial(const DiskInfo& disk, std::vector<std::uint8_t>& page) override;

private:
    std::string BlockPath(const DiskInfo& disk) const;
    int OpenBlockDevice(const DiskInfo& disk) const;

    std::string sysRoot_;
    std::string devRoot_;
    std::string udevRoot_;
};

} // namespace knbt::fingerprint

#endif
