/*
 * Builds the loopback fixtures the wire tests share: deterministic payloads, one-file torrents,
 * sessions of the patched library, and raw peers that write and parse the handshake and message
 * layouts byte by byte. An Engine ties them together in a fixed order: make_torrent, make_session,
 * add_torrent (which waits for the check), then listen_port. Tests drive the engine through raw
 * WirePeers, using message, framed_message and read_message for the frames, and read the engine's
 * own view from its peer log through wait_for_disconnect and closed_with. Child runs a tool
 * process and collects its standard output through a pipe that wait, wait_for_output and terminate
 * drain.
 */
#include "wire_fixture.hpp"

#include "common/TextConvert.h"
#include "engine/LibraryHooks.h"
#include "support/MakeTorrent.h"
#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/posix_disk_io.hpp"
#include "libtorrent/session_params.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"
#include "tools/loopback_settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace knbt {
namespace test {

using tools::read_be32;
using tools::WireListener;
using tools::WirePeer;

// 17 characters; custom_identifier pads it with two zero bytes to the 19 the handshake's
// identifier field takes, so raw peers match the string make_session installs with
// set_protocol_string.
char const* const test_identifier = "KNBT-wire-test-17";

std::string noise_data(std::size_t n, unsigned seed)
{
    // A seeded generator, so the same n and seed always give the same bytes; each character keeps
    // the low 8 bits of one 32-bit draw.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

std::string zero_run_data(std::size_t n, unsigned seed)
{
    // Example: n = 128 KiB keeps bytes 0 to 2047 and 65536 to 67583 as noise and zeros the rest; a
    // final chunk shorter than 2 KiB stays all noise.
    std::string s = noise_data(n, seed);
    // every 64 KiB: 2 KiB of noise, then 62 KiB of zeros
    for (std::size_t i = 0; i < n; i += 65536)
        for (std::size_t j = i + 2048; j < std::min(n, i + 65536); ++j) s[j] = '\0';
    return s;
}

std::string TestTorrent::info_hash() const
{
    // The v1 info hash, 20 bytes, as the handshake carries it.
    auto const h = info->info_hashes().v1;
    return std::string(h.data(), h.size());
}

TestTorrent make_torrent(std::string const& dir, std::string data, int piece_size)
{
    // The .torrent bytes are both written to dir/test.torrent and parsed in memory, so the file
    // and the torrent_info describe the same torrent.
    std::string const torrent = MakeTorrent(dir, "", {{"payload.bin", data}}, piece_size);
    TestTorrent t;
    t.torrent_path = dir + "/test.torrent";
    WriteFile(t.torrent_path, torrent);
    t.info = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
    t.data = std::move(data);
    return t;
}

std::unique_ptr<lt::session> make_session(SessionOptions const& o)
{
    // forced_encryption picks between the two encryption modes of loopback_settings; the alert
    // categories include peer_log, which wait_for_disconnect reads.
    lt::settings_pack sp = tools::loopback_settings(
        0, o.forced_encryption ? tools::encryption::forced : tools::encryption::plain_outgoing,
        lt::alert_category::error | lt::alert_category::status | lt::alert_category::peer |
            lt::alert_category::connect | lt::alert_category::peer_log | lt::alert_category::storage);
    // the peer log is long; tests read their close events from it
    sp.set_int(lt::settings_pack::alert_queue_size, 100000);
    // Zero or less keeps the library's default.
    if (o.max_queued_disk_bytes > 0) sp.set_int(lt::settings_pack::max_queued_disk_bytes, o.max_queued_disk_bytes);
    // Only the true case is set; false leaves the value loopback_settings chose.
    if (o.one_peer_per_address) sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
    lt::session_params params(std::move(sp));
    // Without posix_disk the library's default disk constructor stays.
    if (o.posix_disk) params.disk_io_constructor = lt::posix_disk_io_constructor;
    // the torrents are given whole: the other default plugins are not needed either
    if (!o.smart_ban) params.extensions.clear();
    auto s = std::make_unique<lt::session>(std::move(params));
    // Every session of the tests uses test_identifier, so custom-mode handshakes must carry
    // custom_identifier().
    s->set_protocol_string(test_identifier);
    return s;
}

int listen_port(lt::session& s)
{
    // Waits up to two seconds for a bound port; on time-out it returns whatever listen_port then
    // reports, possibly 0.
    WaitUntil([&s] { return s.listen_port() != 0; }, std::chrono::seconds(2));
    return s.listen_port();
}

lt::torrent_handle add_torrent(lt::session& s, TestTorrent const& t, std::string const& save_path,
                               TorrentOptions const& o)
{
    lt::add_torrent_params p;
    p.ti = t.info;
    p.save_path = save_path;
    p.use_custom_protocol = o.custom;
    p.allow_block_compression = o.compress;
    if (o.seed) p.flags |= lt::torrent_flags::seed_mode;
    // With a resume file the engine's own parameters are applied; the file's bytes are loaded only
    // when it already exists, so a first run starts without resume data.
    if (!o.resume_file.empty()) {
        std::u16string const path = Utf8ToWide(o.resume_file);
        SetEngineTorrentParams(p, o.custom, o.compress, path);
        if (FileExists(o.resume_file)) {
            std::string const bytes = ReadFile(o.resume_file);
            SetResumeData(p, std::vector<char>(bytes.begin(), bytes.end()));
        }
    }
    // started at once, not when the queue gets to it
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    lt::torrent_handle h = s.add_torrent(std::move(p));
    // ready for connections once checked
    wait_for_alert(
        s, [](lt::alert const* a) { return lt::alert_cast<lt::torrent_checked_alert>(a) != nullptr; },
        std::chrono::seconds(10));
    return h;
}

std::string wait_for_disconnect(lt::session& s, std::chrono::milliseconds timeout)
{
    // The index in this table is the reported level: CONNECTION_CLOSED is level 0, PEER_ERROR
    // level 2.
    static char const* const levels[] = {"CONNECTION_CLOSED", "CONNECTION_FAILED", "PEER_ERROR"};
    std::string out;
    wait_for_alert(
        s,
        [&](lt::alert const* a) {
            auto const* l = lt::alert_cast<lt::peer_log_alert>(a);
            if (l == nullptr) return false;
            for (int level = 0; level < 3; ++level) {
                if (std::strcmp(l->event_type, levels[level]) != 0) continue;
                std::string const msg = l->log_message();
                // Only events carrying "ERROR: (" and a closing parenthesis count; others keep the
                // wait going. The text after the 8-character opener up to the parenthesis is the
                // category:value pair, giving for example "libtorrent:39 level 2".
                auto const open = msg.find("ERROR: (");
                auto const close = msg.find(')', open);
                if (open == std::string::npos || close == std::string::npos) return false;
                out = msg.substr(open + 8, close - open - 8) + " level " + std::to_string(level);
                return true;
            }
            return false;
        },
        timeout);
    // Empty when no matching event came before the time-out.
    return out;
}

std::string closed_with(lt::error_code const& ec, int level)
{
    // Same layout as wait_for_disconnect's result, so tests compare the two strings directly;
    // closed_with(lt::errors::invalid_info_hash, 2) expects a level-2 close with that error.
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + " level " + std::to_string(level);
}

bool wait_until_seeding(lt::session& s, lt::torrent_handle const& h, std::chrono::milliseconds timeout)
{
    auto const deadline = Deadline(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (h.status().is_seeding) return true;
        // Alerts are popped and dropped so the queue keeps room and wait_for_alert does not return
        // at once on old ones; the status is checked at least every 50 ms.
        s.wait_for_alert(std::chrono::milliseconds(50));
        std::vector<lt::alert*> alerts;
        s.pop_alerts(&alerts);
    }
    // One last check covers a torrent that finished during the final wait.
    return h.status().is_seeding;
}

PeerEntries peer_entries(lt::session& s, lt::torrent_handle const& h, std::string const& address)
{
    PeerEntries out;
    // Both native handles reach into the library's internals; an expired torrent or session gives
    // zero counts.
    std::shared_ptr<lt::torrent> const t = h.native_handle();
    std::shared_ptr<lt::aux::session_impl> const impl = s.native_handle();
    if (!t || !impl) return out;
    std::promise<void> done;
    // The peer list belongs to the network thread, so the count runs there; the caller blocks on
    // the promise, which keeps the by-reference captures alive until the posted handler has run.
    lt::post(impl->get_context(), [&] {
        auto const range = t->find_peers(lt::make_address(address));
        for (auto i = range.first; i != range.second; ++i) {
            ++out.total;
            if ((*i)->banned) ++out.banned;
        }
        done.set_value();
    });
    done.get_future().wait();
    return out;
}

Engine::Engine(std::string const& data, TorrentOptions o, SessionOptions so, int piece_size)
{
    // The torrent must exist before the session adds it, and the port is read only after the
    // torrent is checked. A seed is given dir, the folder make_torrent used; a downloader gets the
    // separate save folder.
    torrent = make_torrent(dir.path(), data, piece_size);
    session = make_session(so);
    handle = add_torrent(*session, torrent, (o.seed ? dir : save).path(), o);
    port = listen_port(*session);
}

std::string Engine::downloaded() const
{
    // Hash-passed pieces may still be queued for the disk; waiting up to 5 s for the writes keeps
    // the caller from comparing a partial file.
    wait_for_blocks_written(*session, handle, std::chrono::seconds(5));
    return ReadFile(save / "payload.bin");
}

std::string ModeCase::name() const
{
    return std::string("torrent ") + (torrent_custom ? "custom" : "standard") + ", peer " +
           (peer_custom ? "custom" : "standard");
}

std::vector<ModeCase> const& incoming_mode_table()
{
    // Incoming: accepted only when the torrent's mode and the peer's identifier agree.
    static std::vector<ModeCase> const rows = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
        {false, false, true},
    };
    return rows;
}

// Unlike the incoming table, a custom torrent also accepts a standard reply; only a standard
// torrent answered with the custom identifier is refused.
std::vector<ModeCase> const& outgoing_mode_table()
{
    static std::vector<ModeCase> const rows = {
        {true, true, true},
        {true, false, true}, // preset to custom: either reply is fine
        {false, false, true},
        {false, true, false},
    };
    return rows;
}

WirePeer engine_calls(Engine& e, WireListener& l)
{
    e.handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(l.port())));
    return l.accept(scaled_ms(3000));
}

