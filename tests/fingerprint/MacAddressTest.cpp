/*
 * Tests how the machine fingerprint picks adapter addresses. RateMacAddress scores one address
 * against the best so far, and GetMacAddress takes the best over two routes: an interface table
 * and per-interface queries. ListEthernetInterfaces filters an ifaddrs chain, ReadSysfsFacts adds
 * origin and device facts from a sysfs tree, and StableAdapterAddresses keeps only lasting
 * addresses of device-backed adapters. The last test makes virtual links in a fresh network
 * namespace inside a child process and checks that the GetMachineId digest stays the same between
 * runs.
 */
#include "fingerprint/MacAddress.h"
#include "fingerprint/MachineId.h"
#include "fingerprint/StableAdapters.h"
#include "fingerprint/SystemMacAddressRoutes.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <cstdlib>
#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace knbt::fingerprint {
namespace {

// Addresses shared by the tests; RatingTable fixes their ratings: kVirtual -2, kPlaceholder and
// kPlaceholder2 -1, kZero and kOnes -3, and kGood 0.
constexpr MacAddress kVirtual = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08};
constexpr MacAddress kGood = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr MacAddress kPlaceholder = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
constexpr MacAddress kPlaceholder2 = {0x00, 0xFF, 0x99, 0x99, 0x99, 0x99};
constexpr MacAddress kZero = {};
constexpr MacAddress kOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using Digest = std::array<std::uint8_t, kMachineIdSize>;

