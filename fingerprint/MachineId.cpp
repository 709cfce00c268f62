/*
 * Builds the 16-byte machine digest. FeedPieces asks a MachineSources for the adapter address,
 * disk serial, processor feature word and firmware text, and feeds them into one MD5 context,
 * which GetMachineId then finalises. SystemSources forwards each piece to the free function of the
 * same name. The digest is zeroed first, so every failure leaves it all zero.
 */
#include "fingerprint/MachineId.h"

#include "fingerprint/BiosString.h"
#include "fingerprint/CpuFeatures.h"
#include "fingerprint/DiskSerial.h"
#include "common/FaultGuard.h"
#include "fingerprint/MacAddress.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include <openssl/evp.h>

namespace knbt::fingerprint {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void FeedPieces(MachineSources& sources, EVP_MD_CTX* md5)
{
    std::uint8_t address[6] = {};
    char serial[kDiskSerialFeed + 1] = {};
    char bios[kBiosStringMax + 1] = {};
    std::size_t biosLength = 0;

    if (sources.GetMacAddress(address) == 0) EVP_DigestUpdate(md5, address, sizeof address);
    // All 49 bytes are fed whatever the serial's length; the zero-initialised buffer supplies the
    // padding.
    if (sources.ReadDiskSerial(serial, kDiskSerialFeed)) EVP_DigestUpdate(md5, serial, kDiskSerialFeed);
    const std::uint32_t flags = sources.GetCpuFeatureFlags();
    // The word is fed low byte first, so 0x12345678 goes in as 78 56 34 12 on any host byte order.
    const std::uint8_t flagBytes[4] = {static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
                                       static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24)};
    EVP_DigestUpdate(md5, flagBytes, sizeof flagBytes);
    // The reported length is capped at the buffer's 49, so a source that reports more cannot feed
    // bytes past it.
    if (sources.ReadBiosString(bios, kBiosStringMax, &biosLength))
        EVP_DigestUpdate(md5, bios, std::min(biosLength, kBiosStringMax));
}

} // namespace

int SystemSources::GetMacAddress(std::uint8_t address[6])
{
    return fingerprint::GetMacAddress(address);
}

bool SystemSources::ReadDiskSerial(char* output, std::size_t size)
{
    return fingerprint::ReadDiskSerial(output, size);
}

std::uint32_t SystemSources::GetCpuFeatureFlags()
{
    return fingerprint::GetCpuFeatureFlags();
}

bool SystemSources::ReadBiosString(char* output, std::size_t maxLength, std::size_t* length)
{
    return fingerprint::ReadBiosString(output, maxLength, length);
}

bool GetMachineId(MachineSources& sources, std::uint8_t digest[kMachineIdSize])
{
    std::memset(digest, 0, kMachineIdSize);
    DigestContext md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) return false;

    RunFaultGuarded([&sources, &md5] {
        // An exception stops FeedPieces where it was, and the catch keeps it inside, so the digest
        // is still finalised over what was fed.
        try {
            FeedPieces(sources, md5.get());
        } catch (const std::exception&) {
            // Like a fault: the pieces fed so far make the digest.
        }
    });

    unsigned char out[EVP_MAX_MD_SIZE] = {};
    unsigned int outLength = 0;
    // MD5 gives 16 bytes; any other length counts as failure and the zeroed digest stays.
    if (EVP_DigestFinal_ex(md5.get(), out, &outLength) != 1 || outLength != kMachineIdSize) return false;
    std::memcpy(digest, out, kMachineIdSize);
    return true;
}

bool GetMachineId(std::uint8_t digest[kMachineIdSize])
{
    SystemSources sources;
    return GetMachineId(sources, digest);
}

} // namespace knbt::fingerprint
