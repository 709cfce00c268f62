#include "fingerprint/BiosString.h"
#include "fingerprint/DevMemFirmware.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace knbt::fingerprint {
namespace {

class FakeFirmware : public FirmwareSource {
public:
    FakeFirmware() : block(kFirmwareSegmentSize, 0) {}
    void Put(std::size_t offset, const std::string& text)
    {
        std::memcpy(block.data() + offset, text.data(), text.size());
    }
    bool ReadSegment(std::vector<std::uint8_t>& out) override
    {
        out = block;
        return available;
    }
    std::vector<std::uint8_t> block;
    bool available = true;
};

// The text ReadBiosString gives with a 49-byte limit, or "(none)".
std::string Read(FirmwareSource& source)
{
    char output[50];
    std::memset(output, 'x', sizeof output);
    std::size_t length = 999;
    if (!ReadBiosString(source, output, 49, &length)) return "(none)";
    EXPECT_EQ(output[length], 'x') << "copied more than it reported";
    return std::string(output, length);
}

TEST(BiosStringTest, PickersInOrderAndTheirSeparators)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::string>> texts;
        std::string expected;
    };
    const Case cases[] = {
        {"slashed wins", {{0xEC71, "06/18/09"}, {0xF478, "12-3456-78"}}, "06/18/09"},
        {"slashed needs both slashes", {{0xEC71, "06/1809"}, {0xF478, "12-3456-78"}}, "12-3456-78"},
        {"dashed needs both dashes", {{0xF478, "12-3456_78"}}, "(none)"},
        {"dotted: first refused, second taken",
         {{0x6577, "1234567-890.12"}, {0x7196, "BIOSREV.123.4"}, {0x7550, "THIRDRV.abc.d"}},
         "BIOSREV.123.4"},
        {"dotted third offset", {{0x7550, "THIRDRV.abc.d"}}, "THIRDRV.abc.d"},
        {"separator beyond the text", {{0xEC71, "06/1"}}, "(none)"},
        {"non-printable byte", {{0xEC71, std::string("06/18/09\x80")}}, "(none)"},
        {"control byte", {{0xEC71, std::string("06/18/\t9")}}, "(none)"},
        {"nothing anywhere", {}, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirmware firmware;
        for (const auto& [offset, text] : c.texts) firmware.Put(offset, text);
        EXPECT_EQ(Read(firmware), c.expected);
    }
}

TEST(BiosStringTest, LongCandidatesAndLimits)
{
    FakeFirmware firmware;
    // 127 printable bytes and then more: the candidate is the first 127, cut to the limit.
    std::string text = "01/02/" + std::string(150, 'Q');
    firmware.Put(0xEC71, text);
    const std::uint8_t* pointer = firmware.block.data();
    EXPECT_EQ(FindBiosStringSlashed(pointer, firmware.block.size()), 127U);
    EXPECT_EQ(pointer, firmware.block.data() + 0xEC71);
    EXPECT_EQ(Read(firmware), text.substr(0, 49));

    // A byte of 0x80 inside the first 127 refuses the candidate; one after them does not count.
    firmware.block[0xEC71 + 100] = 0x80;
    EXPECT_EQ(Read(firmware), "(none)");
    firmware.block[0xEC71 + 100] = 'Q';
    firmware.block[0xEC71 + 127] = 0x80;
    EXPECT_EQ(Read(firmware), text.substr(0, 49));

    // A short text is given whole, and the length pointer may be null.
    FakeFirmware shortText;
    shortText.Put(0xEC71, "06/18/09");
    char output[50] = {};
    EXPECT_TRUE(ReadBiosString(shortText, output, 49, nullptr));
    EXPECT_STREQ(output, "06/18/09");

    // A segment cut short before a candidate's end keeps the pickers inside it.
    const std::uint8_t* truncated = firmware.block.data();
    EXPECT_EQ(FindBiosStringSlashed(truncated, 0xEC71 + 10), 10U);
    truncated = firmware.block.data();
    EXPECT_EQ(FindBiosStringSlashed(truncated, 0xEC71), 0U);

    shortText.available = false;
    EXPECT_EQ(Read(shortText), "(none)");
}

// The physical-memory route over a stand-in file that holds the segment at its real offset.
TEST(BiosStringTest, DevMemRouteReadsTheSegmentAtItsPhysicalAddress)
{
    knbt::test::TempDir dir;
    const std::string path = dir / "mem";
    {
        std::ofstream mem(path, std::ios::binary);
        mem.seekp(static_cast<std::streamoff>(kFirmwareSegmentAddress + 0xF478));
        mem << "AB-CDEF-GH";
    }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kFirmwareSegmentAddress + kFirmwareSegmentSize)), 0);
    DevMemFirmware firmware(path);
    EXPECT_EQ(Read(firmware), "AB-CDEF-GH");

    // Less than a whole segment, no file, or something that is not a file: no text.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kFirmwareSegmentAddress + kFirmwareSegmentSize - 1)), 0);
    EXPECT_EQ(Read(firmware), "(none)");
    DevMemFirmware missing(dir / "no-such-device");
    EXPECT_EQ(Read(missing), "(none)");
    DevMemFirmware folder(dir.path());
    EXPECT_EQ(Read(folder), "(none)");
}

} // namespace
} // namespace knbt::fingerprint
