/*
 * Builds the engine's settings from three layers: a key=value settings file, environment variables
 * that override single keys, and built-in defaults for the DHT bootstrap hosts and the folders of
 * the logs and crash reports. LoadEngineSettings reads the file into a map once, then asks for
 * each key in turn: the environment first, the file's line second, the default last. The DHT host
 * lists then pass through ParseHostList. GetEngineSettings caches one load of the default settings
 * file for the whole process.
 */
#include "engine/EngineSettings.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace knbt {

namespace {

// Public bootstrap routers and nodes of the main-line DHT; a real user's engine needs them to
// find the DHT at all on a first start without a state file.
constexpr const char* kDefaultRouters =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,"
    "dht.libtorrent.org:25401";
constexpr const char* kDefaultNodes = "dht.aelitis.com:6881,router.bitcomet.com:6881";

// A variable that is unset and one set to the empty string both give `fallback`, so the
// environment cannot blank out a value.
std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

std::string Home()
{
    return EnvOr("HOME", "/tmp");
}

// Returns an empty string when `s` holds only spaces, tabs and line ends.
std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A file that cannot be opened gives an empty map. Lines that start with '#' after trimming are
// skipped, and so are lines without '='. The split is at the first '=', so a value may itself
// contain '='. A repeated key keeps its last value.
std::map<std::string, std::string> ReadConfigFile(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    return values;
}

// KNBT_ENGINE_CONFIG names the whole file and wins over the XDG folder.
std::string DefaultConfigFile()
{
    const std::string config = EnvOr("XDG_CONFIG_HOME", Home() + "/.config");
    return EnvOr("KNBT_ENGINE_CONFIG", config + "/knbt/engine.conf");
}

} // anonymous namespace

std::vector<std::pair<std::string, int>> ParseHostList(const std::string& text)
{
    std::vector<std::pair<std::string, int>> hosts;
    std::size_t start = 0;
    // `<=` lets the text after the last comma be parsed even when it is empty. An empty item, like
    // empty text, has no ':' and is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = Trim(text.substr(start, end - start));
        start = end + 1;
        // The last ':' splits host from port, so a bracketed IPv6 host keeps its own colons:
        // "[::1]:6881" gives host "::1" and port 6881. The entries ":80" and "host:", and an entry
        // with no colon, are skipped.
        const auto colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= item.size()) continue;
        std::string host = item.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        char* rest = nullptr;
        const long port = std::strtol(item.c_str() + colon + 1, &rest, 10);
        // Characters after the digits, or a port outside 1..65535, drop the entry.
        if (rest == nullptr || *rest != '\0' || port < 1 || port > 65535) continue;
        hosts.emplace_back(host, static_cast<int>(port));
    }
    return hosts;
}

EngineSettings LoadEngineSettings(const std::string& configFile)
{
    const std::map<std::string, std::string> file = ReadConfigFile(configFile);
    // Precedence for each key: the environment variable, then the file's line, then the default.
    auto value = [&file](const char* key, const char* env, const std::string& fallback) {
        const auto it = file.find(key);
        return EnvOr(env, it != file.end() ? it->second : fallback);
    };
    const std::string state = EnvOr("XDG_STATE_HOME", Home() + "/.local/state") + "/knbt";
    const std::string data = EnvOr("XDG_DATA_HOME", Home() + "/.local/share");

    EngineSettings s;
    s.dhtRouters = ParseHostList(value("dht_routers", "KNBT_DHT_ROUTERS", kDefaultRouters));
    s.dhtNodes = ParseHostList(value("dht_nodes", "KNBT_DHT_NODES", kDefaultNodes));
    s.exceptionLog = value("exception_log", "KNBT_EXCEPTION_LOG", state + "/knbtlog.knbt");
    s.crashDir = value("crash_dir", "KNBT_CRASH_DIR", state + "/crash");
    s.peerLogDir = value("peer_log_dir", "KNBT_PEER_LOG_DIR", data + "/mvbt");
    return s;
}

const EngineSettings& GetEngineSettings()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const EngineSettings settings = LoadEngineSettings(DefaultConfigFile());
    return settings;
}

} // namespace knbt
