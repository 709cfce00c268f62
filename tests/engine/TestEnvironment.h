// Every engine test process runs with its settings pointed at a private temporary folder and
// its DHT bootstrap list at loopback (set before main, so before the first engine call).
#ifndef KNBT_TESTS_ENGINE_TESTENVIRONMENT_H
#define KNBT_TESTS_ENGINE_TESTENVIRONMENT_H

#include <string>

namespace knbt_test {

struct TestPaths {
    std::string exceptionLog;
    std::string crashDir;
    std::string peerLogDir;
};

const TestPaths& Paths();

} // namespace knbt_test

#endif
