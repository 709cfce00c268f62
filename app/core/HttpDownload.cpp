#include "app/core/HttpDownload.h"

#include "platform/HttpClient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// Signed 64-bit decimal; anything else gives 0.
long long ParseLength(const std::string* text)
{
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    return errno == 0 && end != text->c_str() ? v : 0;
}

// "bytes first-last/total" of a partial answer.
bool ParseContentRange(const std::string* text, long long& first, long long& last, long long& total)
{
    return text != nullptr &&
           std::sscanf(text->c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3;
}

// The identity of the server's current version of the file: a strong ETag, else Last-Modified.
std::string ValidatorOf(const HttpResponseHead& head)
{
    if (const std::string* etag = head.Find("ETag"); etag != nullptr && !etag->empty() &&
                                                      etag->compare(0, 2, "W/") != 0)
        return *etag;
    if (const std::string* modified = head.Find("Last-Modified"); modified != nullptr)
        return *modified;
    return {};
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Receives one response into the temporary file.
class TempFileWriter : public HttpHandler {
public:
    TempFileWriter(DownloadTemp& temp, std::uint64_t held, bool rangeAsked, unsigned char lastHeld)
        : temp_(temp), held_(held), rangeAsked_(rangeAsked), lastHeld_(lastHeld)
    {
    }
    ~TempFileWriter() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

    std::uint32_t code() const { return code_; }
    bool complete() const { return complete_; }
    std::uint64_t missing() const { return total_ - received_; }

    bool OnHead(const HttpResponseHead& head) override
    {
        if (head.status >= 400) {
            // The range starts past the server's end: its file is smaller than what is held.
            code_ = head.status == 416 && rangeAsked_ ? kDownloadTempTooLarge
                                                      : static_cast<std::uint32_t>(head.status);
            return false;
        }
        const std::string validator = ValidatorOf(head);
        const bool changed = held_ > 0 && !temp_.validator.empty() && !validator.empty() &&
                             validator != temp_.validator;
        bool restart = false;
        if (head.status == 206) {
            long long first = 0, last = 0, total = 0;
            if (!rangeAsked_ || !ParseContentRange(head.Find("Content-Range"), first, last, total) ||
                first != static_cast<long long>(held_) - 1 || last != total - 1 || total <= 0) {
                code_ = kDownloadNoLength;
                return false;
            }
            if (changed) {
                Discard();
                return false;
            }
            partial_ = true;
            total_ = static_cast<std::uint64_t>(total);
            skip_ = 1; // the held last byte, sent again to check that the file is the same
        } else {
            // A chunked body's length is not known, whatever Content-Length says.
            const long long length = head.Find("Transfer-Encoding") != nullptr
                                         ? 0
                                         : ParseLength(head.Find("Content-Length"));
            if (length <= 0) {
                code_ = kDownloadNoLength;
                return false;
            }
            total_ = static_cast<std::uint64_t>(length);
            restart = changed;
            if (restart)
                held_ = 0;
            skip_ = held_; // the server sent the whole body: pass over what is held
        }
        if (held_ > total_) {
            code_ = kDownloadTempTooLarge;
            return false;
        }
        if (!OpenFile(restart))
            return false;
        temp_.validator = validator;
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
        if (size == 0)
            return true;
        if (!WriteAll(fd_, data, size)) {
            code_ = LastError();
            return false;
        }
        received_ += size;
        if (received_ > total_) {
            code_ = kDownloadTooLong;
            return false;
        }
        if (received_ == total_) {
            complete_ = true;
            return false;
        }
        return true;
    }

private:
    bool OpenFile(bool truncate)
    {
        if (temp_.path.empty()) {
            std::string name = TempFolder() + "/httXXXXXX";
            const int fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) {
                code_ = LastError();
                return false;
            }
            close(fd);
            temp_.path = name;
        }
        const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
        fd_ = open(temp_.path.c_str(), flags | (truncate ? O_TRUNC : 0), 0600);
        if (fd_ < 0) {
            code_ = LastError();
            return false;
        }
        return true;
    }

    // Empties the temporary file so that the next attempt starts over.
    void Discard()
    {
        if (truncate(temp_.path.c_str(), 0) != 0)
            unlink(temp_.path.c_str());
        temp_.validator.clear();
        code_ = kDownloadTruncated;
    }

    DownloadTemp& temp_;
    std::uint64_t held_;
    const bool rangeAsked_;
    const unsigned char lastHeld_;
    std::uint32_t code_ = 0;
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

// Copies `from` next to `to` and renames the copy over it, for a move across file systems.
std::uint32_t CopyOnto(const std::string& from, const std::string& to, mode_t mode)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return LastError();
    std::string copy = to + ".XXXXXX";
    const int out = mkostemp(copy.data(), O_CLOEXEC);
    if (out < 0) {
        const std::uint32_t code = LastError();
        close(in);
        return code;
    }
    std::uint32_t code = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !WriteAll(out, buffer, static_cast<std::size_t>(n)))) {
            code = LastError();
            break;
        }
        if (n == 0)
            break;
    }
    close(in);
    if (code == 0 && (fchmod(out, mode) != 0 || fsync(out) != 0))
        code = LastError();
    close(out);
    if (code == 0 && rename(copy.c_str(), to.c_str()) != 0)
        code = LastError();
    if (code != 0) {
        unlink(copy.c_str());
        return code;
    }
    unlink(from.c_str());
    return 0;
}

} // namespace

