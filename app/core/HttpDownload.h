// The application's one HTTP download routine: retries, resumes a temporary file from attempt
// to attempt, and replaces the target only with a complete copy.
//
// Result codes: 0 success; an HTTP status of 400 or more; 9527 no usable length (no, a
// malformed or a non-positive Content-Length, or a partial answer that does not continue where
// asked);
// 9528 the response ended before its length; 9529 more bytes than announced; 9531 the temporary
// file holds more than the server has; 9533 the answer is longer than the download's cap (the
// most bytes that its kind of file may have); ENOSPC the answer does not fit the free space with
// kDownloadFreeReserve to spare; otherwise an errno value (file operations) or the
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
constexpr std::uint32_t kDownloadTooLarge = 9533;

// What a download leaves free on the file system of its temporary file at the least, so that a
// download never fills the disk for the programs beside it.
constexpr std::uint64_t kDownloadFreeReserve = 1ull << 20;

// Longest time that one attempt may take, however slowly bytes keep coming.
constexpr int kAttemptSeconds = 600;

// An exclusive flock on the temporary file, held by the download that writes it, so that a
// later start tells its file from one that a killed process left (RemoveOrphanedDownloadTemps).
class TempFileLock {
public:
    TempFileLock() = default;
    explicit TempFileLock(int fd) : fd_(fd) {}
    TempFileLock(TempFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TempFileLock& operator=(TempFileLock&& other) noexcept;
    TempFileLock(const TempFileLock&) = delete;
    TempFileLock& operator=(const TempFileLock&) = delete;
    ~TempFileLock() { Release(); }
    void Release();

private:
    int fd_ = -1;
};

// The temporary file that the attempts of one download share. `path` is empty until an attempt
// creates the file; `validator` is the server's ETag or Last-Modified of the bytes it holds and
// `total` the whole length that the server gave for them, so that a file that changed on the
// server is not continued with the new version's bytes.
struct DownloadTemp {
    std::string path;
    std::string validator;
    std::uint64_t total = 0;
    TempFileLock lock;
    std::string failure; // why the last attempt failed (an HTTP status, the network's or our words)
};

struct DownloadPolicy {
    int attempts = 10;
    int pauseMs = 3000;                   // after every failed attempt, the last one included
    int timeoutSeconds = 60;              // per blocking network wait
    int attemptSeconds = kAttemptSeconds; // per attempt, from start to end
    std::function<void(int ms)> sleep;    // empty: really sleep
};

// Downloads `url` into `targetPath`, replacing any file there; an answer longer than `maxBytes`
// is refused. Every failed attempt is logged with its cause. After the last failed attempt the
// temporary file is deleted. Returns 0 or the last attempt's code. The first call of a process
// removes the temporary files that killed downloads left.
std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath, std::uint64_t maxBytes,
                           const DownloadPolicy& policy = DownloadPolicy{});

// One attempt: completes the temporary file, then moves it onto the target (a read-only target
// is replaced; a move to another file system copies). A complete temporary file that could not
// be moved stays for the next attempt.
std::uint32_t MoveDownloadedFile(const std::string& url, const std::string& targetPath, DownloadTemp& temp,
                                 std::uint64_t maxBytes, int timeoutSeconds, int attemptSeconds = kAttemptSeconds);

// One GET that continues the temporary file (created in $TMPDIR, else /tmp, on first need).
// When the file holds bytes it asks for the rest (from its last byte, which must match); a
// server that answers with the whole body has the held bytes skipped. The announced length must
// be plain decimal digits, at most `maxBytes` (else 9533) and must fit on the disk with the
// reserve to spare (else ENOSPC), both before a byte is written; the attempt ends with 12002
// after `attemptSeconds`.
std::uint32_t HttpDownloadToFile(const std::string& url, DownloadTemp& temp, std::uint64_t maxBytes, int timeoutSeconds,
                                 int attemptSeconds = kAttemptSeconds);

// Removes the temporary files in $TMPDIR (else /tmp) that downloads of this user left when
// they were killed: our names only, the user's own regular files only, none that a running
// download still holds.
void RemoveOrphanedDownloadTemps();

} // namespace morv::downloader

#endif
