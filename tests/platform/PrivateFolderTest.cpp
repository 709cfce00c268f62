/*
 * Tests PreparePrivateFolder and HomeFolder against folder trees built in a fresh temporary
 * directory for each case. Each Case builds its fixture, returns the path to prepare, and states
 * the FolderKind, whether the call must succeed, which folder under the directory the path ends
 * in, and that folder's mode afterwards. Check runs one case and requires an empty error on
 * success, and otherwise an error that begins with the path. Cases that need a second owner run
 * only where lchown to that user works, and are skipped elsewhere. HomeFolder is checked against
 * $HOME and the password database.
 */
#include "platform/PrivateFolder.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::platform {
namespace {

using knbt::test::TempDir;

// A user that is not the one running the tests.
constexpr uid_t kOtherUser = 65534;

// Follows links and keeps the permission, setuid, setgid and sticky bits; a path that cannot be
// stat'ed gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void MakeFolder(const std::string& path, mode_t mode)
{
    // Made at 0700 and then set with chmod, so the umask cannot strip bits such as 0777 or the
    // sticky bit in 01777.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Gives a folder or a link to another user; false where that cannot be done (not real root).
bool GiveAway(const std::string& path)
{
    // lchown changes a link itself rather than its target; reading the owner back with lstat
    // confirms the change took effect.
    struct stat st {};
    return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0 && ::lstat(path.c_str(), &st) == 0 &&
           st.st_uid == kOtherUser;
}

struct Case {
    const char* what;
    // Builds the fixture under `dir`; returns the path to check.
    std::function<std::string(const std::string& dir)> make;
    FolderKind kind;
    bool ok;
    const char* target; // the folder that the path names, under dir
    mode_t mode;        // its mode afterwards
};

void Check(const Case& c)
{
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.make(dir.path());
    std::string error;
    // The error is printed when the result differs from the expected one.
    EXPECT_EQ(PreparePrivateFolder(path, &error, c.kind), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
        // rfind with position 0 matches only at the start, so the error must begin with the path.
        EXPECT_EQ(error.rfind(path, 0), 0u) << error; // the reason names the folder
    }
    // Checked on failure too, so a refused folder must be left with its mode unchanged.
    EXPECT_EQ(ModeOf(dir / c.target), c.mode) << c.target;
}

// The folders that the program makes and uses: the user's own links are followed, and nothing
// that another user could change on the way is accepted.
TEST(PrivateFolder, FoldersAndLinksOnTheWay)
{
    const auto link = [](const std::string& target, const std::string& at) {
        EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    };
    // Own creates missing parents and closes the final folder to 0700; the user's links are
    // followed, relative or chained; a link in, or into, a folder that others can write is refused
    // unless that folder is sticky; OwnInSharedFolder refuses a link at the end; Given keeps the
    // mode but refuses a folder that others can write, sticky or not.
    const Case cases[] = {
        {"missing, with its parents",
         [](const std::string& d) { return d + "/a/b/c"; }, FolderKind::Own, true, "a/b/c", 0700},
        {"open folder of the user is closed",
         [](const std::string& d) {
             MakeFolder(d + "/open", 0777);
             return d + "/open";
         },
         FolderKind::Own, true, "open", 0700},
        {"link of the user to a folder of the user (moved to another disk)",
         [&](const std::string& d) {
             MakeFolder(d + "/disk", 0755);
             MakeFolder(d + "/disk/Veko", 0755);
             MakeFolder(d + "/cache", 0700);
             link(d + "/disk/Veko", d + "/cache/Veko");
             return d + "/cache/Veko";
         },
         FolderKind::Own, true, "disk/Veko", 0700},
        {"relative link with .. and a link to a link (a dotfile manager's)",
         [&](const std::string& d) {
             MakeFolder(d + "/dotfiles", 0755);
             MakeFolder(d + "/dotfiles/knbt", 0755);
             MakeFolder(d + "/config", 0700);
             link("../dotfiles/knbt", d + "/config/step");
             link("step", d + "/config/knbt");
             return d + "/config/knbt";
         },
         FolderKind::Own, true, "dotfiles/knbt", 0700},
        {"missing folder behind a link of the user",
         [&](const std::string& d) {
             // The link's target does not exist yet, so the call has to create elsewhere and then
             // sub beneath it, through the link.
             link(d + "/elsewhere", d + "/link");
             return d + "/link/sub";
         },
         FolderKind::Own, true, "elsewhere/sub", 0700},
        {"link of the user in a sticky folder that others can write (like /tmp)",
         [&](const std::string& d) {
             MakeFolder(d + "/sticky", 01777);
             MakeFolder(d + "/real", 0700);
             link(d + "/real", d + "/sticky/link");
             return d + "/sticky/link";
         },
         FolderKind::Own, true, "real", 0700},
        {"link of the user in a folder that others can write",
         [&](const std::string& d) {
             MakeFolder(d + "/shared", 0777);
             MakeFolder(d + "/real", 0755);
             link(d + "/real", d + "/shared/link");
             return d + "/shared/link";
         },
         FolderKind::Own, false, "real", 0755},
        {"link of the user into a folder that others can write",
         [&](const std::string& d) {
             MakeFolder(d + "/shared", 0777);
             MakeFolder(d + "/shared/Veko", 0755);
             link(d + "/shared/Veko", d + "/Veko");
             return d + "/Veko";
         },
         FolderKind::Own, false, "shared/Veko", 0755},
        {"link of the user to a name in a sticky folder",
         [&](const std::string& d) {
             MakeFolder(d + "/sticky", 01777);
             // The link dangles; the folder is created under its name in the sticky folder, closed
             // to 0700, and accepted.
             link(d + "/sticky/Veko", d + "/Veko");
             return d + "/Veko";
         },
         FolderKind::Own, true, "sticky/Veko", 0700},
        {"folder in a folder that others can write",
         [](const std::string& d) {
             MakeFolder(d + "/shared", 0777);
             MakeFolder(d + "/shared/Veko", 0755);
             return d + "/shared/Veko";
         },
         FolderKind::Own, false, "shared/Veko", 0755},
        {"link loop",
         [&](const std::string& d) {
             link(d + "/b", d + "/a");
             link(d + "/a", d + "/b");
             return d + "/a";
         },
         FolderKind::Own, false, "", 0700},
        {"file in its place",
         [](const std::string& d) {
             knbt::test::WriteFile(d + "/file", "x");
             ::chmod((d + "/file").c_str(), 0640);
             return d + "/file";
         },
         FolderKind::Own, false, "file", 0640},
        {"shared folder's name: a link of the user",
         [&](const std::string& d) {
             MakeFolder(d + "/real", 0755);
             link(d + "/real", d + "/runtime");
             return d + "/runtime";
         },
         FolderKind::OwnInSharedFolder, false, "real", 0755},
        {"shared folder's name: an open folder of the user is closed",
         [](const std::string& d) {
             MakeFolder(d + "/runtime", 0777);
             return d + "/runtime";
         },
         FolderKind::OwnInSharedFolder, true, "runtime", 0700},
        {"given folder (a home folder) is left as it is",
         [](const std::string& d) {
             MakeFolder(d + "/home", 0755);
             return d + "/home";
         },
         FolderKind::Given, true, "home", 0755},
        {"given folder through a link of the user",
         [&](const std::string& d) {
             MakeFolder(d + "/home", 0751);
             link(d + "/home", d + "/link");
             return d + "/link";
         },
         FolderKind::Given, true, "home", 0751},
        {"given folder that others can write",
         [](const std::string& d) {
             MakeFolder(d + "/home", 0777);
             return d + "/home";
         },
         FolderKind::Given, false, "home", 0777},
        {"given sticky folder that others can write",
         [](const std::string& d) {
             MakeFolder(d + "/tmp", 01777);
             return d + "/tmp";
         },
         FolderKind::Given, false, "tmp", 01777},
        {"relative path",
         [](const std::string& d) {
             MakeFolder(d + "/rel", 0755);
             // The relative path is refused even though rel exists under the temporary directory,
             // and rel keeps 0755.
             return std::string("rel");
         },
         FolderKind::Own, false, "rel", 0755},
    };
    for (const Case& c : cases) Check(c);
}

// What belongs to another user is refused, on the way as at the end. Only real root can give a
// folder to another user.
TEST(PrivateFolder, FoldersAndLinksOfAnotherUser)
{
    {
        TempDir probe;
        // If a fresh folder cannot be given to the other user, none of these fixtures can be
        // built, so the whole test is skipped.
        if (!GiveAway(probe.path())) GTEST_SKIP() << "only real root can give a folder to another user";
    }
    const Case cases[] = {
        {"folder of another user",
         [](const std::string& d) {
             MakeFolder(d + "/theirs", 0755);
             EXPECT_TRUE(GiveAway(d + "/theirs"));
             return d + "/theirs";
         },
         FolderKind::Own, false, "theirs", 0755},
        {"link of another user to a folder of the user",
         [](const std::string& d) {
             MakeFolder(d + "/real", 0755);
             EXPECT_EQ(::symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
             // Only the link is given away; its target still belongs to the user.
             EXPECT_TRUE(GiveAway(d + "/link"));
             return d + "/link";
         },
         FolderKind::Own, false, "real", 0755},
        {"folder of the user below a folder of another user",
         [](const std::string& d) {
             MakeFolder(d + "/theirs", 0755);
             MakeFolder(d + "/theirs/Veko", 0755);
             EXPECT_TRUE(GiveAway(d + "/theirs"));
             return d + "/theirs/Veko";
         },
         FolderKind::Own, false, "theirs/Veko", 0755},
        {"given folder of another user",
         [](const std::string& d) {
             MakeFolder(d + "/theirs", 0755);
             EXPECT_TRUE(GiveAway(d + "/theirs"));
             return d + "/theirs";
         },
         FolderKind::Given, false, "theirs", 0755},
    };
    for (const Case& c : cases) Check(c);
}

// A group that holds only the user does not make a folder writable by others.
TEST(PrivateFolder, GroupOfTheUserAlone)
{
    passwd* user = ::getpwuid(::geteuid());
    group* own = user != nullptr ? ::getgrgid(user->pw_gid) : nullptr;
    // Runs only when the primary group has the user's name and no listed members.
    if (own == nullptr || std::string(own->gr_name) != user->pw_name || own->gr_mem[0] != nullptr)
        GTEST_SKIP() << "the user's primary group is not a group of the user alone";
    TempDir dir;
    MakeFolder(dir / "shared", 0775);
    // An owner of -1 keeps the owner and changes only the group.
    ASSERT_EQ(::chown((dir / "shared").c_str(), static_cast<uid_t>(-1), user->pw_gid), 0);
    std::string error;
    // Called without a kind: the group-writable parent must not cause a refusal when its group
    // holds the user alone.
    EXPECT_TRUE(PreparePrivateFolder(dir / "shared/Veko", &error)) << error;
    EXPECT_TRUE(PreparePrivateFolder(dir / "shared", &error, FolderKind::Given)) << error;
    // Neither call may change the mode of the group-writable folder.
    EXPECT_EQ(ModeOf(dir / "shared"), 0775u);
}

TEST(PrivateFolder, HomeFolderIsAbsolute)
{
    const char* saved = std::getenv("HOME");
    const std::string home = saved != nullptr ? saved : "";
    passwd* user = ::getpwuid(::geteuid());
    // The database home counts only when it is absolute; otherwise the expected result is empty.
    const std::string fromDatabase = user != nullptr && user->pw_dir[0] == '/' ? user->pw_dir : "";
    struct Row {
        const char* home; // nullptr: unset
        std::string expected;
    };
    // A relative, empty or unset $HOME all fall back to the home from the database.
    const Row rows[] = {{"/some/home", "/some/home"}, {"relative/home", fromDatabase}, {"", fromDatabase},
                        {nullptr, fromDatabase}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.home != nullptr ? r.home : "(unset)");
        if (r.home != nullptr)
            ::setenv("HOME", r.home, 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(HomeFolder(), r.expected);
    }
    // Restores $HOME only if it was set; if it was unset, the last row has already left it unset.
    if (saved != nullptr) ::setenv("HOME", home.c_str(), 1);
}

} // namespace
} // namespace morv::platform