WirePeer connect_raw(Engine& e, std::string const& identifier, std::string const& reserved, std::string* reply,
                     char const* source, std::string const& peer_id)
{
    WirePeer p;
    // On a failed connect the unconnected peer is returned as is; callers check is_open.
    if (!p.connect(e.port, source)) return p;
    p.send(raw_handshake(identifier, reserved, e.torrent.info_hash(), peer_id));
    // The reply is shorter than 68 bytes if the engine closes or stays silent for 3 s (scaled).
    std::string const r = p.read(68, scaled_ms(3000));
    if (reply) *reply = r;
    return p;
}

std::string message(int id, std::string const& body)
{
    // The length prefix counts the id byte: a 12-byte request body gives 00 00 00 0D, then id 6.
    return tools::be32(std::uint32_t(body.size() + 1)) + char(id) + body;
}

std::string framed_message(int id, std::string const& body)
{
    // Framed layout: the marker, a length counting the id and an extra zero byte, then the body; a
    // 12-byte request body gives length 14, as in the first request
    // EngineRequestsFramedFromAFramingPeer checks.
    return framing_marker() + tools::be32(std::uint32_t(body.size() + 2)) + char(id) + '\0' + body;
}

std::string const& framing_marker()
{
    static std::string const s("\xFF\xFF\xFF\x9D", 4);
    return s;
}

