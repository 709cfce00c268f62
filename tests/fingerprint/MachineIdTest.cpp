/*
 * Checks how GetMachineId builds its digest: the MD5 of the adapter address (6 bytes), the disk
 * serial buffer (49 bytes), the processor feature word (4 bytes, low byte first) and the firmware
 * text (its reported length, capped), in that order. FakeSources answers each step as a test sets
 * it and can read a forbidden page or throw. Missing pieces drop out, and trouble in one step
 * keeps only what earlier steps fed. The later tests compare the real sources against a digest fed
 * by hand: on one thread, across threads, without device rights and with CPUID faulting turned on.
 */
#include "fingerprint/MachineId.h"

#include "fingerprint/BiosString.h"
#include "fingerprint/CpuFeatures.h"
#include "fingerprint/DevMemFirmware.h"
#include "fingerprint/DiskSerial.h"
#include "fingerprint/MacAddress.h"
#include "fingerprint/SystemDiskAccess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asm/prctl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace knbt::fingerprint {
namespace {

using Digest = std::array<std::uint8_t, kMachineIdSize>;
using Bytes = std::vector<std::uint8_t>;

// Copies as many bytes as both sides hold: a shorter vector leaves the tail zero, a longer one is
// cut to the digest size.
Digest ToDigest(const Bytes& bytes)
{
    Digest digest{};
    std::memcpy(digest.data(), bytes.data(), std::min(bytes.size(), digest.size()));
    return digest;
}

// Takes the left side by value, so feeds can be written as sums of the constants below without
// changing them.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Names the source call at which FakeSources causes trouble; None, the default, never matches a
// call.
enum class Step { None, Mac, Serial, Cpu, Bios };

// Every answer comes from the public fields, and the sizes that GetMachineId passes in are
// recorded so tests can check them.
class FakeSources : public MachineSources {
public:
    std::optional<MacAddress> mac;
    std::optional<std::string> serial;
    std::uint32_t cpu = 0;
    std::optional<std::string> bios;
    std::size_t biosReported = 0; // the length reported; 0 means the text's own
    // At this step the call reads a forbidden page before answering.
    Step faultAt = Step::None;
    // At this step the call throws std::runtime_error before answering.
    Step throwAt = Step::None;
    // The size GetMachineId passed to ReadDiskSerial; it stays 0 if the call never happened.
    std::size_t serialSize = 0;
    std::size_t biosMax = 0;

