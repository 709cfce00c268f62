/*
 * Checks the process-wide 20-byte protocol identifiers. The standard one never changes. The custom
 * one is set from a C string, zero-padded or cut at 19 characters, and a null argument is ignored.
 * A session's setter writes the same custom value. Because that value is shared across the
 * process, each test sets it before checking it.
 */
#include "btcore/protocol_identifier.hpp"
#include "tools/loopback_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libtorrent/session.hpp"
#include "libtorrent/settings_pack.hpp"

namespace lt = libtorrent;

namespace {

std::string Bytes(const lt::aux::protocol_identifier& id)
{
    return std::string(id.data(), id.size());
}

} // namespace

TEST(protocol_identifier, setter_rules)
{
    const std::string standard("BitTorrent protocol\0", 20);
    EXPECT_EQ(Bytes(lt::aux::standard_protocol_string()), standard);

    lt::aux::set_custom_protocol_string("KNBT private 17ch");
    EXPECT_EQ(Bytes(lt::aux::custom_protocol_string()), std::string("KNBT private 17ch\0\0\0", 20))
        << "17 characters leave bytes 17 and 18 zero";

    lt::aux::set_custom_protocol_string(nullptr);
    EXPECT_EQ(Bytes(lt::aux::custom_protocol_string()), std::string("KNBT private 17ch\0\0\0", 20))
        << "null changes nothing";

    // This string has 26 characters. Only the first 19 are kept, so the last byte stays zero.
    lt::aux::set_custom_protocol_string("0123456789abcdefghijKLMNOP");
    EXPECT_EQ(Bytes(lt::aux::custom_protocol_string()), std::string("0123456789abcdefghi\0", 20))
        << "cut at 19; byte 19 stays zero";

    lt::aux::set_custom_protocol_string("");
    EXPECT_EQ(Bytes(lt::aux::custom_protocol_string()), std::string(20, '\0'));
    EXPECT_EQ(Bytes(lt::aux::standard_protocol_string()), standard) << "the standard one never changes";
}

TEST(protocol_identifier, session_setter_is_process_wide)
{
    lt::session s(knbt::tools::isolated_settings("127.0.0.1:0"));
    s.set_protocol_string("engine-identifier");
    EXPECT_EQ(Bytes(lt::aux::custom_protocol_string()), std::string("engine-identifier\0\0\0", 20));

    // A fresh add_torrent_params leaves the engine's extra options off and its paths empty.
    lt::add_torrent_params p;
    EXPECT_FALSE(p.use_custom_protocol);
    EXPECT_FALSE(p.allow_block_compression);
    EXPECT_TRUE(p.root_folder_name.empty());
    EXPECT_TRUE(p.resume_file_path.empty());
}