std::uint32_t HttpDownloadToFile(const std::string& url, DownloadTemp& temp, int timeoutSeconds)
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
        if (fd >= 0)
            close(fd);
    }

    platform::HttpRequestOptions options;
    options.userAgent = kUserAgent;
    options.connectTimeoutMs = static_cast<long>(timeoutSeconds) * 1000;
    options.stallTimeoutMs = options.connectTimeoutMs;
    if (askRange) {
        // From the last held byte on, so that a complete file still gets a partial answer that
        // tells the total, and the repeated byte shows whether the file is still the same.
        options.headers.push_back("Range: bytes=" + std::to_string(held - 1) + "-");
        if (!temp.validator.empty())
            options.headers.push_back("If-Range: " + temp.validator);
    }

    TempFileWriter writer(temp, held, askRange, lastHeld);
    const platform::HttpResult result = platform::HttpGet(url, options, writer);
    if (writer.code() != 0)
        return writer.code();
    if (writer.complete())
        return 0;
    if (result.outcome == platform::HttpOutcome::Failed)
        return result.headSeen && result.truncated ? kDownloadTruncated : result.error;
    // The body ended before its length.
    return kDownloadTruncated;
}

std::uint32_t MoveDownloadedFile(const std::string& url, const std::string& targetPath,
                                 DownloadTemp& temp, int timeoutSeconds)
{
    const std::uint32_t code = HttpDownloadToFile(url, temp, timeoutSeconds);
    if (code != 0)
        return code;
    // rename() replaces the target in one step, read-only or not; the file gets the mode of a
    // newly created one instead of the temporary file's private mode.
    const mode_t mode = DefaultFileMode();
    chmod(temp.path.c_str(), mode);
    if (rename(temp.path.c_str(), targetPath.c_str()) != 0) {
        if (errno != EXDEV)
            return LastError();
        if (const std::uint32_t copyCode = CopyOnto(temp.path, targetPath, mode); copyCode != 0)
            return copyCode;
    }
    temp = DownloadTemp{};
    return 0;
}

std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath)
{
    return DownloadFile(url, targetPath, DownloadPolicy{});
}

std::uint32_t DownloadFile(const std::string& url, const std::string& targetPath,
                           const DownloadPolicy& policy)
{
    DownloadTemp temp;
    std::uint32_t code = 0;
    for (int attempt = 0; attempt < policy.attempts; ++attempt) {
        code = MoveDownloadedFile(url, targetPath, temp, policy.timeoutSeconds);
        if (code == 0)
            return 0;
        if (policy.sleep)
            policy.sleep(policy.pauseMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(policy.pauseMs));
    }
    if (!temp.path.empty())
        unlink(temp.path.c_str());
    return code;
}

} // namespace morv::downloader
