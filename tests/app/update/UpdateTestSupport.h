// Helpers of the self-update tests: deadlines scaled for slow runs, signing with the tests'
// keys, and running a program together with every process it starts.
#ifndef KNBT_TESTS_APP_UPDATE_UPDATETESTSUPPORT_H
#define KNBT_TESTS_APP_UPDATE_UPDATETESTSUPPORT_H

#include <chrono>
#include <string>
#include <vector>

namespace knbt::test {

// A wait's limit for this run: the base, longer under the sanitizers, times
// KNBT_TEST_TIME_SCALE when it is set (a loaded machine).
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);

// Signs `program` as build `version` with a PEM key pair of the tests; throws on failure.
std::string SignWith(const std::string& program, const std::string& version, const std::string& keyPath,
                     const std::string& certPath);

// Runs `program` (one command-line argument unless it is empty) with the extra environment
// entries ("NAME=value"), stdout and stderr appended to `output`, and waits until it and every
// process started from it have ended. False when they did not end within `limit`; they are
// killed then.
bool RunProgramTree(const std::string& program, const std::string& commandLine,
                    const std::vector<std::string>& environment, const std::string& output,
                    std::chrono::milliseconds limit);

// Runs a program and returns its exit status (-1 when it could not be run or timed out).
int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

} // namespace knbt::test

#endif
