/*
 * Tests disk-serial reading. ReadDiskSerial asks the identify command of every disk, then the
 * system-reported serial of every disk, before any inquiry page, and takes the first usable text.
 * SystemDiskAccess builds the disk list and answers those routes from a sysfs folder, a device
 * folder and a udev data folder. FakeDiskAccess records each call, so route order can be compared
 * exactly; helpers build identify words and inquiry pages byte by byte. The system tests use a
 * made-up tree in a temporary folder whose device nodes are plain files, so only the reported
 * route gives text.
 */
#include "fingerprint/DiskSerial.h"
#include "fingerprint/SystemDiskAccess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

namespace knbt::fingerprint {
namespace {

// Packs a 20-character serial into identify words 10 to 19, two characters per word with the first
// in the high byte; for example "AB" becomes 0x4142.
IdentifyWords WordsWithSerial(const std::string& serial20)
{
    IdentifyWords words{};
    for (std::size_t i = 0; i < 10; ++i)
        words[10 + i] = static_cast<std::uint16_t>(static_cast<unsigned char>(serial20[2 * i]) << 8 |
                                                   static_cast<unsigned char>(serial20[2 * i + 1]));
    return words;
}

// Builds an inquiry page: four header bytes, the second being 0x80 and the fourth the serial's
// length, then the serial bytes; "AB" gives 00 80 00 02 41 42.
std::vector<std::uint8_t> UnitSerialPage(const std::string& serial)
{
    std::vector<std::uint8_t> page = {0x00, 0x80, 0x00, static_cast<std::uint8_t>(serial.size())};
    for (const char c : serial) page.push_back(static_cast<std::uint8_t>(c));
    return page;
}

// The answers of one disk; an empty optional makes the matching route fail for that disk.
struct FakeDisk {
    bool packet = false;
    std::optional<std::string> identifySerial; // 20 characters
    std::optional<std::string> reported;
    std::optional<std::vector<std::uint8_t>> page;
};

// Answers each route from the disks list and records every call as text, in call order, so a test
// can compare the exact sequence.
class FakeDiskAccess : public DiskAccess {
public:
    std::vector<std::pair<std::string, FakeDisk>> disks;
    std::vector<std::string> calls;