    // On failure the address buffer is left untouched and -1 is returned.
    int GetMacAddress(std::uint8_t address[6]) override
    {
        Trouble(Step::Mac);
        if (mac) std::memcpy(address, mac->data(), 6);
        return mac ? 0 : -1;
    }
    // Copies at most `size` bytes and adds no terminator, so for "ABC" only 3 bytes are written
    // and the 46 zero bytes of kSerialFeed must come from the buffer that GetMachineId passes in.
    bool ReadDiskSerial(char* output, std::size_t size) override
    {
        Trouble(Step::Serial);
        serialSize = size;
        if (serial) std::memcpy(output, serial->data(), std::min(size, serial->size()));
        return serial.has_value();
    }
    std::uint32_t GetCpuFeatureFlags() override
    {
        Trouble(Step::Cpu);
        return cpu;
    }
    // The length reported through `length` can exceed what was copied when biosReported is set,
    // which lets a test check that GetMachineId caps it.
    bool ReadBiosString(char* output, std::size_t maxLength, std::size_t* length) override
    {
        Trouble(Step::Bios);
        biosMax = maxLength;
        if (!bios) return false;
        std::memcpy(output, bios->data(), std::min(maxLength, bios->size()));
        *length = biosReported != 0 ? biosReported : bios->size();
        return true;
    }

private:
    // Runs before any output is written, so a step that faults or throws contributes no bytes of
    // its own.
    void Trouble(Step step) const
    {
        if (faultAt == step) test::ReadForbiddenPage();
        if (throwAt == step) throw std::runtime_error("device went away");
    }
};

// Records a test failure when GetMachineId returns false, but still returns the buffer, which is
// all zero if nothing was written.
Digest IdOf(MachineSources& sources)
{
    Digest digest{};
    EXPECT_TRUE(GetMachineId(sources, digest.data()));
    return digest;
}

const Bytes kMacBytes = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Bytes kCpuBytes = {0xFF, 0xFB, 0xEB, 0xBF}; // 0xBFEBFBFF, low byte first
// 3 text bytes plus 46 zero bytes, 49 in all: the whole serial buffer is fed, not just the text.
const Bytes kSerialFeed = BytesOf("ABC") + Bytes(46, 0);
// Only the 8 characters are fed, because the fake reports the text's own length and no terminator.
const Bytes kBiosFeed = BytesOf("06/18/09");

// Every source answers; tests then reset or override single fields.
FakeSources AllPieces()
{
    FakeSources sources;
    sources.mac = MacAddress{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    sources.serial = "ABC";
    sources.cpu = 0xBFEBFBFF;
    sources.bios = "06/18/09";
    return sources;
}

// With every optional source unset and cpu left 0, the only bytes fed are the four zero bytes of
// the feature word.
TEST(MachineIdTest, NothingReadableIsTheDigestOfFourZeroBytes)
{
    FakeSources sources;
    const Digest expected = {0xf1, 0xd3, 0xff, 0x84, 0x43, 0x29, 0x77, 0x32,
                             0x86, 0x2d, 0xf2, 0x1d, 0xc4, 0xe5, 0x72, 0x62};
    EXPECT_EQ(IdOf(sources), expected);
}

// The two mismatches show that order matters: swapping the address and serial, or the feature word
// and firmware text, changes the digest.
TEST(MachineIdTest, PiecesAreFedInOrderWithTheirByteCounts)
{
    FakeSources sources = AllPieces();
    const Digest digest = IdOf(sources);
    EXPECT_EQ(sources.serialSize, kDiskSerialFeed);
    EXPECT_EQ(sources.biosMax, kBiosStringMax);
    EXPECT_EQ(digest, ToDigest(test::Md5Of(kMacBytes + kSerialFeed + kCpuBytes + kBiosFeed)));
    EXPECT_NE(digest, ToDigest(test::Md5Of(kSerialFeed + kMacBytes + kCpuBytes + kBiosFeed)));
    EXPECT_NE(digest, ToDigest(test::Md5Of(kMacBytes + kSerialFeed + kBiosFeed + kCpuBytes)));
}

// Each case drops one source; the feature word has no failure value, so it is always in the feed.
TEST(MachineIdTest, MissingPiecesAreLeftOut)
{
    struct Case {
        const char* name;
        bool mac, serial, bios;
        Bytes feed;
    };
    const Case cases[] = {
        {"no adapter", false, true, true, kSerialFeed + kCpuBytes + kBiosFeed},
        {"no disk", true, false, true, kMacBytes + kCpuBytes + kBiosFeed},
        {"no firmware text", true, true, false, kMacBytes + kSerialFeed + kCpuBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSources sources = AllPieces();
        if (!c.mac) sources.mac.reset();
        if (!c.serial) sources.serial.reset();
        if (!c.bios) sources.bios.reset();
        EXPECT_EQ(IdOf(sources), ToDigest(test::Md5Of(c.feed)));
    }

    // A source that reports more than the limit still feeds only 49 bytes.
    FakeSources longBios = AllPieces();
    // 49 bytes are copied, but the length reported is 500, so the expected feed holds only the 49
    // copied bytes.
    longBios.bios = std::string(49, 'B');
    longBios.biosReported = 500;
    EXPECT_EQ(IdOf(longBios), ToDigest(test::Md5Of(kMacBytes + kSerialFeed + kCpuBytes + Bytes(49, 'B'))));
}

// A fault (a forbidden read) or a throw at a step keeps the bytes fed before that step. Trouble at
// the address step leaves an empty feed, and GetMachineId still returns true.
TEST(MachineIdTest, TroubleInAStepKeepsWhatWasFedBefore)
{
    struct Case {
        Step step;
        bool fault;
        Bytes feed;
    };
    const Case cases[] = {
        {Step::Mac, true, {}},
        {Step::Serial, true, kMacBytes},
        {Step::Cpu, true, kMacBytes + kSerialFeed},
        {Step::Bios, true, kMacBytes + kSerialFeed + kCpuBytes},
        {Step::Serial, false, kMacBytes},
        {Step::Bios, false, kMacBytes + kSerialFeed + kCpuBytes},
    };
    for (const Case& c : cases) {
        // Encodes step and kind as one number: Serial is 2, so a fault there traces as 21 and a
        // throw as 20.
        SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.fault);
        FakeSources sources = AllPieces();
        (c.fault ? sources.faultAt : sources.throwAt) = c.step;
        EXPECT_EQ(IdOf(sources), ToDigest(test::Md5Of(c.feed)));
    }
}

TEST(MachineIdTest, ProcessorFeatureWordAndItsFault)
{
#if defined(__x86_64__)
    // The feature word is checked first without faulting, to show the real call works on this
    // machine.
    EXPECT_EQ(GetCpuFeatureFlags() & 1U, 1U) << "EDX bit 0 (FPU) is set on every x86-64 processor";

    // CPUID faulting is per thread; a thread of its own keeps it away from the rest of the test.
    bool faultingOn = false;
    // Starts non-zero, so a 0 afterwards proves the call ran while faulting was on.
    std::uint32_t whileFaulting = 1;
    Digest digest{};
    std::thread([&] {
        // arch_prctl ARCH_SET_CPUID with 0 makes the CPUID instruction fault in this thread only;
        // on failure the thread returns and the test skips below.
        faultingOn = syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) == 0;
        if (!faultingOn) return;
        whileFaulting = GetCpuFeatureFlags();
        FakeSources sources = AllPieces();
        // Only the feature word comes from the processor; the other steps keep the fake answers.
        struct Real : FakeSources {
            std::uint32_t GetCpuFeatureFlags() override { return fingerprint::GetCpuFeatureFlags(); }
        } real;
        // Copies the fake fields set by AllPieces into the base part of `real` without replacing
        // its overridden method.
        static_cast<FakeSources&>(real) = sources;
        GetMachineId(real, digest.data());
        // Turns CPUID back on before the thread ends.
        syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    }).join();
    if (!faultingOn) GTEST_SKIP() << "this processor or kernel offers no CPUID faulting";
    EXPECT_EQ(whileFaulting, 0U);
    // The word is fed as 0 and the firmware text after it is still fed.
    EXPECT_EQ(digest, ToDigest(test::Md5Of(kMacBytes + kSerialFeed + Bytes(4, 0) + kBiosFeed)));
#else
    GTEST_SKIP() << "CPUID exists on x86 only";
#endif
}

// The pieces that this machine's routes give, fed by hand.
Digest ExpectedForThisMachine()
{
    // Uses the same public routes and sizes as GetMachineId, and includes a piece only when its
    // route succeeds.
    Bytes feed;
    std::uint8_t address[6] = {};
    if (GetMacAddress(address) == 0) feed = feed + Bytes(address, address + 6);
    // Zeroed and larger than the feed, so the full kDiskSerialFeed bytes are fed with zeros after
    // the text.
    char serial[50] = {};
    if (ReadDiskSerial(serial, kDiskSerialFeed)) feed = feed + Bytes(serial, serial + kDiskSerialFeed);
    const std::uint32_t flags = GetCpuFeatureFlags();
    // Low byte first; 0xBFEBFBFF, for example, becomes FF FB EB BF, as in kCpuBytes.
    feed = feed + Bytes{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
                        static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24)};
    char bios[50] = {};
    std::size_t length = 0;
    // Only the reported length is fed, not the whole buffer.
    if (ReadBiosString(bios, kBiosStringMax, &length)) feed = feed + Bytes(bios, bios + length);
    return ToDigest(test::Md5Of(feed));
}