TEST(MacAddressTest, RatingTable)
{
    struct Case {
        MacAddress address;
        int rating;
    };
    // The -2 rows match either a five-byte prefix or the three-byte RAS suffix, and the suffix is
    // checked before the 00 FF prefix that gives -1. Only all zeros and all 0xFF give -3; a lone
    // leading FF still gives 0.
    const Case cases[] = {
        {kVirtual, -2},
        {{0x00, 0x50, 0x56, 0xC0, 0x00, 0xFF}, -2},
        {{0x00, 0x50, 0x56, 0xC0, 0x01, 0x08}, 0}, // the fifth byte belongs to the prefix
        {{'D', 'E', 'S', 'T', 0x00, 0x01}, -2},
        {{'D', 'E', 'S', 'T', 0x01, 0x01}, 0},
        {{0x12, 0x34, 0x56, 'R', 'A', 'S'}, -2},
        {{0x00, 0xFF, 0x56, 'R', 'A', 'S'}, -2}, // an earlier row wins
        {kZero, -3},
        {kOnes, -3},
        {kPlaceholder, -1},
        {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {kGood, 0},
    };
    for (const Case& c : cases) {
        MacAddress best{};
        // The kept best starts at rating -3, so best is replaced only when the new rating is above
        // -3; the return is the new address's own rating.
        EXPECT_EQ(RateMacAddress(best.data(), -3, c.address.data()), c.rating);
        // Only a strictly better rating replaces the kept address.
        EXPECT_EQ(best, c.rating > -3 ? c.address : kZero);
        MacAddress kept = kGood;
        // With the current rating equal to the address's own, nothing is replaced, and the call
        // still returns that rating.
        EXPECT_EQ(RateMacAddress(kept.data(), c.rating, c.address.data()), c.rating);
        EXPECT_EQ(kept, kGood);
    }
}

// Returns the set results and lists for the two routes and counts calls to the second, so a test
// sees whether the search stopped after the table.
class FakeRoutes : public MacAddressRoutes {
public:
    int tableResult = kMacNone;
    int queriesResult = kMacNone;
    std::vector<MacAddress> table;
    std::vector<MacAddress> queries;
    int queriesAsked = 0;

    int InterfaceTable(std::vector<MacAddress>& list) override
    {
        list = table;
        return tableResult;
    }
    int InterfaceQueries(std::vector<MacAddress>& list) override
    {
        ++queriesAsked;
        list = queries;
        return queriesResult;
    }
};

struct ChoiceCase {
    const char* name;
    int tableResult;
    std::vector<MacAddress> table;
    int queriesResult;
    std::vector<MacAddress> queries;
    int expectedResult;
    MacAddress expected;
    bool queriesAsked;
};

TEST(MacAddressTest, ChoiceBetweenRoutes)
{
    // A rating-0 address from the table ends the search before the queries; otherwise both routes
    // are read. A later address replaces only on a strictly better rating, and a list is read only
    // when its route returned kMacListed.
    const ChoiceCase cases[] = {
        {"good second entry of the table ends the search",
         kMacListed,
         {kVirtual, kGood},
         kMacListed,
         {kPlaceholder},
         0,
         kGood,
         false},
        {"better address of the second route replaces",
         kMacListed,
         {kPlaceholder},
         kMacListed,
         {kGood},
         0,
         kGood,
         true},
        {"equal rating keeps the first route's",
         kMacListed,
         {kPlaceholder},
         kMacListed,
         {kPlaceholder2},
         0,
         kPlaceholder,
         true},
        {"equal rating keeps the earlier entry",
         kMacNone,
         {},
         kMacListed,
         {kPlaceholder2, kPlaceholder},
         0,
         kPlaceholder2,
         true},
        {"only unusable addresses", kMacListed, {kZero, kOnes}, kMacListed, {kZero}, -1, kZero, true},
        {"first route unusable, second decides", kMacUnusable, {}, kMacListed, {kVirtual}, 0, kVirtual, true},
        // A route that did not report success is not read, whatever it left in the list.
        {"failed route's list is ignored", kMacUnusable, {kGood}, kMacNone, {kGood}, -1, kZero, true},
        {"both routes empty", kMacNone, {}, kMacUnusable, {}, -1, kZero, true},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoutes routes;
        routes.tableResult = c.tableResult;
        routes.table = c.table;
        routes.queriesResult = c.queriesResult;
        routes.queries = c.queries;
        MacAddress address{};
        // GetMacAddress returns 0 when some address rated above -3, otherwise -1, and the output
        // then stays all zeros.
        EXPECT_EQ(GetMacAddress(routes, address.data()), c.expectedResult);
        EXPECT_EQ(address, c.expected);
        EXPECT_EQ(routes.queriesAsked > 0, c.queriesAsked);
    }
}

// One entry of a hand-made interface table.
struct Entry {
    // The node points into link or inet of the same Entry, so entries must not move once linked;
    // the vector is sized once and never resized.
    ifaddrs node{};
    sockaddr_ll link{};
    sockaddr_in inet{};
    char name[IFNAMSIZ] = {};
};

TEST(MacAddressTest, InterfaceTableListsEthernetLinkEntriesWithAnAddress)
{
    std::vector<Entry> entries(7);
    // Fills a packet link address with type, length, interface index 10 + i and the address bytes,
    // and points the node at it.
    const auto link = [&entries](std::size_t i, unsigned short type, unsigned char length, const MacAddress& address) {
        entries[i].link.sll_family = AF_PACKET;
        entries[i].link.sll_hatype = type;
        entries[i].link.sll_halen = length;
        entries[i].link.sll_ifindex = static_cast<int>(10 + i);
        std::memcpy(entries[i].link.sll_addr, address.data(), address.size());
        entries[i].node.ifa_addr = reinterpret_cast<sockaddr*>(&entries[i].link);
    };
    link(0, ARPHRD_ETHER, 6, kVirtual);
    link(1, ARPHRD_LOOPBACK, 6, kGood);   // not Ethernet
    link(2, ARPHRD_ETHER, 6, kZero);      // no address
    entries[3].inet.sin_family = AF_INET; // an address entry, not a link entry
    entries[3].node.ifa_addr = reinterpret_cast<sockaddr*>(&entries[3].inet);
    // entries[4] has no address at all
    link(5, ARPHRD_ETHER, 4, kGood); // too short for an adapter address
    link(6, ARPHRD_ETHER, 6, kOnes); // listed; the rating excludes it
    // Names each entry ifN and chains the entries in order; the last ifa_next stays null, which
    // ends the walk.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::snprintf(entries[i].name, sizeof entries[i].name, "if%zu", i);
        entries[i].node.ifa_name = entries[i].name;
        if (i + 1 < entries.size()) entries[i].node.ifa_next = &entries[i + 1].node;
    }

    std::vector<InterfaceFacts> list;
    ListEthernetInterfaces(&entries[0].node, list);
    // Only if0 and if6 pass: an AF_PACKET entry of Ethernet type with a six-byte, nonzero address.
    // All-FF is listed and left to the rating to reject.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "if0");
    EXPECT_EQ(list[0].index, 10u);
    EXPECT_EQ(list[0].address, kVirtual);
    EXPECT_EQ(list[1].name, "if6");
    EXPECT_EQ(list[1].index, 16u);
    EXPECT_EQ(list[1].address, kOnes);
}

// Builds one InterfaceFacts, with permanent defaulting to all zeros.
InterfaceFacts Facts(const char* name, unsigned index, const MacAddress& address, AddressOrigin origin, bool hasDevice,
                     const MacAddress& permanent = kZero)
{
    InterfaceFacts facts;
    facts.name = name;
    facts.index = index;
    facts.address = address;
    facts.permanent = permanent;
    facts.origin = origin;
    facts.hasDevice = hasDevice;
    return facts;
}

