/*
 * Chooses one adapter address by rating every candidate the two routes list and keeping the
 * highest, the earlier one winning ties. GetMacAddress passes the running best rating and the
 * output buffer through RateList and RateMacAddress for the first route, and asks the second route
 * only when nothing rated 0 was found.
 */
#include "fingerprint/MacAddress.h"

#include "fingerprint/SystemMacAddressRoutes.h"

#include <algorithm>
#include <cstring>

namespace knbt::fingerprint {
namespace {

int RatingOf(const std::uint8_t* b)
{
    static constexpr std::uint8_t kVirtualPrefix[5] = {0x00, 0x50, 0x56, 0xC0, 0x00};
    static constexpr std::uint8_t kDialUpPrefix[5] = {'D', 'E', 'S', 'T', 0x00};
    if (std::memcmp(b, kVirtualPrefix, 5) == 0 || std::memcmp(b, kDialUpPrefix, 5) == 0) return -2;
    if (b[3] == 'R' && b[4] == 'A' && b[5] == 'S') return -2;
    // All-zero and all-FF addresses rate -3, the same as the starting best, so RateMacAddress
    // never copies them.
    if (std::all_of(b, b + 6, [](std::uint8_t v) { return v == 0x00; }) ||
        std::all_of(b, b + 6, [](std::uint8_t v) { return v == 0xFF; }))
        return -3;
    if (b[0] == 0x00 && b[1] == 0xFF) return -1;
    return 0;
}

int RateList(const std::vector<MacAddress>& list, std::uint8_t address[6], int best)
{
    for (const MacAddress& entry : list) {
        // This is checked before rating, so the walk stops right after the first address rated 0.
        if (best >= 0) break;
        best = RateMacAddress(address, best, entry.data());
    }
    return best;
}

} // namespace

int RateMacAddress(std::uint8_t best[6], int bestRating, const std::uint8_t candidate[6])
{
    const int rating = RatingOf(candidate);
    if (rating <= bestRating) return bestRating;
    std::memcpy(best, candidate, 6);
    return rating;
}

int GetMacAddress(MacAddressRoutes& routes, std::uint8_t address[6])
{
    int best = kMacRatingUnusable;
    std::vector<MacAddress> list;
    if (routes.InterfaceTable(list) == kMacListed) best = RateList(list, address, best);
    if (best == 0) return 0;

    list.clear();
    if (routes.InterfaceQueries(list) == kMacListed) best = RateList(list, address, best);
    // Any rating above -3 means an address was copied. For example, a -2 from the first route and
    // a -1 from the second leave the -1 address and return 0.
    return best != kMacRatingUnusable ? 0 : -1;
}

int GetMacAddress(std::uint8_t address[6])
{
    SystemMacAddressRoutes routes;
    return GetMacAddress(routes, address);
}

} // namespace knbt::fingerprint