    std::vector<DiskInfo> ListDisks() override
    {
        std::vector<DiskInfo> list;
        for (const auto& [name, disk] : disks) list.push_back({name, disk.packet});
        return list;
    }
    bool Identify(const DiskInfo& info, std::uint8_t command, IdentifyWords& words) override
    {
        // Records A1 for kAtaIdentifyPacketDevice and EC for any other command, so a test sees
        // which command each disk was given.
        calls.push_back("identify " + info.name + (command == kAtaIdentifyPacketDevice ? " A1" : " EC"));
        const FakeDisk& disk = Find(info);
        if (!disk.identifySerial) return false;
        words = WordsWithSerial(*disk.identifySerial);
        return true;
    }
    bool ReportedSerial(const DiskInfo& info, std::string& text) override
    {
        calls.push_back("reported " + info.name);
        const FakeDisk& disk = Find(info);
        // text is set only on success, so a failing disk leaves the caller's text as it was.
        if (disk.reported) text = *disk.reported;
        return disk.reported.has_value();
    }
    bool InquiryUnitSerial(const DiskInfo& info, std::vector<std::uint8_t>& page) override
    {
        calls.push_back("inquiry " + info.name);
        const FakeDisk& disk = Find(info);
        if (disk.page) page = *disk.page;
        return disk.page.has_value();
    }

private:
    // Looks a disk up by name; a name not in the list throws logic_error, which gtest reports as a
    // failure of the test.
    const FakeDisk& Find(const DiskInfo& info) const
    {
        for (const auto& [name, disk] : disks) {
            if (name == info.name) return disk;
        }
        throw std::logic_error("unknown disk " + info.name);
    }
};

// Fills the buffer with x, lets ReadDiskSerial write into 49 bytes, checks that the 50th is
// untouched, and returns the text up to the first zero byte, or all 49 bytes when there is none.
std::string Read(DiskAccess& access, bool& found)
{
    char output[50];
    std::memset(output, 'x', sizeof output);
    found = ReadDiskSerial(access, output, 49);
    EXPECT_EQ(output[49], 'x') << "wrote past the size";
    const std::string text(output, 49);
    return text.substr(0, text.find('\0'));
}

TEST(DiskSerialTest, RoutesInOrderEachOverAllDisks)
{
    FakeDiskAccess access;
    // sr0 is a packet device, so its identify call uses the packet command (A1 in the call list).
    access.disks = {{"sda", {}}, {"sdb", {}}, {"sr0", {}}};
    access.disks[0].second.page = UnitSerialPage("INQ-A");
    access.disks[1].second.reported = "  \n"; // blank: not usable
    access.disks[2].second.packet = true;
    access.disks[2].second.reported = "-- REP-C --\n"; // found by the second route
    bool found = false;
    // REP-C is returned from "-- REP-C --\n", so the surrounding spaces, dashes and newline are
    // stripped, and sdb's blank text was passed over.
    EXPECT_EQ(Read(access, found), "REP-C");
    EXPECT_TRUE(found);
    // Identify is asked of every disk before any reported serial, and the search stops at the
    // first usable one, so sda's inquiry page is never read.
    EXPECT_EQ(access.calls, (std::vector<std::string>{"identify sda EC", "identify sdb EC", "identify sr0 A1",
                                                      "reported sda", "reported sdb", "reported sr0"}));
}

TEST(DiskSerialTest, IdentifyOfALaterDiskWinsOverEarlierRoutesOfOthers)
{
    FakeDiskAccess access;
    access.disks = {{"sda", {}}, {"sdb", {}}};
    access.disks[0].second.reported = "REPORTED";
    access.disks[0].second.identifySerial = "  --  --  --  --  --"; // answers, but nothing usable
    access.disks[1].second.identifySerial = "  ABC-12            ";
    bool found = false;
    const std::string serial = Read(access, found);
    EXPECT_TRUE(found);
    // sdb's identify serial beats sda's reported one because identify is tried on all disks first;
    // sda's identify answer holds only spaces and dashes and is passed over.
    EXPECT_EQ(serial, "ABC-12");
}

TEST(DiskSerialTest, OutputIsTheSerialFollowedByZeros)
{
    FakeDiskAccess access;
    access.disks = {{"nvme0n1", {}}};
    access.disks[0].second.reported = std::string(60, 'S'); // longer than the output
    char output[50];
    std::memset(output, 'x', sizeof output);
    ASSERT_TRUE(ReadDiskSerial(access, output, 49));
    // A serial longer than the output fills all 49 bytes with no terminating zero, and byte 49
    // stays untouched.
    EXPECT_EQ(std::string(output, 49), std::string(49, 'S'));
    EXPECT_EQ(output[49], 'x');

    access.disks[0].second.reported = "ABC";
    ASSERT_TRUE(ReadDiskSerial(access, output, 49));
    // A shorter serial is followed by zeros up to the full size, not by a single terminator.
    EXPECT_EQ(std::string(output, 49), std::string("ABC") + std::string(46, '\0'));
}

TEST(DiskSerialTest, UnitSerialPages)
{
    // UnitSerialFromPage takes at most the length in byte 3 from the bytes after the four-byte
    // header, stops at a zero byte and keeps leading spaces. It gives an empty string when the
    // second byte is not 0x80 or the header is incomplete.
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {UnitSerialPage("  WX41A"), "  WX41A"},
        {{0x00, 0x80, 0x00, 0x10, 'A', 'B'}, "AB"},        // cut short by the device
        {{0x00, 0x80, 0x00, 0x02, 'A', 'B', 'C'}, "AB"},   // only the bytes the length names
        {{0x00, 0x80, 0x00, 0x04, 'A', 0, 'C', 'D'}, "A"}, // ends at a zero byte
        {{0x00, 0x83, 0x00, 0x02, 'A', 'B'}, ""},          // another page
        {{0x00, 0x80, 0x00}, ""},                          // no whole header
        {{}, ""},
    };
    for (const auto& [page, expected] : cases) EXPECT_EQ(UnitSerialFromPage(page), expected);
}

TEST(DiskSerialTest, NothingUsableAnywhere)
{
    FakeDiskAccess access;
    access.disks = {{"sda", {}}, {"sdb", {}}};
    access.disks[0].second.identifySerial = std::string(20, ' ');
    access.disks[0].second.reported = "---";
    access.disks[1].second.page = {0x00, 0x80, 0x00, 0x20}; // claims a serial it does not carry
    bool found = true;
    // Blank identify words, a reported serial of only dashes and an inquiry page with a length but
    // no bytes give nothing usable: the output starts with a zero byte and found is false.
    EXPECT_EQ(Read(access, found), "");
    EXPECT_FALSE(found);

    FakeDiskAccess none;
    // With no disks, nothing is written: the buffer keeps its 49 x bytes.
    EXPECT_EQ(Read(none, found), std::string(49, 'x'));
    EXPECT_FALSE(found);
}

TEST(DiskSerialTest, DriveIdTextFieldsComeBackInDeviceOrder)
{
    // A 512-byte drive identify block: serial text at byte 20 (word 10) in reading order, padded
    // with spaces to 20 bytes, the model at byte 54 (word 27), and word 49 at byte 98 as a
    // host-order number.
    std::uint8_t driveId[512] = {};
    const std::string serial = "  WD-WCAV1234"; // as the kernel lays it out: plain text
    std::memcpy(driveId + 20, serial.data(), serial.size());
    std::memset(driveId + 20 + serial.size(), ' ', 20 - serial.size());
    std::memcpy(driveId + 54, "Model X", 7);
    const std::uint16_t capabilities = 0x0F00; // word 49, a number in host order
    std::memcpy(driveId + 98, &capabilities, sizeof capabilities);

    // IdentifyWordsFromDriveId puts the text fields into device order, so word 27 has M in its
    // high byte, while word 49 keeps its host-order value 0x0F00.
    const IdentifyWords words = IdentifyWordsFromDriveId(driveId);
    char output[50] = {};
    ExtractIdentifySerial(words, output, 49);
    // ExtractIdentifySerial trims the leading and trailing spaces of the 20-byte field.
    EXPECT_STREQ(output, "WD-WCAV1234");
    EXPECT_EQ(words[27], ('M' << 8) | 'o');
    EXPECT_EQ(words[49], 0x0F00);
}

// The system access over a made-up sysfs, device folder and udev database: the devices are
// plain files, which refuse every device command, so only the reported serials answer.
class SystemDiskAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteBelow(dir, "sys/block/loop0/dev", "7:0\n"); // no device behind it
        test::WriteBelow(dir, "sys/block/sda/device/type", "0\n");
        test::WriteBelow(dir, "sys/block/sda/dev", "8:0\n");
        test::WriteBelow(dir, "sys/block/sda/device/serial", "XYZ789\n");
        test::WriteBelow(dir, "sys/block/sdb/device/type", "0\n");
        test::WriteBelow(dir, "sys/block/sdb/dev", "8:16\n");
        // sdb has no serial file; its udev record is named after its dev number 8:16, and the
        // ID_SERIAL_SHORT value is what ReportedSerial returns for it.
        test::WriteBelow(dir, "run/udev/data/b8:16",
                         "S:disk/by-id/ata-X\nE:ID_SERIAL=WDC_X_WD-1234\nE:ID_SERIAL_SHORT=WD-1234\n");
        // The type 5 marks sr0 as a packet device in ListDisks.
        test::WriteBelow(dir, "sys/block/sr0/device/type", "5\n");
        // vda's serial file sits directly under its block folder and not under device.
        test::WriteBelow(dir, "sys/block/vda/serial", "overlayblk");
        std::filesystem::create_directories(dir / "sys/block/vda/device");
        // This name with ! has a device folder, so ListDisks includes it.
        std::filesystem::create_directories(dir / "sys/block/cciss!c0d0/device");
        for (const char* node : {"dev/sda", "dev/sdb", "dev/sr0", "dev/vda", "dev/cciss/c0d0"})
            test::WriteBelow(dir, node, "");
    }

    // Each call builds an access over the three folders of the temporary tree.
    SystemDiskAccess Access() const { return SystemDiskAccess(dir / "sys", dir / "dev", dir / "run/udev/data"); }

    knbt::test::TempDir dir;
};

