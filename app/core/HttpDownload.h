// The application's one HTTP download routine: retries, resumes a temporary file from attempt
// to attempt, and replaces the target only with a complete copy.
//
// Result codes: 0 success; an HTTP status of 400 or more; 9527 no usable length (no or a
// non-positive Content-Length, or a partial answer that does not continue where asked);
// 9528 the response ended before its length; 9529 more bytes than announced; 9531 the temporary
// file holds more than the server has; otherwise an errno value (file operations) or the
// WinINet number of a network failure (see platform/HttpClient.h).
//
// Blocking; any thread; each call has its own temporary file. Paths and addresses are 8-bit
// text in the locale's codeset.
#ifndef KNBT_APP_CORE_HTTPDOWNLOAD_H
#define KNBT_APP_CORE_HTTPDOWNLOAD_H

#include <cstdint>
#include <functional>
#include <string>

namespace morv::downloader {

constexpr std::uint32_t kDownloadNoLength = 9527;
constexpr std::uint32_t kDownloadTruncated = 9528;
constexpr std::uint32_t kDownloadTooLong = 9529;
constexpr std::uint32_t kDownloadTempTooLarge = 9531;

// The temporary file that the attempts of one download share. `path` is empty until an attempt
// creates the file; `validator` is the server's ETag or Last-Modified of the bytes it holds, so
// that a file that changed on the server is not continued with the new version's bytes.
struct DownloadTemp {
    std::string path;
    std::string validator;
};

struct DownloadPolicy {
    int attempts = 10;
    int pauseMs = 3000;      // after every failed attempt, the last one included
    int timeoutSeconds = 60; // per blocking network wait
    std::function<void(int ms)> sleep; // empty: really sleep
};

// Downloads `url` into `targetPath`, replacing any file there. After the last failed attempt
// the temporary file is deleted. Returns 0 or the last attempt's code.
std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath);
std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath,
                           const DownloadPolicy& policy);

// One attempt: completes the temporary file, then moves it onto the target (a read-only target
// is replaced; a move to another file system copies). A complete temporary file that could not
// be moved stays for the next attempt.
std::uint32_t MoveDownloadedFile(const std::string& url, const std::string& targetPath,
                                 DownloadTemp& temp, int timeoutSeconds);

// One GET that continues the temporary file (created in $TMPDIR, else /tmp, on first need).
// When the file holds bytes it asks for the rest (from its last byte, which must match); a
// server that answers with the whole body has the held bytes skipped.
std::uint32_t HttpDownloadToFile(const std::string& url, DownloadTemp& temp, int timeoutSeconds);

} // namespace morv::downloader

#endif