// Interfaces as a desktop with containers and a virtual machine shows them. Only device-backed
// adapters with a lasting address count, whatever the order of the table; a hypervisor's
// locally administered address for its guest counts after every universal one.
TEST(MacAddressTest, OnlyStableAddressesOfRealAdaptersCount)
{
    constexpr MacAddress kNic = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    constexpr MacAddress kWifiBurnedIn = {0x00, 0x21, 0x6A, 0x01, 0x02, 0x03};
    constexpr MacAddress kWifiRandomised = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55};
    constexpr MacAddress kGuestNic = {0x02, 0xFC, 0x00, 0x00, 0x00, 0x01};
    const std::vector<InterfaceFacts> machine = {
        Facts("ifb0", 2, {0x9E, 0x9D, 0xB8, 0xF8, 0xA6, 0x92}, AddressOrigin::Random, false),
        Facts("eth0", 3, kGuestNic, AddressOrigin::Permanent, true),
        Facts("enp3s0", 4, kNic, AddressOrigin::Permanent, true, kNic),
        Facts("wlp2s0", 5, kWifiRandomised, AddressOrigin::Set, true, kWifiBurnedIn),
        Facts("docker0", 6, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x01}, AddressOrigin::Random, false),
        Facts("veth1a2b3c", 7, {0x3A, 0xEC, 0x4A, 0xB6, 0x7C, 0xB4}, AddressOrigin::Random, false),
        Facts("br0", 8, kNic, AddressOrigin::Stolen, false),
        Facts("virbr0", 9, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, AddressOrigin::Set, false),
        Facts("usb0", 10, {0x0E, 0x01, 0x02, 0x03, 0x04, 0x05}, AddressOrigin::Random, true),
        Facts("enx001", 11, {0x00, 0x0E, 0xC6, 0x01, 0x02, 0x03}, AddressOrigin::Unknown, true),
        Facts("tap0", 12, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01}, AddressOrigin::Permanent, false),
    };
    // Only enp3s0, wlp2s0 and eth0 count. wlp2s0 gives its permanent address rather than the set
    // one, and eth0's address, whose first byte has the 0x02 bit set, comes after the others. usb0
    // (Random) and enx001 (Unknown) have devices but are dropped too.
    const std::vector<MacAddress> expected = {kNic, kWifiBurnedIn, kGuestNic};

    std::vector<InterfaceFacts> table = machine;
    // A fixed seed makes the 200 shuffles the same on every run; the first round checks the table
    // in its written order.
    std::mt19937 rng(6);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(StableAdapterAddresses(table), expected);
        std::shuffle(table.begin(), table.end(), rng);
    }

    // The guest adapter alone still gives the machine an address; virtual ones alone give none.
    EXPECT_EQ(StableAdapterAddresses({machine[0], machine[1], machine[4]}), std::vector<MacAddress>{kGuestNic});
    // Entries without a device give nothing, even br0, which carries the wired adapter's address
    // with a Stolen origin.
    EXPECT_TRUE(StableAdapterAddresses({machine[0], machine[4], machine[5], machine[6], machine[7]}).empty());
}

