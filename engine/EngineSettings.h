// Engine settings that name places and hosts: the DHT bootstrap list and the folders of the
// exception log, the crash reports and the peer log.
//
// Read once, on first use, from the settings file and the environment (docs/engine.md):
// the file is $KNBT_ENGINE_CONFIG, else $XDG_CONFIG_HOME/knbt/engine.conf (~/.config/...);
// an environment variable KNBT_<KEY> (key in upper case) overrides the file's line. Constant
// afterwards, so any thread may read it without a lock.
#ifndef KNBT_ENGINE_ENGINESETTINGS_H
#define KNBT_ENGINE_ENGINESETTINGS_H

#include <string>
#include <utility>
#include <vector>

namespace knbt {

struct EngineSettings {
    // "host:port" entries; routers go into the session's bootstrap setting, nodes are added
    // one by one after the DHT starts.
    std::vector<std::pair<std::string, int>> dhtRouters;
    std::vector<std::pair<std::string, int>> dhtNodes;
    std::string exceptionLog; // file the exception log lines are appended to
    std::string crashDir;     // folder of the crash reports
    std::string peerLogDir;   // folder that holds knbtpeerlog.txt
};

// The process-wide settings, loaded on the first call.
const EngineSettings& GetEngineSettings();

// Parses a comma-separated "host:port" list (IPv6 addresses in brackets); malformed entries
// are skipped.
std::vector<std::pair<std::string, int>> ParseHostList(const std::string& text);

// Loads settings from `configFile` (may not exist) and the environment, over the defaults.
EngineSettings LoadEngineSettings(const std::string& configFile);

} // namespace knbt

#endif
