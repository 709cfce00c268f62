#include "app/core/HttpDownload.h"

#include "common/AtomicFile.h"
#include "platform/HttpClient.h"

#include <glog/logging.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace morv::downloader {

using platform::HttpHandler;
using platform::HttpResponseHead;

namespace {

constexpr const char* kUserAgent = "HTTPDOWNLOAD";

std::uint32_t LastError()
{
    return errno != 0 ? static_cast<std::uint32_t>(errno) : static_cast<std::uint32_t>(EIO);
}

std::string TempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

// A length as HTTP writes it: decimal digits only, no sign, no spaces, nothing after them. At
// most 18 digits, so that it fits a signed 64-bit number.
bool ParseDecimal(const std::string& text, long long& value)
{
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The Content-Length of the answer; 0 when it has none, or one that is malformed, or several
// that disagree.
long long ContentLength(const HttpResponseHead& head)
{
    long long length = 0;
    bool seen = false;
    for (const auto& [name, value] : head.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        long long v = 0;
        if (!ParseDecimal(value, v) || (seen && v != length)) return 0;
        length = v;
        seen = true;
    }
    return length;
}

// "bytes first-last/total" of a partial answer, every number in plain digits.
bool ParseContentRange(const std::string* text, long long& first, long long& last, long long& total)
{
    if (text == nullptr || text->compare(0, 6, "bytes ") != 0) return false;
    const std::size_t dash = text->find('-', 6);
    const std::size_t slash = text->find('/', 6);
    return dash != std::string::npos && slash != std::string::npos && dash < slash &&
           ParseDecimal(text->substr(6, dash - 6), first) &&
           ParseDecimal(text->substr(dash + 1, slash - dash - 1), last) && ParseDecimal(text->substr(slash + 1), total);
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Whether `bytes` more fit into the file system of `folder` with the reserve left free; true
// when that cannot be told.
bool Fits(const std::string& folder, std::uint64_t bytes)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;
    const std::uint64_t blocks = (bytes + kDownloadFreeReserve + fs.f_frsize - 1) / fs.f_frsize;
    return blocks <= fs.f_bavail;
}

// The temporary names: "htt" and the six letters and digits of mkostemp.
bool IsTempName(const char* name)
{
    if (std::strncmp(name, "htt", 3) != 0 || std::strlen(name) != 9) return false;
    for (const char* c = name + 3; *c != 0; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
    return true;
}

// The identity of the server's current version of the file: a strong ETag, else Last-Modified.
std::string ValidatorOf(const HttpResponseHead& head)
{
    if (const std::string* etag = head.Find("ETag");
        etag != nullptr && !etag->empty() && etag->compare(0, 2, "W/") != 0)
        return *etag;
    if (const std::string* modified = head.Find("Last-Modified"); modified != nullptr) return *modified;
    return {};
}

// Receives one response into the temporary file.
class TempFileWriter : public HttpHandler {
public:
    TempFileWriter(DownloadTemp& temp, std::uint64_t maxBytes, std::uint64_t held, bool rangeAsked,
                   unsigned char lastHeld)
        : temp_(temp), maxBytes_(maxBytes), held_(held), rangeAsked_(rangeAsked), lastHeld_(lastHeld)
    {
    }
    ~TempFileWriter() override
    {
        if (fd_ >= 0) close(fd_);
    }

    std::uint32_t code() const { return code_; }
    const std::string& failure() const { return failure_; }
    bool complete() const { return complete_; }
    std::uint64_t missing() const { return total_ - received_; }

    bool OnHead(const HttpResponseHead& head) override
    {
        if (head.status >= 400) {
            // The range starts past the server's end: its file is smaller than what is held.
            if (head.status == 416 && rangeAsked_)
                return Fail(kDownloadTempTooLarge, "the server's file is smaller than the part held");
            return Fail(static_cast<std::uint32_t>(head.status), "HTTP status " + std::to_string(head.status));
        }
        const std::string validator = ValidatorOf(head);
        bool changed = held_ > 0 && !temp_.validator.empty() && !validator.empty() && validator != temp_.validator;
        bool restart = false;
        if (head.status == 206) {
            long long first = 0, last = 0, total = 0;
            if (!rangeAsked_ || !ParseContentRange(head.Find("Content-Range"), first, last, total) ||
                first != static_cast<long long>(held_) - 1 || last != total - 1 || total <= 0)
                return Fail(kDownloadNoLength, "the partial answer does not continue where it was asked to");
            // Another length than before is another file, validators or not.
            if (changed || (temp_.total != 0 && static_cast<std::uint64_t>(total) != temp_.total)) {
                Discard();
                return false;
            }
            partial_ = true;
            total_ = static_cast<std::uint64_t>(total);
            skip_ = 1; // the held last byte, sent again to check that the file is the same
        } else {
            // A chunked body's length is not known, whatever Content-Length says.
            const long long length = head.Find("Transfer-Encoding") != nullptr ? 0 : ContentLength(head);
            if (length <= 0) return Fail(kDownloadNoLength, "the answer carries no usable Content-Length");
            total_ = static_cast<std::uint64_t>(length);
            changed = changed || (held_ > 0 && temp_.total != 0 && total_ != temp_.total);
            restart = changed;
            if (restart) held_ = 0;
            skip_ = held_; // the server sent the whole body: pass over what is held
        }
        if (held_ > total_) return Fail(kDownloadTempTooLarge, "the server's file is smaller than the part held");
        // A length beyond what this kind of file may have, or one that cannot fit, is refused
        // before anything is written, rather than found out when the disk is full.
        if (total_ > maxBytes_)
            return Fail(kDownloadTooLarge, "the answer is " + std::to_string(total_) + " bytes long, more than the " +
                                               std::to_string(maxBytes_) + " that this file may have");
        const std::string folder = temp_.path.empty() ? TempFolder() : FolderOf(temp_.path);
        if (!Fits(folder, total_ - held_))
            return Fail(ENOSPC, std::to_string(total_ - held_) + " bytes do not fit into " + folder + " with " +
                                    std::to_string(kDownloadFreeReserve) + " bytes to spare");
        if (!OpenFile(restart)) return false;
        temp_.validator = validator;
        temp_.total = total_;
        received_ = held_;
        if (received_ == total_) {
            complete_ = true;
            return false;
        }
        return true;
    }

    bool OnBody(const char* data, std::size_t size) override
    {
        if (skip_ > 0 && size > 0) {
            if (partial_ && static_cast<unsigned char>(data[0]) != lastHeld_) {
                Discard(); // the held bytes belong to another version of the file
                return false;
            }
            const std::size_t n = skip_ < size ? static_cast<std::size_t>(skip_) : size;
            skip_ -= n;
            data += n;
            size -= n;
        }
        if (size == 0) return true;
        // Never past the announced length, which is within the cap: the bytes are checked
        // before they are written.
        if (size > total_ - received_) return Fail(kDownloadTooLong, "more bytes arrived than announced");
        if (!knbt::WriteAllTo(fd_, data, size)) return Fail(LastError(), std::strerror(errno));
        received_ += size;
        if (received_ == total_) {
            complete_ = true;
            return false;
        }
        return true;
    }

private:
    bool Fail(std::uint32_t code, std::string failure)
    {
        code_ = code;
        failure_ = std::move(failure);
        return false;
    }

    bool OpenFile(bool truncate)
    {
        if (temp_.path.empty()) {
            std::string name = TempFolder() + "/httXXXXXX";
            const int fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0)
                return Fail(LastError(), "cannot create a temporary file: " + std::string(std::strerror(errno)));
            // Held until the download ends: the file is not an orphan while it is locked.
            flock(fd, LOCK_EX | LOCK_NB);
            temp_.lock = TempFileLock(fd);
            temp_.path = name;
        }
        const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
        fd_ = open(temp_.path.c_str(), flags | (truncate ? O_TRUNC : 0), 0600);
        if (fd_ < 0) return Fail(LastError(), "cannot open " + temp_.path + ": " + std::strerror(errno));
        return true;
    }

    // Empties the temporary file so that the next attempt starts over.
    void Discard()
    {
        if (truncate(temp_.path.c_str(), 0) != 0) unlink(temp_.path.c_str());
        temp_.validator.clear();
        temp_.total = 0;
        Fail(kDownloadTruncated, "the file changed on the server; the part held is dropped");
    }

    DownloadTemp& temp_;
    const std::uint64_t maxBytes_;
    std::uint64_t held_;
    const bool rangeAsked_;
    const unsigned char lastHeld_;
    std::uint32_t code_ = 0;
    std::string failure_;
    bool complete_ = false;
    bool partial_ = false;
    int fd_ = -1;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t skip_ = 0;
};

mode_t DefaultFileMode()
{
    // The mode a newly created file gets under the process's umask (read without changing it).
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f) != nullptr) {
            unsigned int value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

TempFileLock& TempFileLock::operator=(TempFileLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void TempFileLock::Release()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void RemoveOrphanedDownloadTemps()
{
    const std::string folder = TempFolder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (!IsTempName(entry->d_name)) continue;
        const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Another user's file, or one that a download still holds, stays.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(dir), entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

std::uint32_t HttpDownloadToFile(const std::string& url, DownloadTemp& temp, std::uint64_t maxBytes, int timeoutSeconds,
                                 int attemptSeconds)
{
    std::uint64_t held = 0;
    unsigned char lastHeld = 0;
    bool askRange = false;
    if (!temp.path.empty()) {
        const int fd = open(temp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            held = static_cast<std::uint64_t>(st.st_size);
            askRange = pread(fd, &lastHeld, 1, st.st_size - 1) == 1;
        }
        if (fd >= 0) close(fd);
    }

    platform::HttpRequestOptions options;
    options.userAgent = kUserAgent;
    options.connectTimeoutMs = static_cast<long>(timeoutSeconds) * 1000;
    options.stallTimeoutMs = options.connectTimeoutMs;
    options.totalTimeoutMs = static_cast<long>(attemptSeconds) * 1000;
    if (askRange) {
        // From the last held byte on, so that a complete file still gets a partial answer that
        // tells the total, and the repeated byte shows whether the file is still the same.
        options.headers.push_back("Range: bytes=" + std::to_string(held - 1) + "-");
        if (!temp.validator.empty()) options.headers.push_back("If-Range: " + temp.validator);
    }

    TempFileWriter writer(temp, maxBytes, held, askRange, lastHeld);
    const platform::HttpResult result = platform::HttpGet(url, options, writer);
    if (writer.code() != 0) {
        temp.failure = writer.failure();
        return writer.code();
    }
    if (writer.complete()) return 0;
    if (result.outcome == platform::HttpOutcome::Failed) {
        temp.failure = result.errorText;
        return result.headSeen && result.truncated ? kDownloadTruncated : result.error;
    }
    temp.failure = "the answer ended before its length";
    return kDownloadTruncated;
}

std::uint32_t MoveDownloadedFile(const std::string& url, const std::string& targetPath, DownloadTemp& temp,
                                 std::uint64_t maxBytes, int timeoutSeconds, int attemptSeconds)
{
    const std::uint32_t code = HttpDownloadToFile(url, temp, maxBytes, timeoutSeconds, attemptSeconds);
    if (code != 0) return code;
    // rename() replaces the target in one step, read-only or not; the file gets the mode of a
    // newly created one instead of the temporary file's private mode.
    // Across file systems the target is replaced by a copy, with the same guarantee.
    if (const int error = knbt::AtomicMoveFile(temp.path, targetPath, DefaultFileMode()); error != 0) {
        temp.failure = "cannot move the download to " + targetPath + ": " + std::strerror(error);
        return static_cast<std::uint32_t>(error);
    }
    temp = DownloadTemp{};
    return 0;
}

std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath, std::uint64_t maxBytes,
                           const DownloadPolicy& policy)
{
    static std::once_flag swept;
    std::call_once(swept, RemoveOrphanedDownloadTemps);
    DownloadTemp temp;
    std::uint32_t code = 0;
    for (int attempt = 0; attempt < policy.attempts; ++attempt) {
        temp.failure.clear();
        code = MoveDownloadedFile(url, targetPath, temp, maxBytes, policy.timeoutSeconds, policy.attemptSeconds);
        if (code == 0) return 0;
        // Each attempt with its own cause: a missing file and a refused connection look alike
        // in the code of the last one only.
        LOG(ERROR) << "Download file fail. Attempt " << attempt + 1 << " of " << policy.attempts << " for " << url
                   << " failed with " << code << ": " << (temp.failure.empty() ? "unknown cause" : temp.failure);
        if (policy.sleep)
            policy.sleep(policy.pauseMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(policy.pauseMs));
    }
    if (!temp.path.empty()) unlink(temp.path.c_str());
    return code;
}

} // namespace morv::downloader
