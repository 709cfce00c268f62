// Every test process runs with the engine's settings pointed at a private temporary folder, its
// XDG folders there too (also a private $XDG_RUNTIME_DIR), and its DHT bootstrap list at loopback
// (set before main, so before the first engine call): no test writes into the user's folders or
// depends on what other runs left in /tmp.
#ifndef KNBT_TESTS_SUPPORT_TESTENVIRONMENT_H
#define KNBT_TESTS_SUPPORT_TESTENVIRONMENT_H

#include <string>

namespace knbt::test {

struct TestPaths {
    std::string exceptionLog;
    std::string crashDir;
    std::string peerLogDir;
};

const TestPaths& Paths();

} // namespace knbt::test

#endif