// The digest must be stable across calls and match the hand-fed one. Then 8 threads call
// GetMachineId 5 times each at once.
TEST(MachineIdTest, ThisMachineGivesOneDigestOnEveryThread)
{
    Digest first{};
    Digest second{};
    ASSERT_TRUE(GetMachineId(first.data()));
    ASSERT_TRUE(GetMachineId(second.data()));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, ExpectedForThisMachine());

    constexpr int kThreads = 8;
    std::vector<Digest> digests(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&digests, t] {
            // Each thread writes only its own element of `digests`, so the threads share no output
            // buffer.
            for (int round = 0; round < 5; ++round) GetMachineId(digests[static_cast<std::size_t>(t)].data());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Digest& digest : digests) EXPECT_EQ(digest, first);
}

// Without rights the device commands and the physical-memory device refuse; the digest is made
// of what is left.
TEST(MachineIdTest, RoutesWithoutRightsFallAway)
{
    // Runs in a child process, so giving up ids does not change the rights of the test process.
    const int status = test::RunInChild([] {
        // Groups and gid are dropped before uid, because once the uid is no longer root the
        // process may not change them.
        if (geteuid() == 0) {
            // In a user namespace the unmapped ids are refused; root there has no rights over the
            // machine's devices either.
            if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0)
                static_cast<void>(setresuid(65534, 65534, 65534));
        }
        // If /dev/mem is still readable, rights could not be given up, and the child reports that
        // it skipped.
        if (access("/dev/mem", R_OK) == 0) return test::kChildSkipped;
        std::vector<std::uint8_t> block;
        // The read must fail and leave no partial data in the block.
        if (DevMemFirmware().ReadSegment(block) || !block.empty()) return 1;
        // A disk that cannot be opened gives no identify data (one that can, say for a member of
        // the disk group, may still answer HDIO_GET_IDENTITY).
        SystemDiskAccess disks;
        for (const DiskInfo& disk : disks.ListDisks()) {
            IdentifyWords words{};
            // Only disks whose device node is unreadable must refuse identify; readable ones may
            // answer.
            if (access(("/dev/" + disk.name).c_str(), R_OK) != 0 && disks.Identify(disk, kAtaIdentifyDevice, words))
                return 2;
        }
        Digest digest{};
        // Codes 1, 2 and 3 tell the parent which check failed.
        if (!GetMachineId(digest.data()) || digest != ExpectedForThisMachine()) return 3;
        return 0;
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "cannot give up the rights over the devices here";
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace knbt::fingerprint
