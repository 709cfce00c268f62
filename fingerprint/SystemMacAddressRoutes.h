// The two enumeration routes of adapter addresses on Linux: the interface table (getifaddrs),
// then one SIOCGIFHWADDR query per interface. Both keep only stable addresses of adapters backed
// by a device (StableAdapters.h). Neither needs special rights; neither keeps state, so any
// thread may use them at any time.
#ifndef KNBT_FINGERPRINT_SYSTEMMACADDRESSROUTES_H
#define KNBT_FINGERPRINT_SYSTEMMACADDRESSROUTES_H

#include "fingerprint/MacAddress.h"
#include "fingerprint/StableAdapters.h"

struct ifaddrs;

namespace knbt::fingerprint {

// Link-layer entries (AF_PACKET) of Ethernet type whose first six address bytes are not all
// zero, in list order, with their names and indexes.
void ListEthernetInterfaces(const struct ifaddrs* entries, std::vector<InterfaceFacts>& list);

// The interface table: ListEthernetInterfaces over getifaddrs, then the stable addresses among
// them; -2 when getifaddrs fails.
int EnumMacAddressesIfaddrs(std::vector<MacAddress>& list);

// Per interface, the hardware address that SIOCGIFHWADDR reports for an Ethernet-type interface,
// then the stable addresses among them. -2 when the interfaces cannot be listed or no socket can
// be had.
int EnumMacAddressesIoctl(std::vector<MacAddress>& list);

class SystemMacAddressRoutes final : public MacAddressRoutes {
public:
    int InterfaceTable(std::vector<MacAddress>& list) override { return EnumMacAddressesIfaddrs(list); }
    int InterfaceQueries(std::vector<MacAddress>& list) override { return EnumMacAddressesIoctl(list); }
};

} // namespace knbt::fingerprint

#endif