// A sysfs tree made by hand, as /sys/class/net shows it.
TEST(MacAddressTest, SysfsFactsCountOnlyForTheSameInterface)
{
    const knbt::test::TempDir root;
    // Writes one interface folder; an empty origin leaves addr_assign_type out, and device true
    // adds a device symlink.
    const auto make = [&root](const std::string& name, const std::string& index, const std::string& address,
                              const std::string& origin, bool device) {
        test::WriteBelow(root, name + "/ifindex", index + "\n");
        test::WriteBelow(root, name + "/address", address + "\n");
        if (!origin.empty()) test::WriteBelow(root, name + "/addr_assign_type", origin + "\n");
        if (device) {
            ASSERT_EQ(symlink(root.path().c_str(), (root / (name + "/device")).c_str()), 0);
        }
    };
    make("enp3s0", "4", "00:1a:2b:3c:4d:5e", "0", true);
    make("veth0", "7", "3a:ec:4a:b6:7c:b4", "1", false);
    make("old0", "5", "00:1a:2b:3c:4d:5e", "", true);
    make("bad0", "6", "00:1a:2b:3c:4d:5e", "9", true);

    struct Case {
        const char* name;
        unsigned index;
        MacAddress address;
        AddressOrigin origin;
        bool hasDevice;
    };
    // Origin 0 reads as Permanent and 1 as Random, while a missing file or the value 9 gives
    // Unknown. Facts are taken only when both ifindex and address match the folder, so another
    // index or address, a missing folder, or .. learn nothing, not even hasDevice.
    const Case cases[] = {
        {"enp3s0", 4, kGood, AddressOrigin::Permanent, true},
        {"veth0", 7, {0x3A, 0xEC, 0x4A, 0xB6, 0x7C, 0xB4}, AddressOrigin::Random, false},
        {"old0", 5, kGood, AddressOrigin::Unknown, true}, // a kernel that does not tell
        {"bad0", 6, kGood, AddressOrigin::Unknown, true},
        // Another namespace's interface of the same name: nothing is learnt from it.
        {"enp3s0", 9, kGood, AddressOrigin::Unknown, false},
        {"enp3s0", 4, kVirtual, AddressOrigin::Unknown, false},
        {"missing0", 4, kGood, AddressOrigin::Unknown, false},
        {"..", 4, kGood, AddressOrigin::Unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
        InterfaceFacts facts = Facts(c.name, c.index, c.address, AddressOrigin::Unknown, false);
        // Each case starts from Unknown with no device, so any change comes from the sysfs tree.
        ReadSysfsFacts(root.path(), facts);
        EXPECT_EQ(facts.origin, c.origin);
        EXPECT_EQ(facts.hasDevice, c.hasDevice);
    }
}

// In a network namespace of our own, with a fresh sysfs where we may mount one, virtual links
// with new random addresses are made on every run: none of them may reach the fingerprint, so
// every run gives the same digest. Nothing is sent: the links stay down.
TEST(MacAddressTest, VirtualLinksOfFreshNamespacesLeaveTheDigestAlone)
{
    // Digests of the three runs, kept in a set, so one element means all runs gave the same
    // digest.
    std::set<Digest> digests;
    for (int run = 0; run < 3; ++run) {
        int channel[2];
        // The child writes its digest into the pipe, and the parent reads it after RunInChild
        // returns.
        ASSERT_EQ(pipe(channel), 0);
        const int status = test::RunInChild([&channel] {
            close(channel[0]);
            // Without the right to make a namespace, the child reports skipped, and the parent
            // then skips the test.
            if (unshare(CLONE_NEWNET) != 0) return test::kChildSkipped;
            // Our own sysfs shows this namespace's links; without one the links are unknown to
            // sysfs, which must be as good.
            if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                mount("sysfs", "/sys", "sysfs", 0, nullptr);
            // A veth pair with one end in a bridge; each run makes these links anew with new
            // random addresses, and they stay down.
            if (std::system("ip link add fpa0 type veth peer name fpb0 >/dev/null 2>&1 && "
                            "ip link add fpbr0 type bridge >/dev/null 2>&1 && "
                            "ip link set fpb0 master fpbr0 >/dev/null 2>&1") != 0)
                return test::kChildSkipped;
            const int ifb = std::system("ip link add fpifb0 type ifb >/dev/null 2>&1"); // where the module exists
            // The ifb result is ignored, so a system without that kind of link still runs the
            // test.
            static_cast<void>(ifb);
            std::vector<MacAddress> table;
            std::vector<MacAddress> queries;
            // In this namespace, where only virtual links exist, both routes must report kMacNone;
            // anything else ends the child with 1.
            if (EnumMacAddressesIfaddrs(table) != kMacNone || EnumMacAddressesIoctl(queries) != kMacNone) return 1;
            Digest digest{};
            GetMachineId(digest.data());
            return write(channel[1], digest.data(), digest.size()) == static_cast<ssize_t>(digest.size()) ? 0 : 2;
        });
        // The parent closes its write end so that the read returns 0 instead of blocking when the
        // child wrote nothing.
        close(channel[1]);
        Digest digest{};
        const ssize_t got = read(channel[0], digest.data(), digest.size());
        close(channel[0]);
        // The skip is checked only after both pipe ends are closed, so no descriptor is left open.
        if (status == test::kChildSkipped)
            GTEST_SKIP() << "no rights to make a network namespace with virtual links here";
        ASSERT_EQ(status, 0);
        ASSERT_EQ(got, static_cast<ssize_t>(digest.size()));
        digests.insert(digest);
    }
    // A single distinct digest means the random virtual addresses never reached GetMachineId.
    EXPECT_EQ(digests.size(), 1u);
}

} // namespace
} // namespace knbt::fingerprint
