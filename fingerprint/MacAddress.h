// Choice of one network adapter address for the machine fingerprint.
//
// The addresses come from two enumeration routes (MacAddressRoutes); every address is rated and
// the best one is kept, so that virtual, dial-up and placeholder adapters are used only when
// nothing better exists.
#ifndef KNBT_FINGERPRINT_MACADDRESS_H
#define KNBT_FINGERPRINT_MACADDRESS_H

#include <array>
#include <cstdint>
#include <vector>

namespace knbt::fingerprint {

using MacAddress = std::array<std::uint8_t, 6>;

// Result codes of an enumeration route.
constexpr int kMacListed = 0;    // at least one address listed
constexpr int kMacNone = -1;     // the route worked but listed nothing
constexpr int kMacUnusable = -2; // the route could not be used at all

// Ratings: 0 is a fully good address, -3 is never usable.
constexpr int kMacRatingUnusable = -3;

class MacAddressRoutes {
public:
    virtual ~MacAddressRoutes() = default;
    // Each appends the addresses it finds, in the order found, and returns one of the codes above.
    virtual int InterfaceTable(std::vector<MacAddress>& list) = 0;
    virtual int InterfaceQueries(std::vector<MacAddress>& list) = 0;
};

// Rates `candidate` (0, -1, -2 or -3). When that is strictly above `bestRating`, the candidate
// is copied into `best` and its rating returned; otherwise `bestRating` is returned unchanged,
// so among equal ratings the earlier address stays.
int RateMacAddress(std::uint8_t best[6], int bestRating, const std::uint8_t candidate[6]);

// 0 when an address was chosen and written to `address`, -1 when none was (then `address` is
// left as it was). The second route is asked only when the first gave no address rated 0.
int GetMacAddress(MacAddressRoutes& routes, std::uint8_t address[6]);

// The same over this machine's interfaces (SystemMacAddressRoutes).
int GetMacAddress(std::uint8_t address[6]);

} // namespace knbt::fingerprint

#endif
