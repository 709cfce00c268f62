#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morv::platform {
namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kProduct = "Software\\Morvane\\VekoDownloader";
const std::string kSetting = kProduct + "\\Setting";

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/knbt-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/config/knbt/settings";
    }
    void TearDown() override
    {
        nftw(folder_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }

    std::string folder_;
    std::string path_;
};

TEST_F(SettingsStoreTest, OpenOnlyAndOpenOrCreate)
{
    SettingsStore store(path_);
    EXPECT_FALSE(RegKey::Open(store, kSetting).IsOpen());
    EXPECT_EQ(RegKey::Open(store, kSetting).SetDword("UploadLimit", 5), RegResult::NotFound);
    EXPECT_EQ(store.SetValue(kSetting, "UploadLimit", kRegDword, "\1\0\0\0", 4), RegResult::NotFound);

    bool created = false;
    const RegKey setting = RegKey::Create(store, kSetting, &created);
    EXPECT_TRUE(setting.IsOpen());
    EXPECT_TRUE(created);
    RegKey::Create(store, kSetting, &created);
    EXPECT_FALSE(created);
    // Parents exist as keys of their own; names ignore case and empty path elements.
    EXPECT_TRUE(RegKey::Open(store, kProduct).IsOpen());
    EXPECT_TRUE(RegKey::Open(store, "software\\MORVANE\\vekodownloader\\\\setting\\").IsOpen());
    EXPECT_FALSE(RegKey::Open(store, kProduct + "\\Other").IsOpen());

    // An empty key is kept.
    SettingsStore again(path_);
    EXPECT_TRUE(RegKey::Open(again, kSetting).IsOpen());
    std::uint32_t size = 4;
    std::uint32_t value = 0;
    EXPECT_EQ(RegKey::Open(again, kSetting).QueryValue("UploadLimit", nullptr, &value, &size),
              RegResult::NotFound);
}

TEST_F(SettingsStoreTest, TypesAndBytesAreKeptApart)
{
    SettingsStore store(path_);
    const RegKey product = RegKey::Create(store, kProduct);
    const RegKey setting = RegKey::Create(store, kSetting);
    const unsigned char one = 1;
    ASSERT_EQ(setting.SetDword("UploadLimit", 0x01020304), RegResult::Ok);
    ASSERT_EQ(setting.SetBinary("IsUploadLimit", &one, 1), RegResult::Ok);
    ASSERT_EQ(product.SetString("DownPath", u"/home/u/Games \u00E9"), RegResult::Ok);
    const unsigned char handle[4] = {0xDE, 0xAD, 0, 0};
    ASSERT_EQ(product.SetBinary("MainFrm", handle, 4), RegResult::Ok);

    SettingsStore reader(path_); // what another process would see
    const RegKey s = RegKey::Open(reader, kSetting);
    const RegKey p = RegKey::Open(reader, kProduct);
    std::uint32_t type = 0, size = 0;
    unsigned char buffer[64] = {};

    size = sizeof(buffer);
    ASSERT_EQ(s.QueryValue("uploadlimit", &type, buffer, &size), RegResult::Ok);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buffer, "\x04\x03\x02\x01", 4), 0);

    size = sizeof(buffer);
    ASSERT_EQ(s.QueryValue("IsUploadLimit", &type, buffer, &size), RegResult::Ok);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 1);

    size = sizeof(buffer);
    ASSERT_EQ(p.QueryValue("DownPath", &type, buffer, &size), RegResult::Ok);
    EXPECT_EQ(type, kRegSz);
    const std::u16string expected = u"/home/u/Games \u00E9";
    ASSERT_EQ(size, (expected.size() + 1) * 2); // the terminating zero is counted
    for (std::size_t i = 0; i <= expected.size(); ++i)
        EXPECT_EQ(buffer[2 * i] | buffer[2 * i + 1] << 8, i < expected.size() ? expected[i] : 0);

    // A value that does not fit leaves the buffer alone and tells the size.
    std::uint32_t small = 0xAAAAAAAA;
    size = 2;
    EXPECT_EQ(s.QueryValue("UploadLimit", &type, &small, &size), RegResult::MoreData);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(small, 0xAAAAAAAA);

    // Rewriting with another type replaces the type as well.
    ASSERT_EQ(setting.SetBinary("UploadLimit", &one, 1), RegResult::Ok);
    size = sizeof(buffer);
    ASSERT_EQ(s.QueryValue("UploadLimit", &type, buffer, &size), RegResult::Ok);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(size, 1u);
}

TEST_F(SettingsStoreTest, FileIsPrivate)
{
    SettingsStore store(path_);
    ASSERT_TRUE(RegKey::Create(store, kSetting).IsOpen());
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((folder_ + "/config/knbt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, KilledWriterLeavesTheOldFile)
{
    {
        SettingsStore store(path_);
        ASSERT_EQ(RegKey::Create(store, kSetting).SetDword("UploadLimit", 7), RegResult::Ok);
    }
    const std::string before = ReadAll(path_);

    const pid_t child = fork();
    if (child == 0) {
        SettingsStore store(path_);
        store.SetBeforeReplaceHook([] { raise(SIGKILL); });
        RegKey::Open(store, kSetting).SetDword("UploadLimit", 99);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(ReadAll(path_), before);
    SettingsStore store(path_);
    std::uint32_t value = 0, size = 4;
    ASSERT_EQ(RegKey::Open(store, kSetting).QueryValue("UploadLimit", nullptr, &value, &size), RegResult::Ok);
    EXPECT_EQ(value, 7u);
    // The next writer is not hindered by what the dead one left.
    EXPECT_EQ(RegKey::Open(store, kSetting).SetDword("UploadLimit", 8), RegResult::Ok);
}

TEST_F(SettingsStoreTest, DamagedFileReadsAsEmpty)
{
    SettingsStore store(path_);
    ASSERT_TRUE(RegKey::Create(store, kSetting).IsOpen());
    std::ofstream(path_, std::ios::trunc) << "knbt-settings 1\nkey zz\n";
    EXPECT_FALSE(RegKey::Open(store, kSetting).IsOpen());
    bool created = false;
    EXPECT_TRUE(RegKey::Create(store, kSetting, &created).IsOpen());
    EXPECT_TRUE(created);
}

TEST(SettingsStorePath, FollowsTheEnvironment)
{
    unsetenv("KNBT_SETTINGS_FILE");
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(SettingsStore::DefaultPath(), "/x/config/knbt/settings");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(SettingsStore::DefaultPath(), "/home/someone/.config/knbt/settings");
    setenv("KNBT_SETTINGS_FILE", "/tmp/elsewhere", 1);
    EXPECT_EQ(SettingsStore::DefaultPath(), "/tmp/elsewhere");
    unsetenv("KNBT_SETTINGS_FILE");
}

} // namespace
} // namespace morv::platform
