/*
 * Gets a disk serial number through three routes, all of which work over one DiskAccess.
 * ReadDiskSerial lists the disks once and hands that same list to each route, and `||` runs a
 * later route only when the earlier ones found nothing. The two text routes pass their serial
 * through TakeSerial to trim and check it, while the IDENTIFY route extracts and checks the serial
 * in place. UnitSerialFromPage turns a raw unit serial page into text.
 */
#include "fingerprint/DiskSerial.h"

#include "fingerprint/SystemDiskAccess.h"

#include <algorithm>
#include <cstring>

namespace knbt::fingerprint {
namespace {

// Trims `text` and, when it is usable, writes it to output.
bool TakeSerial(std::string text, char* output, std::size_t size)
{
    // Cuts the text at its first embedded zero byte, so "AB\0CD" becomes "AB" before trimming.
    text.resize(std::strlen(text.c_str()));
    TrimNonAlnum(text);
    if (!IsUsableSerial(text.c_str())) return false;
    // Output is zeroed and then gets at most `size` bytes of the serial, so a serial as long as
    // `size` or longer has no zero byte after it.
    std::memset(output, 0, size);
    std::memcpy(output, text.data(), std::min(size, text.size()));
    return true;
}

} // namespace

std::string UnitSerialFromPage(const std::vector<std::uint8_t>& page)
{
    constexpr std::uint8_t kUnitSerialPage = 0x80;
    constexpr std::size_t kHeader = 4;
    // The header has to be complete, and byte 1 must name the unit serial page.
    if (page.size() < kHeader || page[1] != kUnitSerialPage) return {};
    // The page length is big-endian in bytes 2 and 3; for example, 0x00 and 0x14 give 20.
    const std::size_t length = (std::size_t{page[2]} << 8) | page[3];
    // The length is clamped to what was actually returned: a 10-byte page that claims 20 yields 6
    // bytes.
    const std::size_t available = std::min(length, page.size() - kHeader);
    const auto begin = page.begin() + kHeader;
    const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(available), 0);
    return std::string(begin, end);
}

bool ReadDiskSerialIdentify(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size)
{
    for (const DiskInfo& disk : disks) {
        // A packet device answers only IDENTIFY PACKET DEVICE, so the command follows the disk's
        // flag.
        const std::uint8_t command = disk.packetDevice ? kAtaIdentifyPacketDevice : kAtaIdentifyDevice;
        IdentifyWords words{};
        if (!access.Identify(disk, command, words)) continue;
        // Output is filled before it is checked; an unusable result is overwritten by the next
        // disk's attempt.
        ExtractIdentifySerial(words, output, size);
        if (IsUsableSerial(output)) return true;
    }
    return false;
}

bool ReadDiskSerialReported(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size)
{
    for (const DiskInfo& disk : disks) {
        std::string text;
        if (access.ReportedSerial(disk, text) && TakeSerial(text, output, size)) return true;
    }
    return false;
}

bool ReadDiskSerialInquiry(DiskAccess& access, const std::vector<DiskInfo>& disks, char* output, std::size_t size)
{
    for (const DiskInfo& disk : disks) {
        std::vector<std::uint8_t> page;
        if (access.InquiryUnitSerial(disk, page) && TakeSerial(UnitSerialFromPage(page), output, size)) return true;
    }
    return false;
}

bool ReadDiskSerial(DiskAccess& access, char* output, std::size_t size)
{
    const std::vector<DiskInfo> disks = access.ListDisks();
    return ReadDiskSerialIdentify(access, disks, output, size) || ReadDiskSerialReported(access, disks, output, size) ||
           ReadDiskSerialInquiry(access, disks, output, size);
}

bool ReadDiskSerial(char* output, std::size_t size)
{
    SystemDiskAccess access;
    return ReadDiskSerial(access, output, size);
}

} // namespace knbt::fingerprint
