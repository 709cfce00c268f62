// The application's HTTP download reading any response: status lines, headers, lengths, ranges,
// redirects and bodies, with or without a partly downloaded temporary file. The response comes
// from a server thread of this process on 127.0.0.1, so the target runs only where loopback is
// the one network there is (unshare -rn). Nothing is written beyond the bytes received.
#include "FuzzCheck.h"
#include "app/core/HttpDownload.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_mutex;
std::string g_response;
int g_port = 0;
std::string g_folder;

// Redirects in the input may name any host: refuse to run where they could reach one.
bool OnlyLoopback()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool only = true;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        if (std::strcmp(i->ifa_name, "lo") != 0) only = false;
    freeifaddrs(list);
    return only;
}

void Serve(int listener)
{
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string response;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            response = g_response;
        }
        std::size_t done = 0;
        while (done < response.size()) {
            const ssize_t n = send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

long long FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!OnlyLoopback()) {
        std::fprintf(stderr, "this target runs only inside a private network namespace (unshare -rn)\n");
        std::exit(1);
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen on 127.0.0.1 (is lo up?)");
        std::exit(1);
    }
    g_port = ntohs(a.sin_port);
    std::thread(Serve, listener).detach();

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/knbt-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_folder = pattern;
    setenv("TMPDIR", g_folder.c_str(), 1); // the download's temporary files go here
    std::atexit([] { rmdir(g_folder.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 1 << 16) return 0;
    // First byte: how many bytes an earlier attempt left (0: none); second: whether they carry
    // a validator. The rest is the response.
    const std::size_t held = data[0] % 16;
    const bool withValidator = (data[1] & 1) != 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_response.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    }
    morv::downloader::DownloadTemp temp;
    if (held > 0) {
        temp.path = g_folder + "/held";
        std::ofstream(temp.path, std::ios::binary) << std::string("0123456789abcdef").substr(0, held);
        if (withValidator) temp.validator = "\"v1\"";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/file.bin";
    // A cap below the largest response, so that both sides of it are reached.
    constexpr std::uint64_t kCap = 4096;
    const std::uint32_t code = morv::downloader::HttpDownloadToFile(url, temp, kCap, 5);

    if (!temp.path.empty()) {
        const long long now = FileSize(temp.path);
        // Bytes in the file came from the earlier attempt or from the responses (redirects may
        // fetch the response up to nine times).
        FUZZ_CHECK(now <= static_cast<long long>(held + 9 * (size - 2)));
        // Never more than the cap, but for what the earlier attempt left.
        FUZZ_CHECK(now <= static_cast<long long>(std::max<std::uint64_t>(kCap, held)));
        if (code == 0) FUZZ_CHECK(now > 0);
        unlink(temp.path.c_str());
    } else {
        FUZZ_CHECK(code != 0);
    }
    return 0;
}
