#include "platform/SettingsStore.h"

#include "support/LogCapture.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <ftw.h>
#include <pwd.h>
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

bool FileExistsAt(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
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
        nftw(
            folder_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    // Stores UploadLimit 7, then lets a writer of 99 die just before its rename. `before` gets
    // the file as it was before the dead writer.
    void StoreThenKillAWriter(std::string* before = nullptr)
    {
        {
            SettingsStore store(path_);
            ASSERT_EQ(RegKey::Create(store, kSetting).SetDword("UploadLimit", 7), RegResult::Ok);
        }
        if (before != nullptr) *before = ReadAll(path_);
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
    EXPECT_EQ(RegKey::Open(again, kSetting).QueryValue("UploadLimit", nullptr, &value, &size), RegResult::NotFound);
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
    std::string before;
    ASSERT_NO_FATAL_FAILURE(StoreThenKillAWriter(&before));
    EXPECT_EQ(ReadAll(path_), before);
    SettingsStore store(path_);
    std::uint32_t value = 0, size = 4;
    ASSERT_EQ(RegKey::Open(store, kSetting).QueryValue("UploadLimit", nullptr, &value, &size), RegResult::Ok);
    EXPECT_EQ(value, 7u);
    // The next writer is not hindered by what the dead one left.
    EXPECT_EQ(RegKey::Open(store, kSetting).SetDword("UploadLimit", 8), RegResult::Ok);
}

// The temporary file of a writer killed before its rename is removed by the next store that
// starts; files of other names, other users, links and folders stay.
TEST_F(SettingsStoreTest, OrphanedTemporaryFilesAreRemoved)
{
    ASSERT_NO_FATAL_FAILURE(StoreThenKillAWriter());

    const std::string folder = folder_ + "/config/knbt";
    const auto list = [&folder] {
        std::vector<std::string> names;
        DIR* dir = opendir(folder.c_str());
        while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (dir != nullptr) closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> orphans;
    for (const std::string& name : list())
        if (name.size() == std::string("settings.XXXXXX").size() && name.rfind("settings.", 0) == 0)
            orphans.push_back(name);
    ASSERT_EQ(orphans.size(), 1u);

    for (const char* name : {"settings.abc-ef", "settingsXabcdef", "settings.abcdefg", "other.abcdef"})
        std::ofstream(folder + "/" + name) << "stays";
    mkdir((folder + "/settings.dir123").c_str(), 0700);
    std::ofstream(folder_ + "/outside") << "stays";
    ASSERT_EQ(symlink((folder_ + "/outside").c_str(), (folder + "/settings.lnk123").c_str()), 0);
    std::ofstream(folder + "/settings.usr123") << "stays";
    const bool foreign = geteuid() == 0 && chown((folder + "/settings.usr123").c_str(), 65534, 65534) == 0;

    SettingsStore store(path_);
    std::uint32_t value = 0, size = 4;
    ASSERT_EQ(RegKey::Open(store, kSetting).QueryValue("UploadLimit", nullptr, &value, &size), RegResult::Ok);
    EXPECT_EQ(value, 7u);
    std::vector<std::string> expected = {"other.abcdef",     "settings",      "settings.abc-ef",
                                         "settings.abcdefg", "settings.bak",  "settings.dir123",
                                         "settings.lnk123",  "settings.lock", "settingsXabcdef"};
    if (foreign) expected.push_back("settings.usr123");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(ReadAll(folder_ + "/outside"), "stays");
}

// Collects what the store logs.
using knbt::test::LogCapture;

// Keys "A" (values x = 1, y = 2) and "B" (z = 3) as the store writes them, one line each.
std::vector<std::string> SoundLines(char x = 1, char y = 2, char z = 3)
{
    const auto hex = [](char v) { return std::string("0") + static_cast<char>('0' + v); };
    return {"knbt-settings 1",      "key 41", "value 4 78 " + hex(x),
            "value 4 79 " + hex(y), "key 42", "value 4 7a " + hex(z)};
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The values readable through the store, as "key/name=byte" in a fixed order.
std::string Readable(SettingsStore& store)
{
    std::string out;
    for (const char* key : {"A", "B", "C"})
        for (const char* name : {"x", "y", "z", "w"}) {
            unsigned char value = 0;
            std::uint32_t size = 1;
            if (store.QueryValue(key, name, nullptr, &value, &size) == RegResult::Ok)
                out += std::string(key) + "/" + name + "=" + std::to_string(value) + " ";
        }
    return out;
}

// One damaged line hides only itself (and the values of a key whose line is damaged); what the
// damage took comes back from the last good copy; a change writes back every readable value and
// keeps the damaged file aside; the log names the line.
TEST_F(SettingsStoreTest, DamagedLineHidesOnlyItself)
{
    struct Case {
        const char* name;
        std::size_t line; // 1-based; 0: the file is empty
        std::string text; // what the line becomes
        std::string readable;
    };
    const Case cases[] = {
        {"bad hex in a value", 4, "value 4 7g 02", "A/x=1 B/z=3 "},
        {"bad hex in a key", 2, "key 4", "B/z=3 "},
        {"cut in the middle", 6, "value 4 7a", "A/x=1 A/y=2 "},
        {"binary junk", 3, "\x01\xff\xfe junk", "A/y=2 B/z=3 "},
        {"negative type", 3, "value -4 78 01", "A/y=2 B/z=3 "},
        {"header", 1, "knbt-settingz 1", "A/x=1 A/y=2 B/z=3 "},
        {"empty file", 0, "", ""},
    };
    mkdir((folder_ + "/config").c_str(), 0700);
    mkdir((folder_ + "/config/knbt").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((path_ + ".bak").c_str());
        unlink((path_ + ".damaged").c_str());
        std::vector<std::string> lines = SoundLines();
        if (c.line > 0) lines[c.line - 1] = c.text;
        const std::string damaged = c.line > 0 ? Join(lines) : "";
        std::ofstream(path_, std::ios::trunc | std::ios::binary) << damaged;

        LogCapture log;
        {
            SettingsStore store(path_);
            EXPECT_EQ(Readable(store), c.readable);
        }
        const std::string logged = log.Text();
        EXPECT_NE(logged.find(path_), std::string::npos) << logged;
        if (c.line > 0) {
            EXPECT_NE(logged.find("line " + std::to_string(c.line) + " "), std::string::npos) << logged;
            // The line is named, never shown: what the file holds stays out of the log.
            EXPECT_EQ(logged.find(c.text.substr(0, 8)), std::string::npos) << logged;
        }

        // With a last good copy that holds older values, the lost ones come back from it.
        std::ofstream(path_ + ".bak", std::ios::trunc) << Join(SoundLines(7, 8, 9));
        SettingsStore store(path_);
        std::string expected;
        for (const char* v : {"A/x=", "A/y=", "B/z="}) {
            const std::size_t at = c.readable.find(v);
            expected += at != std::string::npos ? c.readable.substr(at, 6)
                                                : std::string(v) + std::to_string(v[2] - 'x' + 7) + " ";
        }
        EXPECT_EQ(Readable(store), expected);

        // A change writes everything back; the damaged file stays aside, the good copy as it was.
        const RegKey added = RegKey::Create(store, "C");
        ASSERT_TRUE(added.IsOpen());
        EXPECT_EQ(Readable(store), expected);
        EXPECT_EQ(ReadAll(path_ + ".damaged"), damaged);
        EXPECT_EQ(ReadAll(path_ + ".bak"), Join(SoundLines(7, 8, 9)));
        // The next change finds a sound file, which becomes the last good copy.
        const std::string sound = ReadAll(path_);
        const unsigned char four = 4;
        ASSERT_EQ(added.SetBinary("w", &four, 1), RegResult::Ok);
        EXPECT_EQ(Readable(store), expected + "C/w=4 ");
        EXPECT_EQ(ReadAll(path_ + ".bak"), sound);
    }
}

// The damage of one file is told once, however often it is read.
TEST_F(SettingsStoreTest, DamageIsLoggedOnce)
{
    mkdir((folder_ + "/config").c_str(), 0700);
    mkdir((folder_ + "/config/knbt").c_str(), 0700);
    std::vector<std::string> lines = SoundLines();
    lines[3] = "junk";
    std::ofstream(path_, std::ios::trunc) << Join(lines);
    LogCapture log;
    SettingsStore store(path_);
    for (int i = 0; i < 5; ++i) Readable(store);
    const std::string logged = log.Text();
    EXPECT_NE(logged.find("line 4 "), std::string::npos) << logged;
    EXPECT_EQ(logged.find("line 4 "), logged.rfind("line 4 ")) << logged;
}

// A settings folder made beforehand by someone else's rules is closed to 0700, and so is the
// folder that the user's own link names (a dotfile manager's); a folder reached through a link
// that other users could swap, or a file that is a link, is refused, nothing is read or written
// through it, and nothing of what it points at reaches the log.
TEST_F(SettingsStoreTest, FolderAndFileThatOthersCouldReach)
{
    const std::string folder = folder_ + "/config/knbt";
    const std::string secret = "secret-line-of-another-file";
    const std::string outside = folder_ + "/outside";
    const std::string shared = folder_ + "/shared";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool usable;
        std::string used; // the folder that holds the file
    };
    const Case cases[] = {
        {"open folder",
         [&] {
             mkdir((folder_ + "/config").c_str(), 0700);
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0777);
         },
         true, folder},
        {"folder is a link of the user",
         [&] {
             mkdir((folder_ + "/config").c_str(), 0700);
             mkdir(outside.c_str(), 0755);
             ASSERT_EQ(symlink(outside.c_str(), folder.c_str()), 0);
         },
         true, outside},
        {"folder is a link into a folder that others can write",
         [&] {
             mkdir((folder_ + "/config").c_str(), 0700);
             mkdir(shared.c_str(), 0700);
             chmod(shared.c_str(), 0777);
             mkdir(outside.c_str(), 0700);
             ASSERT_EQ(symlink(outside.c_str(), (shared + "/knbt").c_str()), 0);
             ASSERT_EQ(symlink((shared + "/knbt").c_str(), folder.c_str()), 0);
         },
         false, outside},
        {"file is a link",
         [&] {
             mkdir((folder_ + "/config").c_str(), 0700);
             mkdir(folder.c_str(), 0700);
             std::ofstream(outside + ".txt") << secret << "\n";
             ASSERT_EQ(symlink((outside + ".txt").c_str(), path_.c_str()), 0);
         },
         false, folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        mkdir(folder_.c_str(), 0700);
        ASSERT_NO_FATAL_FAILURE(c.make());
        LogCapture log;
        SettingsStore store(path_);
        const RegKey key = RegKey::Create(store, kSetting);
        EXPECT_EQ(key.IsOpen(), c.usable);
        EXPECT_EQ(key.SetDword("UploadLimit", 5), c.usable ? RegResult::Ok : RegResult::NotFound);
        struct stat st {};
        ASSERT_EQ(stat(c.used.c_str(), &st), 0);
        if (c.usable) {
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(FileExistsAt(c.used + "/settings"));
        } else {
            // Nothing went through the link, and the refusal is logged, naming the place.
            EXPECT_FALSE(FileExistsAt(outside + "/settings"));
            EXPECT_FALSE(FileExistsAt(outside + "/settings.lock"));
            if (FileExistsAt(outside + ".txt")) {
                EXPECT_EQ(ReadAll(outside + ".txt"), secret + "\n");
            }
            EXPECT_NE(log.Text().find(folder), std::string::npos) << log.Text();
        }
        EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
    }
}

// A settings file that $KNBT_SETTINGS_FILE names in a folder that is not the program's own, such
// as $HOME, leaves that folder's mode as it is; one that others can write is refused, unchanged.
TEST_F(SettingsStoreTest, NamedFileInAFolderOfTheUsersChoice)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool usable;
    };
    const Case cases[] = {{"home folder", 0755, true}, {"folder that others can write", 0777, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const std::string home = folder_ + "/home";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chmod(home.c_str(), c.mode), 0);
        setenv("KNBT_SETTINGS_FILE", (home + "/settings").c_str(), 1);
        ASSERT_EQ(SettingsStore::DefaultPath(), home + "/settings");
        SettingsStore store(SettingsStore::DefaultPath(), SettingsStore::DefaultFolderKind());
        unsetenv("KNBT_SETTINGS_FILE");
        EXPECT_EQ(RegKey::Create(store, kSetting).SetDword("UploadLimit", 5),
                  c.usable ? RegResult::Ok : RegResult::NotFound);
        struct stat st {};
        ASSERT_EQ(stat(home.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(FileExistsAt(home + "/settings"), c.usable);
    }
}

// The user's store, as the program opens it: a file named straight in $HOME leaves $HOME as it
// is. (The store is chosen once per process; no other test opens it.)
TEST_F(SettingsStoreTest, UserStoreNamedInTheHomeFolder)
{
    const std::string home = folder_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    setenv("KNBT_SETTINGS_FILE", (home + "/settings").c_str(), 1);
    SettingsStore& store = SettingsStore::User();
    unsetenv("KNBT_SETTINGS_FILE");
    ASSERT_EQ(store.Path(), home + "/settings");
    EXPECT_EQ(RegKey::Create(store, kSetting).SetDword("UploadLimit", 5), RegResult::Ok);
    struct stat st {};
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((home + "/settings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsStorePath, FollowsTheEnvironment)
{
    const char* saved = std::getenv("HOME");
    const std::string home = saved != nullptr ? saved : "";
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    const std::string databaseHome = user->pw_dir;
    struct Row {
        const char* file;   // $KNBT_SETTINGS_FILE
        const char* config; // $XDG_CONFIG_HOME
        const char* home;   // $HOME
        std::string expected;
        FolderKind kind;
    };
    // Relative paths are ignored, as the XDG base directory rules say: nothing is made under the
    // current folder.
    const Row rows[] = {
        {"", "/x/config", "/home/someone", "/x/config/knbt/settings", FolderKind::Own},
        {"", "", "/home/someone", "/home/someone/.config/knbt/settings", FolderKind::Own},
        {"", "rel/config", "/home/someone", "/home/someone/.config/knbt/settings", FolderKind::Own},
        {"", "", "rel/home", databaseHome + "/.config/knbt/settings", FolderKind::Own},
        {"/tmp/elsewhere", "/x/config", "/home/someone", "/tmp/elsewhere", FolderKind::Given},
        {"rel/settings", "/x/config", "/home/someone", "/x/config/knbt/settings", FolderKind::Own},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + r.config + " " + r.home);
        setenv("KNBT_SETTINGS_FILE", r.file, 1);
        setenv("XDG_CONFIG_HOME", r.config, 1);
        setenv("HOME", r.home, 1);
        EXPECT_EQ(SettingsStore::DefaultPath(), r.expected);
        EXPECT_EQ(SettingsStore::DefaultFolderKind(), r.kind);
    }
    unsetenv("KNBT_SETTINGS_FILE");
    unsetenv("XDG_CONFIG_HOME");
    if (saved != nullptr) setenv("HOME", home.c_str(), 1);
}

} // namespace
} // namespace morv::platform
