/*
 * Checks that "host:port" lists are parsed and filtered, and that engine settings are read from a
 * key=value file, where environment variables win over file values and defaults are built from
 * XDG_STATE_HOME when the file is missing.
 */
#include "engine/EngineSettings.h"

#include "support/TestTorrents.h"

#include <cstdlib>
#include <gtest/gtest.h>

using HostList = std::vector<std::pair<std::string, int>>;

TEST(EngineSettings, ParsesHostLists)
{
    // Spaces around each entry are trimmed, and the brackets around an IPv6 address are dropped
    // from the host.
    EXPECT_EQ(knbt::ParseHostList("a.example:6881, 10.0.0.1:1 ,[::1]:25401"),
              (HostList{{"a.example", 6881}, {"10.0.0.1", 1}, {"::1", 25401}}));
    // Entries are dropped silently when they lack a host or a port, or when the port is 0, above
    // 65535 or not numeric; only "ok:2" survives.
    EXPECT_EQ(knbt::ParseHostList("nohost, :5, x:, x:0, x:70000, x:12a, ok:2"), (HostList{{"ok", 2}}));
    EXPECT_TRUE(knbt::ParseHostList("").empty());
}

TEST(EngineSettings, FileLinesAndEnvironmentOverrides)
{
    const knbt::test::TempDir tempDir;
    const std::string dir = tempDir.path();
    // Comment lines, unknown lines and spaces around the key and value must not disturb the two
    // valid settings.
    knbt::test::WriteFile(dir + "/engine.conf",
                          "# comment\n dht_routers = 127.0.0.1:7\ncrash_dir=/x/crash\nbogus line\n");
    ::setenv("KNBT_CRASH_DIR", "/y/crash", 1);
    ::unsetenv("KNBT_DHT_ROUTERS");
    const knbt::EngineSettings s = knbt::LoadEngineSettings(dir + "/engine.conf");
    EXPECT_EQ(s.dhtRouters, (HostList{{"127.0.0.1", 7}}));
    // KNBT_CRASH_DIR overrides the crash_dir line from the file.
    EXPECT_EQ(s.crashDir, "/y/crash");

    ::unsetenv("KNBT_CRASH_DIR");
    ::unsetenv("KNBT_DHT_NODES");
    ::unsetenv("KNBT_EXCEPTION_LOG");
    ::setenv("XDG_STATE_HOME", "/state", 1);
    // Without a settings file, both paths are built below XDG_STATE_HOME/knbt.
    const knbt::EngineSettings d = knbt::LoadEngineSettings(dir + "/missing.conf");
    EXPECT_EQ(d.dhtRouters.size(), 4u) << "public bootstrap routers by default";
    EXPECT_EQ(d.exceptionLog, "/state/knbt/knbtlog.knbt");
    EXPECT_EQ(d.crashDir, "/state/knbt/crash");
}
