// Runs tools/http_test_server.py on loopback for one test, in a temporary folder of its own.
#ifndef KNBT_TESTS_SUPPORT_LOCALHTTPSERVER_H
#define KNBT_TESTS_SUPPORT_LOCALHTTPSERVER_H

#include "support/TempDir.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace knbt::test {

struct LoggedRequest {
    std::string method;
    std::string target;
    std::vector<std::string> headers;                  // "Name: value"
    std::string Header(const std::string& name) const; // empty when absent
};

class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string Url(const std::string& path) const;
    // A file that the server serves at "/" + name.
    void Serve(const std::string& name, const std::string& data) const;
    std::string FilePath(const std::string& name) const { return folder_ / ("root/" + name); }
    // Replaces the fault rules (see the server's description).
    void SetRules(const std::string& json) const;
    std::vector<LoggedRequest> Requests() const;

private:
    TempDir folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace knbt::test

#endif
