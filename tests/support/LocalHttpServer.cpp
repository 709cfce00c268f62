/*
 * Runs a Python HTTP test server as a child process and talks to it only through files in its own
 * folder. The server serves files from root, follows rules.json, writes its port to a port file
 * and logs each request as one tab-separated line. The constructor blocks until the port file is
 * not empty; Serve and SetRules change the folder while the server runs, and Requests parses the
 * log into LoggedRequest values whose helpers look up headers and decode the path.
 */
#include "support/LocalHttpServer.h"

#include "support/Wait.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace knbt::test {

namespace {

// The name is matched without regard to case and must be followed directly by a colon, so "Host"
// does not match "Hostname: x"; the first match wins.
const std::string* FindHeader(const std::vector<std::string>& headers, const std::string& name)
{
    for (const std::string& h : headers)
        if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 && h[name.size()] == ':')
            return &h;
    return nullptr;
}

} // namespace

std::string LoggedRequest::Header(const std::string& name) const
{
    const std::string* h = FindHeader(headers, name);
    // Skips the name, the colon and one space: "Range: bytes=0-" gives "bytes=0-"; a header with
    // nothing after ": " gives an empty string.
    return h && h->size() > name.size() + 2 ? h->substr(name.size() + 2) : std::string();
}

bool LoggedRequest::HasHeader(const std::string& name) const
{
    return FindHeader(headers, name) != nullptr;
}

std::string LoggedRequest::Path() const
{
    // The query is cut off before decoding, so "/a%20b?x=1" becomes "/a b".
    const std::string path = target.substr(0, target.find('?'));
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both hex digits must be present; a '%' without two hex digits after it is kept as it is.
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

LocalHttpServer::LocalHttpServer()
{
    mkdir((folder_ / "root").c_str(), 0700);
    const std::string script = KNBT_HTTP_TEST_SERVER;
    const std::string portFile = folder_ / "port";
    std::vector<std::string> args = {"python3",     script,
                                     "--root",      folder_ / "root",
                                     "--log",       folder_ / "requests.log",
                                     "--rules",     folder_ / "rules.json",
                                     "--port-file", portFile};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until execvp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // execvp searches PATH for python3; if it fails the child exits with 127 without running
        // the parent's cleanup.
        execvp("python3", argv.data());
        _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The server has up to two minutes to write its port.
    if (!WaitUntil([&] { return !ReadFile(portFile).empty(); }, std::chrono::seconds(120)))
        throw std::runtime_error("the test HTTP server did not start");
    // The port is read once, so Url gives the same address for the server's whole life.
    port_ = std::atoi(ReadFile(portFile).c_str());
}

LocalHttpServer::~LocalHttpServer()
{
    if (pid_ > 0) {
        // SIGKILL ends the server at once, and waitpid reaps it so no zombie remains.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string LocalHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::Serve(const std::string& name, const std::string& data) const
{
    WriteFile(FilePath(name), data);
}

void LocalHttpServer::SetRules(const std::string& json) const
{
    // Writing a new file and renaming it over rules.json replaces the rules in one step, so the
    // server never reads half-written rules.
    const std::string temp = folder_ / "rules.json.new";
    WriteFile(temp, json);
    rename(temp.c_str(), (folder_ / "rules.json").c_str());
}

std::vector<LoggedRequest> LocalHttpServer::Requests() const
{
    std::vector<LoggedRequest> requests;
    std::istringstream in(ReadFile(folder_ / "requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        LoggedRequest r;
        std::istringstream fields(line);
        std::string field;
        int i = 0;
        // Fields in order: connection number, request index, method, target, then one field per
        // header line.
        while (std::getline(fields, field, '\t')) {
            if (i == 0)
                r.connection = std::atoi(field.c_str());
            else if (i == 1)
                r.index = std::atoi(field.c_str());
            else if (i == 2)
                r.method = field;
            else if (i == 3)
                r.target = field;
            else
                r.headers.push_back(field);
            ++i;
        }
        // A line is kept even when it has fewer than four fields; missing fields stay at their
        // defaults.
        requests.push_back(std::move(r));
    }
    return requests;
}

} // namespace knbt::test