TEST_F(SystemDiskAccessTest, ListsDevicesInNameOrder)
{
    SystemDiskAccess access = Access();
    const std::vector<DiskInfo> disks = access.ListDisks();
    std::vector<std::string> names;
    for (const DiskInfo& disk : disks) names.push_back(disk.name + (disk.packetDevice ? "*" : ""));
    // loop0, which has no device folder, is dropped; the rest are sorted by name, with packet
    // devices marked, and cciss!c0d0 comes first because ! sorts before letters.
    EXPECT_EQ(names, (std::vector<std::string>{"cciss!c0d0", "sda", "sdb", "sr0*", "vda"}));

    for (int i = 0; i < 20; ++i)
        std::filesystem::create_directories(dir / ("sys/block/zz" + std::to_string(10 + i) + "/device"));
    // With 20 more entries that have a device folder, the list stops at 16 disks.
    EXPECT_EQ(access.ListDisks().size(), 16U);
}

TEST_F(SystemDiskAccessTest, ReportedSerialsAndRefusedDeviceCommands)
{
    SystemDiskAccess access = Access();
    const std::pair<std::string, std::string> expected[] = {
        {"sda", "XYZ789"}, {"sdb", "WD-1234"}, {"sr0", ""}, {"vda", "overlayblk"}, {"cciss!c0d0", ""}};
    for (const auto& [name, serial] : expected) {
        SCOPED_TRACE(name);
        const DiskInfo disk{name, false};
        std::string text;
        EXPECT_EQ(access.ReportedSerial(disk, text), !serial.empty());
        if (!serial.empty()) {
            EXPECT_EQ(text, serial);
        }
        IdentifyWords words{};
        std::vector<std::uint8_t> page;
        // The device nodes are plain files, so the identify command and the inquiry fail for every
        // disk.
        EXPECT_FALSE(access.Identify(disk, kAtaIdentifyDevice, words));
        EXPECT_FALSE(access.InquiryUnitSerial(disk, page));
    }

    char output[50] = {};
    ASSERT_TRUE(ReadDiskSerial(access, output, 49));
    // cciss!c0d0 is listed first but has no serial, so sda's XYZ789 is the first text found.
    EXPECT_STREQ(output, "XYZ789");
}

