/*
 * Reaches the machine's disks through sysfs, the device nodes and the udev database. ListDisks
 * finds the block entries that have a device behind them. Identify, ReportedSerial and
 * InquiryUnitSerial read or open what they need on each call, and Descriptor closes every opened
 * node on return. Identify words from HDIO_GET_IDENTITY and from pass-through come out in the same
 * layout.
 */
#include "fingerprint/SystemDiskAccess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt::fingerprint {
namespace {

// The cap is applied after sorting, so ListDisks keeps the first 16 by name.
constexpr std::size_t kMaxDisks = 16;
constexpr std::size_t kMaxTextFile = 1000;
constexpr unsigned int kCommandTimeoutMs = 2000;
constexpr std::size_t kIdentifyBytes = 512;

// Owns one descriptor and closes it on destruction, unless it is negative. Copying is forbidden,
// so the descriptor is closed once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Up to `limit` bytes of a small file (sysfs attribute, udev record); false when unreadable.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& text)
{
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The buffer is sized to limit up front and shrunk to what was read. A read interrupted by a
    // signal is retried, and end of file stops early.
    text.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = read(fd.get(), &text[got], limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return true;
}

std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A data-in SCSI command; the number of bytes received, or 0 when the command failed.
std::size_t ScsiRead(int fd, const std::uint8_t* cdb, std::uint8_t cdbLength, std::uint8_t* data, std::size_t length)
{
    std::uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = cdbLength;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = static_cast<unsigned int>(length);
    io.dxferp = data;
    io.cmdp = const_cast<std::uint8_t*>(cdb);
    io.sbp = sense;
    io.timeout = kCommandTimeoutMs;
    // The ioctl can succeed while the command failed; the SG_INFO_OK status in info is what tells
    // success.
    if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return 0;
    // resid is the part of the request not transferred, clamped at 0. 512 requested with resid 12
    // reports 500; resid at or above the length reports 0.
    const std::size_t resid = static_cast<std::size_t>(std::max(io.resid, 0));
    return resid < length ? length - resid : 0;
}

bool IdentifyThroughHdio(int fd, IdentifyWords& words)
{
    // The kernel keeps the identify data it read when it set the device up.
    std::uint8_t data[kIdentifyBytes] = {};
    if (ioctl(fd, HDIO_GET_IDENTITY, data) != 0) return false;
    words = IdentifyWordsFromDriveId(data);
    return true;
}

bool IdentifyThroughPassThrough(int fd, std::uint8_t command, IdentifyWords& words)
{
    // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block from the device, length in the
    // sector count field.
    std::uint8_t cdb[16] = {};
    cdb[0] = 0x85;
    cdb[1] = 4 << 1;
    cdb[2] = 0x0E;
    cdb[6] = 1;
    cdb[14] = command;
    std::uint8_t data[kIdentifyBytes] = {};
    // Only a complete 512-byte block counts.
    if (ScsiRead(fd, cdb, sizeof cdb, data, sizeof data) < sizeof data) return false;
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return true;
}

} // namespace

IdentifyWords IdentifyWordsFromDriveId(const std::uint8_t* data)
{
    // Serial (words 10-19), firmware revision (23-26) and model (27-46).
    const auto isText = [](std::size_t word) { return (word >= 10 && word <= 19) || (word >= 23 && word <= 46); };
    IdentifyWords words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint16_t word = 0;
        // Text words are rebuilt with the first byte high: 'A','B' at offset 20 give word 10 =
        // 0x4142. Other words are copied in host order.
        if (isText(i))
            word = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
        else
            std::memcpy(&word, data + 2 * i, sizeof word);
        words[i] = word;
    }
    return words;
}

SystemDiskAccess::SystemDiskAccess(std::string sysRoot, std::string devRoot, std::string udevRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), udevRoot_(std::move(udevRoot))
{
}

std::string SystemDiskAccess::BlockPath(const DiskInfo& disk) const
{
    return sysRoot_ + "/block/" + disk.name;
}

