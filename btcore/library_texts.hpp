// Fixed texts of the engine inside the library.
#ifndef KNBT_BTCORE_LIBRARY_TEXTS_HPP
#define KNBT_BTCORE_LIBRARY_TEXTS_HPP

namespace libtorrent {
namespace aux {

// The engine's version, as its resume files record it.
constexpr char engine_version[] = "3.6.0.1";

// The session's default user agent (trackers and everything else that sends one).
constexpr char engine_user_agent[] = "knbt/3.6.0.1";

// The user agent of a web seed connection's first request; later requests send none.
constexpr char web_seed_user_agent[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; POTU(RR:27082316:0:5205253); "
    ".NET CLR 1.0.3705; .NET CLR 2.0.50727; .NET CLR 1.1.FDM)";

} // namespace aux
} // namespace libtorrent

#endif