TEST_F(SystemDiskAccessTest, VanishedDevicesAreSkipped)
{
    SystemDiskAccess access = Access();
    // The list is taken before the removals and not read again, so the calls below meet disks that
    // have gone.
    const std::vector<DiskInfo> disks = access.ListDisks();
    std::filesystem::remove_all(dir / "sys/block/sda");
    std::filesystem::remove_all(dir / "dev/sda");
    std::filesystem::remove_all(dir / "run/udev/data");

    char output[50] = {};
    // In name order, disks[1] and disks[2] are sda and sdb; with sda's folder and the udev data
    // removed, neither has a serial, and the call returns false.
    EXPECT_FALSE(ReadDiskSerialReported(access, {disks[1], disks[2]}, output, 49)); // sda, sdb
    // Over the whole stale list, the gone entries are skipped and vda's serial is found.
    ASSERT_TRUE(ReadDiskSerialReported(access, disks, output, 49));
    EXPECT_STREQ(output, "overlayblk");

    std::filesystem::remove_all(dir / "sys");
    // Without the sysfs folder, no disks are listed, so no route has anything to ask.
    EXPECT_TRUE(access.ListDisks().empty());
    EXPECT_FALSE(ReadDiskSerial(access, output, 49));
}

} // namespace
} // namespace knbt::fingerprint