bool serve_blocks(Engine& e, WirePeer& p, bool framed, piece_encoder const& encode, std::chrono::milliseconds timeout)
{
    p.send(message(14) + message(1)); // have all, unchoke
    int const piece_size = e.torrent.info->piece_length();
    auto const deadline = Deadline(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (e.handle.status().is_seeding) return true;
        // Each read waits at most 100 ms (scaled), so the seeding check runs often even when the
        // engine is quiet.
        Message const m = read_message(p, 100);
        // The engine drops its seeds once it has everything, maybe before its state says so.
        if (m.id == -2 && p.peer_closed()) return wait_until_seeding(*e.session, e.handle, std::chrono::seconds(5));
        if (m.id != 6) continue;
        // a request: framed ones carry the marker and the extra byte
        if ((m.markers == 1) != framed || m.body.size() != (framed ? 13u : 12u)) return false;
        char const* f = m.body.data() + (framed ? 1 : 0);
        int const piece = int(tools::read_be32(f));
        int const start = int(tools::read_be32(f + 4));
        int const length = int(tools::read_be32(f + 8));
        // Offset = piece * piece_size + start: piece 1, start 16384 with 32 KiB pieces reads from
        // byte 49152.
        std::string const block = e.torrent.data.substr(
            std::size_t(piece) * std::size_t(piece_size) + std::size_t(start), std::size_t(length));
        p.send(encode(piece, start, block));
    }
    return e.handle.status().is_seeding;
}

