// Helpers of the self-update tests: signing with the tests' keys, and running a program together
// with every process it starts (limits scaled with support/Wait.h).
#ifndef KNBT_TESTS_APP_UPDATE_UPDATETESTSUPPORT_H
#define KNBT_TESTS_APP_UPDATE_UPDATETESTSUPPORT_H

#include <string>
#include <vector>

#include "support/Wait.h"

namespace knbt::test {

// Signs `program` as build `version` with a PEM key pair of the tests; throws on failure.
std::string SignWith(const std::string& program, const std::string& version, const std::string& keyPath,
                     const std::string& certPath);

// Runs `program` (one command-line argument unless it is empty) with the extra environment
// entries ("NAME=value"), stdout and stderr appended to `output`, and waits until it and every
// process started from it have ended. False when they did not end within `limit`; they are
// killed then.
bool RunProgramTree(const std::string& program, const std::string& commandLine,
                    const std::vector<std::string>& environment, const std::string& output, Clock::duration limit);

// Runs a program and returns its exit status (-1 when it could not be run or timed out).
int RunCommand(const std::vector<std::string>& argv, Clock::duration limit);

} // namespace knbt::test

#endif
