/*
 * Holds the custom identifier in one mutex-guarded global, seeded with the standard text, and
 * copies it whole under the lock; the standard identifier is a separate constant.
 */
#include "btcore/protocol_identifier.hpp"

#include <cstring>
#include <mutex>

namespace libtorrent {
namespace aux {

namespace {

protocol_identifier make_standard()
{
	protocol_identifier id{};
	std::memcpy(id.data(), "BitTorrent protocol", 19);
	return id;
}

std::mutex g_custom_mutex;
protocol_identifier g_custom = make_standard();

} // anonymous namespace

void set_custom_protocol_string(char const* text)
{
	if (text == nullptr) return;
	protocol_identifier id{};
	// Text longer than 19 characters is cut; the bytes after it stay zero from id{}.
	std::size_t const n = ::strnlen(text, 19);
	std::memcpy(id.data(), text, n);
	std::lock_guard<std::mutex> l(g_custom_mutex);
	g_custom = id;
}

protocol_identifier custom_protocol_string()
{
	std::lock_guard<std::mutex> l(g_custom_mutex);
	return g_custom;
}

protocol_identifier const& standard_protocol_string()
{
	static protocol_identifier const id = make_standard();
	return id;
}

} // namespace aux
} // namespace libtorrent