std::vector<DiskInfo> SystemDiskAccess::ListDisks()
{
    std::vector<DiskInfo> disks;
    DIR* dir = opendir((sysRoot_ + "/block").c_str());
    if (dir == nullptr) return disks;
    while (const struct dirent* entry = readdir(dir)) {
        DiskInfo disk;
        disk.name = entry->d_name;
        struct stat st {};
        // Loop, RAM and other purely virtual block devices have no device behind them.
        if (disk.name.empty() || disk.name[0] == '.' || stat((BlockPath(disk) + "/device").c_str(), &st) != 0) continue;
        std::string type;
        // An unreadable type, or anything but "5" once the line end is dropped, means not a packet
        // device.
        disk.packetDevice = ReadSmallFile(BlockPath(disk) + "/device/type", 16, type) && WithoutLineEnd(type) == "5";
        disks.push_back(std::move(disk));
    }
    closedir(dir);
    // readdir order is arbitrary; sorting before the cap keeps the set and its order the same on
    // every call.
    std::sort(disks.begin(), disks.end(), [](const DiskInfo& a, const DiskInfo& b) { return a.name < b.name; });
    if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);
    return disks;
}

int SystemDiskAccess::OpenBlockDevice(const DiskInfo& disk) const
{
    // sysfs writes '/' in device names as '!' (cciss!c0d0 is /dev/cciss/c0d0).
    std::string node = disk.name;
    std::replace(node.begin(), node.end(), '!', '/');
    // Read-only: a descriptor opened for writing makes udev probe the disk again on close.
    const int fd = open((devRoot_ + "/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // A failed fstat or a node that is not a block device is closed and reported as -1.
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SystemDiskAccess::Identify(const DiskInfo& disk, std::uint8_t command, IdentifyWords& words)
{
    Descriptor fd(OpenBlockDevice(disk));
    if (fd.get() < 0) return false;
    // Pass-through is tried only when HDIO_GET_IDENTITY fails; both use the same descriptor.
    return IdentifyThroughHdio(fd.get(), words) || IdentifyThroughPassThrough(fd.get(), command, words);
}

bool SystemDiskAccess::ReportedSerial(const DiskInfo& disk, std::string& text)
{
    for (const char* attribute : {"/device/serial", "/serial"}) {
        // An attribute counts only when it is readable and still non-empty after line ends are
        // stripped.
        if (ReadSmallFile(BlockPath(disk) + attribute, kMaxTextFile, text) && !WithoutLineEnd(text).empty()) {
            text = WithoutLineEnd(text);
            return true;
        }
    }

    std::string numbers;
    if (!ReadSmallFile(BlockPath(disk) + "/dev", 32, numbers)) return false;
    std::string record;
    // The dev attribute holds major:minor, so "8:0\n" leads to the record <udevRoot>/b8:0.
    if (!ReadSmallFile(udevRoot_ + "/b" + WithoutLineEnd(numbers), 64 * 1024, record)) return false;
    static const std::string kKey = "E:ID_SERIAL_SHORT=";
    std::size_t line = 0;
    while (line < record.size()) {
        std::size_t end = record.find('\n', line);
        if (end == std::string::npos) end = record.size();
        // The key must start a line, and its value runs to the line end, cut to kMaxTextFile
        // characters. A matching key with an empty value ends the search with false.
        if (record.compare(line, kKey.size(), kKey) == 0) {
            text = record.substr(line + kKey.size(), std::min(end - line - kKey.size(), kMaxTextFile));
            return !text.empty();
        }
        // end + 1 steps over the newline; after the last line it reaches or passes record.size(),
        // which ends the loop.
        line = end + 1;
    }
    return false;
}

bool SystemDiskAccess::InquiryUnitSerial(const DiskInfo& disk, std::vector<std::uint8_t>& page)
{
    Descriptor fd(OpenBlockDevice(disk));
    if (fd.get() < 0) return false;
    // INQUIRY, EVPD, page 0x80 (unit serial number), allocation length 252.
    const std::uint8_t cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00};
    page.assign(0xFC, 0);
    // The page shrinks to the bytes received, so a failed command leaves it empty.
    page.resize(ScsiRead(fd.get(), cdb, sizeof cdb, page.data(), page.size()));
    return !page.empty();
}

} // namespace knbt::fingerprint
