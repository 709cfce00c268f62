// Helpers of the fingerprint tests beside the shared ones of tests/support.
#ifndef KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H
#define KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H

#include "support/Faults.h"
#include "support/TempDir.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace knbt::test {

// Writes a file below `root`, making the folders above it.
void WriteBelow(const TempDir& root, const std::string& relative, const std::string& content);

// MD5 of the concatenated pieces, computed in one go.
std::vector<std::uint8_t> Md5Of(const std::vector<std::uint8_t>& bytes);

} // namespace knbt::test

#endif
