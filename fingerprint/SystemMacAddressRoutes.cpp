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

int Outcome(const std::vector<MacAddress>& list)
{
    return list.empty() ? kMacNone : kMacListed;
}

MacAddress FirstSix(const void* bytes)
{
    MacAddress address{};
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

} // namespace

void ListEthernetAddresses(const struct ifaddrs* entries, std::vector<MacAddress>& list)
{
    for (const struct ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        struct sockaddr_ll link {};
        std::memcpy(&link, entry->ifa_addr, sizeof link);
        if (link.sll_hatype != ARPHRD_ETHER || link.sll_halen < 6)
            continue;
        const MacAddress address = FirstSix(link.sll_addr);
        if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        list.push_back(address);
    }
}

int EnumMacAddressesIfaddrs(std::vector<MacAddress>& list)
{
    struct ifaddrs* entries = nullptr;
    if (getifaddrs(&entries) != 0)
        return kMacUnusable;
    ListEthernetAddresses(entries, list);
    freeifaddrs(entries);
    return Outcome(list);
}

int EnumMacAddressesIoctl(std::vector<MacAddress>& list)
{
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr)
        return kMacUnusable;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        if_freenameindex(names);
        return kMacUnusable;
    }

    std::vector<const struct if_nameindex*> order;
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n)
        order.push_back(n);
    std::sort(order.begin(), order.end(), [](const struct if_nameindex* a, const struct if_nameindex* b) {
        return a->if_index < b->if_index;
    });

    for (const struct if_nameindex* n : order) {
        struct ifreq request {};
        std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
        // An interface that went away meanwhile simply fails here.
        if (ioctl(sock, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
            continue;
        list.push_back(FirstSix(request.ifr_hwaddr.sa_data));
    }
    close(sock);
    if_freenameindex(names);
    return Outcome(list);
}

} // namespace knbt::fingerprint
