/*
 * Runs one blocking HTTP GET through libcurl and streams only the final response to a handler.
 * HttpGet points the header, write and progress callbacks at one Transfer on its own stack.
 * Transfer::Line reads each head line, drops interim heads and the heads of followed redirects,
 * and calls OnHead for the final head. Transfer::Body passes body bytes to OnBody only after that.
 * The callbacks leave flags (stopped, headTooLong, stalled) that HttpGet checks after
 * curl_easy_perform returns, before libcurl's own result code, to choose the outcome and error.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace morv::platform {

namespace {

// libcurl's global setup must run before any easy handle is made; call_once makes the first
// HttpGet on any thread run it exactly once, even when several threads start together.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops leading spaces and tabs, and trailing spaces, tabs, CR and LF, so "  text/html\r\n"
// becomes "text/html". A line that is all whitespace comes back empty, which is how Line finds the
// blank line that ends a head.
std::string Trim(const char* begin, const char* end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    return std::string(begin, end);
}

using Clock = std::chrono::steady_clock;

// State that the three callbacks share through their user pointer. It lives on HttpGet's stack, so
// it must outlive curl_easy_perform.
struct Transfer {
    HttpHandler& handler;
    std::size_t maxHeadBytes;
    // Starts at kMaxRedirects and loses one for each redirect head that is followed.
    long redirectsLeft;
    std::chrono::milliseconds stallLimit;
    HttpResponseHead head;
    // Running total over every head of the transfer, interim and redirect ones included; it is
    // never reset per response.
    std::size_t headBytes = 0;
    bool headDone = false;
    bool headTooLong = false;
    bool stopped = false;
    bool stalled = false;
    // Moved forward by every header or body chunk; the stall check measures from here.
    Clock::time_point lastByte = Clock::now();

    // Called by the library at least once a second while it waits.
    bool Stalled()
    {
        // A limit of 0 turns the check off. With a limit of 5000 ms and the last chunk 5200 ms
        // ago, stalled is set and the non-zero callback result makes libcurl abort.
        stalled = stallLimit.count() > 0 && Clock::now() - lastByte > stallLimit;
        return stalled;
    }

    bool IsFollowedRedirect() const
    {
        // A 3xx head counts as a followed redirect only when it has a Location header and
        // redirects are left. Once redirectsLeft reaches 0, the next 3xx head is treated as final
        // and handed to OnHead.
        return head.status >= 300 && head.status < 400 && head.Find("Location") != nullptr && redirectsLeft > 0;
    }

    bool Line(const char* data, std::size_t size)
    {
        lastByte = Clock::now();
        headBytes += size;
        // Returning false makes HeaderCallback return 0, which libcurl treats as a failed write
        // and stops; HttpGet then reports headTooLong.
        if (headBytes > maxHeadBytes) {
            headTooLong = true;
            return false;
        }
        if (size >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
            // A new response begins (interim, redirect or final): forget the previous head.
            head = HttpResponseHead{};
            const char* space = static_cast<const char*>(std::memchr(data, ' ', size));
            // For "HTTP/1.1 301 Moved", strtol reads from just after the first space and stops at
            // the next one, giving 301.
            if (space != nullptr) head.status = std::strtol(space + 1, nullptr, 10);
            return true;
        }
        const std::string line = Trim(data, data + size);
        if (!line.empty()) {
            const std::size_t colon = line.find(':');
            // Lines without a colon are dropped. Name and value are trimmed separately, so
            // "Location:  /a" is stored as ("Location", "/a").
            if (colon != std::string::npos)
                head.headers.emplace_back(Trim(line.data(), line.data() + colon),
                                          Trim(line.data() + colon + 1, line.data() + line.size()));
            return true;
        }
        // End of one response head.
        if (head.status < 200) return true;
        if (IsFollowedRedirect()) {
            --redirectsLeft;
            return true;
        }
        // Set before OnHead is called so that Body forwards every chunk that follows.
        headDone = true;
        if (!handler.OnHead(head)) {
            stopped = true;
            return false;
        }
        return true;
    }

    bool Body(const char* data, std::size_t size)
    {
        lastByte = Clock::now();
        if (!headDone) return true; // body of a response that is not the final one
        if (!handler.OnBody(data, size)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// libcurl hands over one whole head line per call; any return other than n aborts the transfer.
std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t n = size * count;
    return static_cast<Transfer*>(user)->Line(data, n) ? n : 0;
}

std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t n = size * count;
    return static_cast<Transfer*>(user)->Body(data, n) ? n : 0;
}

// The four byte counts are ignored; only the time since the last byte decides.
int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->Stalled() ? 1 : 0;
}

std::uint32_t ErrorNumber(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;
    case CURLE_URL_MALFORMAT: return 12005;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_TOO_MANY_REDIRECTS: return 12156;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return 12030;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return 12152;
    case CURLE_OUT_OF_MEMORY: return 8;
    default: return 12004;
    }
}

// The same number feeds Transfer's count and CURLOPT_MAXREDIRS, so both stop after the same number
// of hops.
constexpr long kMaxRedirects = 8;

} // namespace

const std::string* HttpResponseHead::Find(const char* name) const
{
    // Walks from the back, so a repeated header yields its last occurrence.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (strcasecmp(it->first.c_str(), name) == 0) return &it->second;
    return nullptr;
}

HttpResult HttpGet(const std::string& url, const HttpRequestOptions& options, HttpHandler& handler)
{
    GlobalInit();
    HttpResult result;
    CURL* curl = curl_easy_init();
    // Without a handle nothing runs; the result stays Failed with the out-of-memory number.
    if (curl == nullptr) {
        result.error = 8;
        return result;
    }
    // Fills handler, maxHeadBytes, redirectsLeft, stallLimit and an empty head in that order; the
    // other fields keep their defaults, and lastByte starts now.
    Transfer transfer{
        handler, options.maxHeadBytes, kMaxRedirects, std::chrono::milliseconds(options.stallTimeoutMs), {}};

    curl_slist* headers = nullptr;
    // The handle keeps pointing at this list, so it is freed only after curl_easy_cleanup.
    for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, which lets this run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An empty proxy string turns proxies off, including those set in environment variables.
    if (!options.systemProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (options.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    if (options.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
    if (options.stallTimeoutMs > 0) {
        // The library's own low-speed check averages over several seconds; this one counts the
        // time since the last byte.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Zeroed so that an empty message can be told apart; it must outlive curl_easy_perform.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = curl_easy_perform(curl);
    result.headSeen = transfer.headDone;
    // Callback flags are checked first because, when a callback aborts, libcurl's code only says
    // that it was aborted. A stop by the handler wins over a head-size or stall failure.
    if (transfer.stopped) {
        result.outcome = HttpOutcome::Stopped;
    } else if (transfer.headTooLong) {
        result.error = 12152;
        result.errorText = "the response head is longer than " + std::to_string(options.maxHeadBytes) + " bytes";
    } else if (transfer.stalled) {
        result.error = 12002;
        result.errorText = "no byte arrived for " + std::to_string(options.stallTimeoutMs) + " ms";
    } else if (code == CURLE_OK) {
        // A transfer that ends with CURLE_OK but never produced a final head, for example one with
        // only interim heads, still fails.
        result.outcome = transfer.headDone ? HttpOutcome::Complete : HttpOutcome::Failed;
        if (!transfer.headDone) {
            result.error = 12152;
            result.errorText = "the server sent no final response";
        }
    } else {
        result.error = ErrorNumber(code);
        // Uses libcurl's detailed message when it wrote one, otherwise its generic text for the
        // code.
        result.errorText = errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(code);
        result.truncated = code == CURLE_PARTIAL_FILE;
    }

    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return result;
}

} // namespace morv::platform
