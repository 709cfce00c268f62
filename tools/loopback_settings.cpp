#include "tools/loopback_settings.hpp"

namespace knbt {
namespace tools {

lt::settings_pack isolated_settings(std::string const& listen)
{
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, listen);
    sp.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    sp.set_bool(lt::settings_pack::enable_dht, false);
    sp.set_bool(lt::settings_pack::enable_lsd, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    return sp;
}

lt::settings_pack loopback_settings(int listen_port, encryption e, lt::alert_category_t alerts)
{
    lt::settings_pack sp = isolated_settings("127.0.0.1:" + std::to_string(listen_port));
    // TCP only: the engine's wire changes are on the TCP path, and uTP is slow on loopback.
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    // Every test peer comes from a loopback address, often the same one, so each must be accepted
    // as its own connection.
    sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    sp.set_int(lt::settings_pack::alert_mask, alerts);
    if (e == encryption::forced) {
        sp.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_forced);
        sp.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_forced);
        sp.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_rc4);
    } else if (e == encryption::plain_outgoing) {
        // Only outgoing encryption is disabled here, and incoming keeps the library's policy;
        // library_default changes no encryption setting at all.
        sp.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    }
    return sp;
}

} // namespace tools
} // namespace knbt