std::string zlib_compress(std::string const& in)
{
    // compressBound gives the worst-case size; compress shrinks n to the bytes written and the
    // string is cut to that.
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    ::compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<Bytef const*>(in.data()), uLong(in.size()));
    out.resize(n);
    return out;
}

int free_port()
{
    // The listener closes on return, so the port is free only at that moment and another bind may
    // take it.
    WireListener l;
    return l.port();
}

std::string raw_handshake(std::string const& identifier, std::string const& reserved, std::string const& info_hash,
                          std::string const& peer_id)
{
    // 1 + 19 + 8 + 20 + 20 = 68 bytes when each field has its usual size; the lengths are not
    // checked here.
    return "\x13" + identifier + reserved + info_hash + peer_id;
}

std::string const& standard_identifier()
{
    static std::string const s = "BitTorrent protocol";
    return s;
}

std::string custom_identifier()
{
    std::string s = test_identifier;
    // Pads the 17-character identifier with two zero bytes to 19.
    s.resize(19, '\0');
    return s;
}

std::string const& reserved_framing()
{
    static std::string const s("\x00\x00\x00\x00\x08\x18\x00\x05", 8);
    return s;
}

std::string const& reserved_compression()
{
    static std::string const s("\x00\x00\x00\x00\x0C\x18\x00\x05", 8);
    return s;
}

std::string const& reserved_stock()
{
    static std::string const s("\x00\x00\x00\x00\x00\x10\x00\x05", 8);
    return s;
}

int scaled_ms(int ms)
{
    // Scaled works on durations; this turns its result back into plain milliseconds for the
    // WirePeer calls.
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(std::chrono::milliseconds(ms))).count());
}

namespace {

// One message, each read waiting at most `timeout_ms` (already scaled).
Message read_message_within(WirePeer& p, int timeout_ms)
{
    Message m;
    for (;;) {
        // Each read gets the full timeout, so a message behind several markers can take longer
        // than timeout_ms in all.
        std::string const len = p.read(4, timeout_ms);
        if (len.size() < 4) {
            m.id = -2;
            return m;
        }
        auto const n = std::int32_t(read_be32(len.data()));
        // A length of -99 counts as one framing marker; the next length is read.
        if (n == -99) {
            ++m.markers;
            continue;
        }
        // Keep-alive: id -1, with any markers counted before it kept.
        if (n == 0) {
            m.id = -1;
            return m;
        }
        std::string const body = p.read(std::size_t(n), timeout_ms);
        if (body.size() < std::size_t(n)) {
            m.id = -2;
            return m;
        }
        // The id is read unsigned, so ids above 127 stay positive and never collide with -1 or -2.
        m.id = static_cast<unsigned char>(body[0]);
        m.body = body.substr(1);
        return m;
    }
}

} // anonymous namespace

