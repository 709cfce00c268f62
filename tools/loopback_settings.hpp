// Session settings for test peers on loopback: nothing that reaches outside (DHT, local
// discovery, UPnP, NAT-PMP), TCP only, several connections per address.
#ifndef KNBT_TOOLS_LOOPBACK_SETTINGS_HPP
#define KNBT_TOOLS_LOOPBACK_SETTINGS_HPP

#include "libtorrent/alert.hpp"
#include "libtorrent/settings_pack.hpp"

#include <string>

namespace knbt {
namespace tools {

enum class encryption {
    library_default,
    forced,        // RC4 both ways, no plain connections
    plain_outgoing // outgoing connections start plain (raw test peers speak plain)
};

// Listens on `listen` and reaches nothing outside: DHT (and its bootstrap hosts), local
// discovery, UPnP and NAT-PMP are off. The base of every test session's settings.
lt::settings_pack isolated_settings(std::string const& listen);

lt::settings_pack loopback_settings(int listen_port, encryption e, lt::alert_category_t alerts);

} // namespace tools
} // namespace knbt

#endif
