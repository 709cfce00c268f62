// Runs tools/http_test_server.py on loopback for one test, in a temporary folder of its own: the
// one HTTP server of the C++ tests (downloads, reports, web seeds, trackers). What it answers and
// which faults it plays are set with rules; see the server's description.
#ifndef KNBT_TESTS_SUPPORT_LOCALHTTPSERVER_H
#define KNBT_TESTS_SUPPORT_LOCALHTTPSERVER_H

#include "support/TempDir.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace knbt::test {

struct LoggedRequest {
    int connection = 0; // numbered from 0 in the order the server accepted them
    int index = 0;      // position on its connection, 0 for the first request
    std::string method;
    std::string target;                                // as sent, escapes and query included
    std::vector<std::string> headers;                  // "Name: value", in the order sent
    std::string Header(const std::string& name) const; // empty when absent
    bool HasHeader(const std::string& name) const;
    std::string Path() const; // the target without its query, escapes decoded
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
    // The folder served at "/".
    std::string Root() const { return folder_ / "root"; }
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
