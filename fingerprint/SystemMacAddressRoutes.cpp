/*
 * Provides this machine's two address enumeration routes. Each route gathers InterfaceFacts for
 * the Ethernet-type interfaces: one route through getifaddrs link-layer entries, the other through
 * if_nameindex with SIOCGIFHWADDR. Each then hands the facts, with a datagram socket, to
 * KeepStable, which adds sysfs facts and permanent addresses and appends the stable addresses to
 * the caller's list.
 */
#include "fingerprint/SystemMacAddressRoutes.h"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace knbt::fingerprint {
namespace {

constexpr const char* kSysfsNet = "/sys/class/net";

MacAddress FirstSix(const void* bytes)
{
    MacAddress address{};
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// Learns what the kernel tells about each interface and keeps the stable addresses.
int KeepStable(std::vector<InterfaceFacts>& interfaces, int sock, std::vector<MacAddress>& list)
{
    for (InterfaceFacts& facts : interfaces) {
        ReadSysfsFacts(kSysfsNet, facts);
        // The ethtool query is made only for device-backed interfaces, since StableAddressOf drops
        // the rest anyway. With a socket of -1 the ioctl fails and permanent stays zero.
        if (facts.hasDevice) ReadPermanentAddress(sock, facts);
    }
    const std::vector<MacAddress> stable = StableAdapterAddresses(interfaces);
    list.insert(list.end(), stable.begin(), stable.end());
    // The test is on the whole list, so entries already in it before the call also count as
    // listed.
    return list.empty() ? kMacNone : kMacListed;
}

} // namespace

void ListEthernetInterfaces(const struct ifaddrs* entries, std::vector<InterfaceFacts>& list)
{
    for (const struct ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        struct sockaddr_ll link {};
        // An AF_PACKET entry's address is a sockaddr_ll, copied out before its fields are read.
        std::memcpy(&link, entry->ifa_addr, sizeof link);
        if (link.sll_hatype != ARPHRD_ETHER || link.sll_halen < 6) continue;
        InterfaceFacts facts;
        facts.address = FirstSix(link.sll_addr);
        if (std::all_of(facts.address.begin(), facts.address.end(), [](std::uint8_t b) { return b == 0; })) continue;
        facts.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        // A non-positive index from the kernel is stored as 0.
        facts.index = link.sll_ifindex > 0 ? static_cast<unsigned>(link.sll_ifindex) : 0;
        list.push_back(std::move(facts));
    }
}

int EnumMacAddressesIfaddrs(std::vector<MacAddress>& list)
{
    struct ifaddrs* entries = nullptr;
    if (getifaddrs(&entries) != 0) return kMacUnusable;
    std::vector<InterfaceFacts> interfaces;
    ListEthernetInterfaces(entries, interfaces);
    // The facts hold their own copies of the names and addresses, so the entries can be freed
    // before the socket work.
    freeifaddrs(entries);
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed socket still lets this route run; permanent addresses then stay unknown.
    const int result = KeepStable(interfaces, sock, list);
    if (sock >= 0) close(sock);
    return result;
}

int EnumMacAddressesIoctl(std::vector<MacAddress>& list)
{
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return kMacUnusable;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        if_freenameindex(names);
        return kMacUnusable;
    }

    std::vector<InterfaceFacts> interfaces;
    // The array ends with an entry whose index is 0.
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
        struct ifreq request {};
        // The zeroed request keeps the name terminated even when IFNAMSIZ - 1 characters are
        // copied.
        std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
        // An interface that went away meanwhile simply fails here.
        if (ioctl(sock, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) continue;
        InterfaceFacts facts;
        facts.name = n->if_name;
        facts.index = n->if_index;
        facts.address = FirstSix(request.ifr_hwaddr.sa_data);
        interfaces.push_back(std::move(facts));
    }
    if_freenameindex(names);
    const int result = KeepStable(interfaces, sock, list);
    close(sock);
    return result;
}

} // namespace knbt::fingerprint
