#include "swarm.hpp"
#include "support/MakeTorrent.h"
#include "tools/loopback_settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/file_storage.hpp"

namespace knbt::test {

std::shared_ptr<lt::torrent_info> make_torrent(std::string const& root, std::vector<FileSpec> const& files,
                                               int const piece_length, std::vector<std::string> const& trackers)
{
    std::mt19937 rng(static_cast<unsigned>(files.size() * 7919 + std::size_t(piece_length)));
    std::vector<std::pair<std::string, std::string>> contents;
    for (auto const& f : files) {
        std::string data(std::size_t(f.size), '\0');
        for (auto& c : data) c = char(rng());
        contents.emplace_back(f.path, std::move(data));
    }
    return MakeTorrentInfo(root, "", contents, piece_length, trackers);
}

lt::entry torrent_entry(lt::torrent_info const& ti)
{
    auto const info = ti.info_section();
    lt::error_code ec;
    lt::bdecode_node const node = lt::bdecode(info, ec);
    lt::entry e(lt::entry::dictionary_t);
    e["info"] = lt::entry(node);
    return e;
}

std::shared_ptr<lt::torrent_info> load_torrent(lt::entry const& e)
{
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), e);
    return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

lt::settings_pack loopback_settings()
{
    lt::settings_pack p = knbt::tools::isolated_settings("127.0.0.1:0");
    p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
    p.set_int(lt::settings_pack::tick_interval, 100);
    return p;
}

std::unique_ptr<lt::session> make_session(lt::settings_pack pack)
{
    return std::make_unique<lt::session>(lt::session_params(std::move(pack)));
}

bool wait_for_alert(lt::session& s, std::function<bool(lt::alert const*)> const& pred,
                    std::chrono::seconds const timeout, std::function<void(lt::alert const*)> const& seen)
{
    auto const end = Deadline(timeout);
    while (std::chrono::steady_clock::now() < end) {
        s.wait_for_alert(std::chrono::milliseconds(50));
        std::vector<lt::alert*> alerts;
        s.pop_alerts(&alerts);
        bool found = false;
        for (auto const* a : alerts) {
            if (seen) seen(a);
            if (!found && pred(a)) found = true;
        }
        if (found) return true;
    }
    return false;
}

bool wait_for_finished(lt::session& s, lt::torrent_handle const& h, std::chrono::seconds const timeout)
{
    return WaitUntil(
        [&] {
            std::vector<lt::alert*> alerts;
            s.pop_alerts(&alerts);
            auto const st = h.status();
            return st.is_finished || st.is_seeding;
        },
        timeout);
}

lt::tcp::endpoint listen_endpoint(lt::session& s)
{
    return lt::tcp::endpoint(lt::make_address("127.0.0.1"), s.listen_port());
}

// ---- HTTP server ----

namespace {

std::string url_decode(std::string const& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += s[i];
    }
    return out;
}

bool send_all(int fd, std::string const& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t const n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

} // anonymous namespace

bool download_from_web_seed(std::shared_ptr<lt::torrent_info> const& ti, std::string const& save_path,
                            HttpServer const& server)
{
    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = save_path;
    p.url_seeds = {"http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    lt::torrent_handle const h = s->add_torrent(p);
    return WaitUntil([&] { return h.status().is_seeding; }, std::chrono::seconds(30));
}

bool has_header(std::string const& head, std::string const& name)
{
    return head.find("\r\n" + name + ":") != std::string::npos;
}

std::string header_value(std::string const& head, std::string const& name)
{
    auto const p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return {};
    auto const start = p + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

HttpServer::HttpServer(std::string root) : m_root(std::move(root))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 16) != 0)
        throw std::runtime_error("http server: bind/listen failed");
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_thread.join();
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_workers) t.join();
    for (int fd : m_fds) ::close(fd);
}

std::vector<HttpServer::Request> HttpServer::requests() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_requests;
}

void HttpServer::accept_loop()
{
    int connection = 0;
    while (!m_stop) {
        int const fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> l(m_mutex);
        m_fds.push_back(fd);
        m_workers.emplace_back([this, fd, c = connection++] { serve(fd, c); });
    }
}

void HttpServer::serve(int const fd, int const connection)
{
    std::string buf;
    int index = 0;
    char chunk[4096];
    for (;;) {
        auto const end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            ssize_t const n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            buf.append(chunk, std::size_t(n));
            continue;
        }
        std::string const head = buf.substr(0, end + 2);
        buf.erase(0, end + 4);

        std::string const target = head.substr(4, head.find(' ', 4) - 4);
        std::string const path = url_decode(target.substr(0, target.find('?')));
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_requests.push_back({connection, index++, head, path});
        }

        std::string response;
        if (path == "/announce") {
            std::string const body = "d8:intervali1800e5:peers0:e";
            response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            std::string const data = ReadFile(m_root + path);
            std::string const range = header_value(head, "Range");
            long long first = 0;
            long long last = static_cast<long long>(data.size()) - 1;
            if (range.rfind("bytes=", 0) == 0) std::sscanf(range.c_str() + 6, "%lld-%lld", &first, &last);
            if (data.empty() || first > last || last >= static_cast<long long>(data.size())) {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            } else {
                std::string const body = data.substr(std::size_t(first), std::size_t(last - first + 1));
                response = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(data.size()) + "\r\n\r\n" + body;
            }
        }
        if (!send_all(fd, response)) break;
    }
    // The destructor closes the socket, after every worker has ended.
}

} // namespace knbt::test
