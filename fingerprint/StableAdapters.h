// Which adapter addresses may go into the machine fingerprint.
//
// Only an address that stays the same from run to run and from boot to boot is of use there.
// Virtual interfaces (veth pairs, bridges such as docker0, ifb, tun/tap, VLANs, bonds) come and
// go and most get a random address on creation; a real adapter may wear a random address too
// (MAC randomisation) while its burned-in one stays. So only interfaces backed by a device
// count, with their permanent address where the kernel knows it, else with their current one
// only when the kernel says that it is the permanent one.
#ifndef KNBT_FINGERPRINT_STABLEADAPTERS_H
#define KNBT_FINGERPRINT_STABLEADAPTERS_H

#include "fingerprint/MacAddress.h"

#include <string>
#include <vector>

namespace knbt::fingerprint {

// How the kernel got an interface's current address (sysfs addr_assign_type).
enum class AddressOrigin {
    Unknown = -1,  // not told
    Permanent = 0, // the device's own
    Random = 1,    // made up when the interface was created
    Stolen = 2,    // copied from another interface
    Set = 3,       // set by someone since
};

// What is known of one Ethernet-type interface.
struct InterfaceFacts {
    std::string name;
    unsigned index = 0;
    MacAddress address{};   // the current address
    MacAddress permanent{}; // the device's permanent address; all zero when not known
    AddressOrigin origin = AddressOrigin::Unknown;
    bool hasDevice = false; // backed by a device (sysfs "device" link), not a virtual interface
};

// The addresses of `interfaces` that are stable, in the order to try them: universally
// administered addresses before locally administered ones (a hypervisor's fixed address for its
// guest's adapter is locally administered but stable), then by interface index. The result does
// not depend on the order of the input.
std::vector<MacAddress> StableAdapterAddresses(std::vector<InterfaceFacts> interfaces);

// Fills `origin` and `hasDevice` from <netRoot>/<name> (normally /sys/class/net). sysfs shows the
// interfaces of the network namespace that mounted it, which may not be the caller's: the entry
// counts only when its ifindex and address are those of `facts`; otherwise nothing is filled.
void ReadSysfsFacts(const std::string& netRoot, InterfaceFacts& facts);

// Fills `permanent` through the ETHTOOL_GPERMADDR query on socket `sock` (no rights needed).
void ReadPermanentAddress(int sock, InterfaceFacts& facts);

} // namespace knbt::fingerprint

#endif
