#include "fingerprint/MacAddress.h"
#include "fingerprint/SystemMacAddressRoutes.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

namespace knbt::fingerprint {
namespace {

constexpr MacAddress kVirtual = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08};
constexpr MacAddress kGood = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr MacAddress kPlaceholder = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
constexpr MacAddress kPlaceholder2 = {0x00, 0xFF, 0x99, 0x99, 0x99, 0x99};
constexpr MacAddress kZero = {};
constexpr MacAddress kOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(MacAddressTest, RatingTable)
{
    struct Case {
        MacAddress address;
        int rating;
    };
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
        EXPECT_EQ(RateMacAddress(best.data(), -3, c.address.data()), c.rating);
        // Only a strictly better rating replaces the kept address.
        EXPECT_EQ(best, c.rating > -3 ? c.address : kZero);
        MacAddress kept = kGood;
        EXPECT_EQ(RateMacAddress(kept.data(), c.rating, c.address.data()), c.rating);
        EXPECT_EQ(kept, kGood);
    }
}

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
        EXPECT_EQ(GetMacAddress(routes, address.data()), c.expectedResult);
        EXPECT_EQ(address, c.expected);
        EXPECT_EQ(routes.queriesAsked > 0, c.queriesAsked);
    }
}

// One entry of a hand-made interface table.
struct Entry {
    ifaddrs node{};
    sockaddr_ll link{};
    sockaddr_in inet{};
};

TEST(MacAddressTest, InterfaceTableListsEthernetLinkEntriesWithAnAddress)
{
    std::vector<Entry> entries(7);
    const auto link = [&entries](std::size_t i, unsigned short type, unsigned char length,
                                 const MacAddress& address) {
        entries[i].link.sll_family = AF_PACKET;
        entries[i].link.sll_hatype = type;
        entries[i].link.sll_halen = length;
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
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
        entries[i].node.ifa_next = &entries[i + 1].node;

    std::vector<MacAddress> list;
    ListEthernetAddresses(&entries[0].node, list);
    EXPECT_EQ(list, (std::vector<MacAddress>{kVirtual, kOnes}));
}

// The real routes in a network namespace of our own, with two veth ends whose addresses we set.
// Nothing is sent: the links stay down.
TEST(MacAddressTest, SystemRoutesSeeTheInterfacesOfAPrivateNamespace)
{
    const int status = test::RunInChild([] {
        if (unshare(CLONE_NEWNET) != 0)
            return test::kChildSkipped;
        if (std::system("ip link add fpa0 type veth peer name fpb0 >/dev/null 2>&1 && "
                        "ip link set fpa0 address 00:50:56:c0:00:08 && "
                        "ip link set fpb0 address 00:1a:2b:3c:4d:5e") != 0)
            return test::kChildSkipped;
        const std::vector<MacAddress> inIndexOrder = if_nametoindex("fpa0") < if_nametoindex("fpb0")
                                                         ? std::vector<MacAddress>{kVirtual, kGood}
                                                         : std::vector<MacAddress>{kGood, kVirtual};
        std::vector<MacAddress> table;
        std::vector<MacAddress> queries;
        if (EnumMacAddressesIfaddrs(table) != kMacListed || table != inIndexOrder)
            return 1;
        // The loopback interface is not of Ethernet type, so the queries list the same two.
        if (EnumMacAddressesIoctl(queries) != kMacListed || queries != inIndexOrder)
            return 2;
        MacAddress chosen{};
        if (GetMacAddress(chosen.data()) != 0 || chosen != kGood)
            return 3;
        return 0;
    });
    if (status == test::kChildSkipped)
        GTEST_SKIP() << "no rights to make a network namespace with veth links here";
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace knbt::fingerprint
