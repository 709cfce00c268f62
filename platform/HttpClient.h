// One HTTP GET on libcurl, streamed to a handler: the response head first, then the body as it
// arrives. Only http and https are spoken (also on redirects, which are followed). Blocking;
// any thread; no state outside one call.
#ifndef KNBT_PLATFORM_HTTPCLIENT_H
#define KNBT_PLATFORM_HTTPCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morv::platform {

struct HttpRequestOptions {
    std::string userAgent;
    std::vector<std::string> headers;     // extra request header lines ("Name: value")
    bool systemProxy = false;             // false: direct access, proxy variables ignored
    long connectTimeoutMs = 0;            // 0: the library's default
    long stallTimeoutMs = 0;              // give up when no byte arrives for this long; 0: never
    long totalTimeoutMs = 0;              // give up when the whole transfer takes longer; 0: never
    std::size_t maxHeadBytes = 64 * 1024; // a longer response head is refused
};

struct HttpResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in order, values trimmed

    // The last header of that name (case-insensitive), or null.
    const std::string* Find(const char* name) const;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // Called once, when the head of the final response is complete. False ends the transfer.
    virtual bool OnHead(const HttpResponseHead& head) = 0;
    // Body bytes in arrival order. False ends the transfer.
    virtual bool OnBody(const char* data, std::size_t size) = 0;
};

enum class HttpOutcome {
    Complete, // the response ended normally
    Stopped,  // the handler ended the transfer
    Failed,   // the transfer failed; see error
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::Failed;
    // With Failed: the network error as the number WinINet gives for it (12002 time-out,
    // 12005 bad address, 12006 unsupported scheme, 12007 name not resolved, 12029 cannot
    // connect, 12030 connection aborted, 12152 invalid response, 12156 redirect failed, 8 out
    // of memory, 12004 anything else).
    std::uint32_t error = 0;
    std::string errorText;  // with Failed: the transfer library's own words for the failure
    bool truncated = false; // Failed because the connection closed before the announced length
    bool headSeen = false;  // OnHead was called
};

HttpResult HttpGet(const std::string& url, const HttpRequestOptions& options, HttpHandler& handler);

} // namespace morv::platform

#endif
