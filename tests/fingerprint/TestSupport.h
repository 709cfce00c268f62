// Helpers shared by the fingerprint tests.
#ifndef KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H
#define KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H

#include "support/TempDir.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace knbt::fingerprint::test {

// Reads a page that is mapped without access: a real SIGSEGV on the calling thread.
void ReadForbiddenPage();

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
// Exit code kChildSkipped means the child could not set up what the test needs.
constexpr int kChildSkipped = 77;
int RunInChild(const std::function<int()>& body);

// Writes a file below `root`, making the folders above it.
void WriteBelow(const knbt::test::TempDir& root, const std::string& relative, const std::string& content);

// MD5 of the concatenated pieces, computed in one go.
std::vector<std::uint8_t> Md5Of(const std::vector<std::uint8_t>& bytes);

} // namespace knbt::fingerprint::test

#endif