Message read_message(WirePeer& p, int timeout_ms)
{
    return read_message_within(p, scaled_ms(timeout_ms));
}

Message read_until(WirePeer& p, int id, int timeout_ms)
{
    // The deadline is in plain milliseconds, and each read gets whatever time is left, at least 1
    // ms.
    auto const deadline = Deadline(std::chrono::milliseconds(timeout_ms));
    while (std::chrono::steady_clock::now() < deadline) {
        int const left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        Message m = read_message_within(p, std::max(left, 1));
        // Other messages are dropped; a closed or silent connection ends the search at once.
        if (m.id == id || m.id == -2) return m;
    }
    // Time-out: no markers, id -2.
    return Message{0, -2, {}};
}

Child::Child(std::vector<std::string> const& args)
{
    int fds[2];
    // On a failed pipe the object stays empty: no child, and m_out stays -1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end; dup2 clears close-on-exec on fd 1
    // only, so the child inherits no other pipe end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is the program path itself, since posix_spawn does no PATH search; on failure m_pid
    // stays -1 and wait returns -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent keeps only the read end; with its write end closed, the pipe reports end of file
    // once the child exits.
    m_out = fds[0];
}

Child::~Child()
{
    // Kills and reaps only a child not yet reaped by wait or wait_for_output.
    if (m_pid > 0 && m_status == -1) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
}

void Child::drain(int timeout_ms)
{
    pollfd p{m_out, POLLIN, 0};
    // One read of up to 4096 bytes per call, after waiting at most timeout_ms for data.
    if (m_out < 0 || ::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t const n = ::read(m_out, buf, sizeof(buf));
    if (n > 0) m_output.append(buf, std::size_t(n));
}

int Child::wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0) return -1;
    auto const deadline = Deadline(timeout);
    // m_status is -1 while running, -2 after a time-out kill, otherwise the exit code or 128 plus
    // the signal number (137 for SIGKILL).
    while (m_status == -1) {
        drain(50);
        int st = 0;
        if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_status = -2;
            return -1;
        }
    }
    // After the exit, up to 20 more 10 ms reads collect output still in the pipe.
    for (int i = 0; i < 20; ++i) drain(10);
    return m_status;
}

bool Child::wait_for_output(std::string const& text, std::chrono::milliseconds timeout)
{
    auto const deadline = Deadline(timeout);
    while (m_output.find(text) == std::string::npos) {
        // Fails once the child was already reaped or the deadline passed without the text.
        if (m_status != -1 || std::chrono::steady_clock::now() > deadline) return false;
        drain(50);
        int st = 0;
        // An exit during the wait is recorded as in wait, and the text is looked for once more
        // after the last output.
        if (m_pid > 0 && ::waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            for (int i = 0; i < 20; ++i) drain(10);
            return m_output.find(text) != std::string::npos;
        }
    }
    return true;
}

void Child::terminate()
{
    if (m_pid > 0 && m_status == -1) ::kill(m_pid, SIGTERM);
    // wait kills with SIGKILL if the child outlives 15 s after SIGTERM; a child already reaped
    // just returns its status.
    wait(std::chrono::seconds(15));
}

std::map<std::string, long long> Child::stats() const
{
    std::map<std::string, long long> out;
    // Only the first "stats " line counts: its tokens up to the newline are split at '=' and the
    // value goes through atoll, so "sent=12" gives 12 and a token without '=' is skipped.
    auto const at = m_output.find("stats ");
    if (at == std::string::npos) return out;
    std::istringstream in(m_output.substr(at + 6, m_output.find('\n', at) - at - 6));
    std::string kv;
    while (in >> kv) {
        auto const eq = kv.find('=');
        if (eq != std::string::npos) out[kv.substr(0, eq)] = std::atoll(kv.c_str() + eq + 1);
    }
    return out;
}

} // namespace test
} // namespace knbt
