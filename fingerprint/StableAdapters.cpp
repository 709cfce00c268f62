/*
 * Decides which adapter addresses are lasting enough for the fingerprint. ReadSysfsFacts and
 * ReadPermanentAddress fill an InterfaceFacts from sysfs and an ethtool query. StableAddressOf
 * then picks the lasting address of one interface, and StableAdapterAddresses orders the picked
 * addresses.
 */
#include "fingerprint/StableAdapters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace knbt::fingerprint {
namespace {

// This is the room behind the ethtool head for the address the kernel writes.
constexpr unsigned kAddressRoom = 32; // the kernel's longest hardware address

bool IsZero(const MacAddress& address)
{
    return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

bool IsLocallyAdministered(const MacAddress& address)
{
    // Bit 0x02 of the first byte marks a locally administered address.
    return (address[0] & 0x02) != 0;
}

// The address that stands for the interface, or all zero when it has none that lasts.
MacAddress StableAddressOf(const InterfaceFacts& facts)
{
    if (!facts.hasDevice) return {};
    if (!IsZero(facts.permanent)) return facts.permanent;
    // Without the permanent address the current one counts only when the kernel says it is the
    // device's own: random, copied and user-set addresses change.
    return facts.origin == AddressOrigin::Permanent ? facts.address : MacAddress{};
}

bool ReadFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

bool ParseAddress(const std::string& text, MacAddress& address)
{
    unsigned v[6];
    char end = 0;
    // The trailing %c catches anything after the sixth byte. "aa:bb:cc:dd:ee:ff" gives 6, while
    // "aa:bb:cc:dd:ee:ff:00" gives 7 and is rejected.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) != 6)
        return false;
    for (std::size_t i = 0; i < 6; ++i) address[i] = static_cast<std::uint8_t>(v[i]);
    return true;
}

} // namespace

std::vector<MacAddress> StableAdapterAddresses(std::vector<InterfaceFacts> interfaces)
{
    // Sorting by index, then by name, makes the result independent of the input order.
    std::sort(interfaces.begin(), interfaces.end(), [](const InterfaceFacts& a, const InterfaceFacts& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    std::vector<MacAddress> universal;
    std::vector<MacAddress> local;
    for (const InterfaceFacts& facts : interfaces) {
        const MacAddress address = StableAddressOf(facts);
        if (IsZero(address)) continue;
        (IsLocallyAdministered(address) ? local : universal).push_back(address);
    }
    // Local addresses go after all universal ones, each group in index order. Universal addresses
    // at index 2 and 3 and a local one at index 1 give 2, 3, 1.
    universal.insert(universal.end(), local.begin(), local.end());
    return universal;
}

void ReadSysfsFacts(const std::string& netRoot, InterfaceFacts& facts)
{
    // Empty names, names containing '/', and "." or ".." could point outside netRoot, so they are
    // skipped.
    if (facts.name.empty() || facts.name.find('/') != std::string::npos || facts.name == "." || facts.name == "..")
        return;
    const std::string dir = netRoot + "/" + facts.name + "/";
    std::string line;
    MacAddress address{};
    // Another namespace's interface of the same name tells nothing about ours.
    if (!ReadFirstLine(dir + "ifindex", line) || line != std::to_string(facts.index) ||
        !ReadFirstLine(dir + "address", line) || !ParseAddress(line, address) || address != facts.address)
        return;
    // Any value other than a single digit 0 to 3 leaves origin as it was.
    if (ReadFirstLine(dir + "addr_assign_type", line) && line.size() == 1 && line[0] >= '0' && line[0] <= '3')
        facts.origin = static_cast<AddressOrigin>(line[0] - '0');
    struct stat st {};
    // stat follows the link, so a dangling "device" link counts as no device.
    facts.hasDevice = stat((dir + "device").c_str(), &st) == 0;
}

void ReadPermanentAddress(int sock, InterfaceFacts& facts)
{
    // The name plus its terminator must fit in ifr_name; the zeroed request supplies the
    // terminator.
    if (facts.name.size() >= IFNAMSIZ) return;
    // The query's head is followed by room for the address.
    alignas(struct ethtool_perm_addr) unsigned char buffer[sizeof(struct ethtool_perm_addr) + kAddressRoom] = {};
    struct ethtool_perm_addr head {};
    head.cmd = ETHTOOL_GPERMADDR;
    head.size = kAddressRoom;
    std::memcpy(buffer, &head, sizeof head);
    struct ifreq request {};
    std::memcpy(request.ifr_name, facts.name.c_str(), facts.name.size());
    request.ifr_data = reinterpret_cast<char*>(buffer);
    if (ioctl(sock, SIOCETHTOOL, &request) != 0) return;
    // The kernel writes the address length it filled back into the head's size.
    std::memcpy(&head, buffer, sizeof head);
    // On ioctl failure or any other length, permanent keeps its previous value.
    if (head.size != 6) return;
    std::memcpy(facts.permanent.data(), buffer + sizeof head, 6);
}

} // namespace knbt::fingerprint
