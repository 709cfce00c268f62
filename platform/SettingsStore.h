// The per-user settings store that stands in for the registry under HKEY_CURRENT_USER.
//
// Keys are paths of names separated by '\' ("Software\Morvane\VekoDownloader\Setting"),
// matched without regard to ASCII case like registry keys; each holds typed values (REG_SZ,
// REG_DWORD, REG_BINARY are kept apart, the bytes stay as written). The store lives in one file
// (mode 0600, never read or written through a link; its folder checked as the work folder is,
// see PrivateFolder.h), by default $XDG_CONFIG_HOME/knbt/settings (~/.config when unset), in a
// folder of the program's own that is made private; $KNBT_SETTINGS_FILE names another file, in a
// folder of the user's choice that must be the user's and closed to writing by others and is
// never changed. Every change rewrites the file as a new file renamed
// over the old one, so a writer that dies midway leaves the previous file; the first access of a
// store object removes the temporary files of such writers. Every call reads the file afresh
// under a file lock, so two processes see each other's changes. Thread-safe.
//
// Damage: a line that cannot be read is logged with its number (never its contents) and skipped, and the rest is
// read; values that the damage took are taken from the last good copy ("<file>.bak", the file
// as it was before the latest change that replaced a sound file). A change then writes back
// everything that was readable; the damaged file is kept as "<file>.damaged".
#ifndef KNBT_PLATFORM_SETTINGSSTORE_H
#define KNBT_PLATFORM_SETTINGSSTORE_H

#include "platform/PrivateFolder.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace morv::platform {

enum RegType : std::uint32_t {
    kRegSz = 1,
    kRegBinary = 3,
    kRegDword = 4,
};

// Results with the registry's numbers.
enum class RegResult : std::uint32_t {
    Ok = 0,
    Failed = 1,     // the file could not be read or written
    NotFound = 2,   // no such key or value
    MoreData = 234, // the value is larger than the caller's buffer
};

class SettingsStore {
public:
    // `folder` tells what the file's folder is to the program: its own (made private) or one
    // that the user chose (checked, never changed).
    explicit SettingsStore(std::string filePath, FolderKind folder = FolderKind::Own);

    // $KNBT_SETTINGS_FILE (an absolute path), else $XDG_CONFIG_HOME/knbt/settings, else
    // ~/.config/knbt/settings (HomeFolder()); empty when there is no home folder.
    static std::string DefaultPath();
    // Given for the folder of $KNBT_SETTINGS_FILE, else Own.
    static FolderKind DefaultFolderKind();
    // The current user's store at DefaultPath(), chosen on first use.
    static SettingsStore& User();

    const std::string& Path() const { return path_; }

    // Opens `key`, creating it and its missing parents; `created` tells whether it was new.
    RegResult CreateKey(const std::string& key, bool* created);
    // Ok when `key` exists.
    RegResult OpenKey(const std::string& key);

    // Like RegQueryValueEx: `type` (may be null) receives the value's type; `size` holds the
    // buffer's size and receives the value's size. A null `data` only asks for type and size;
    // a buffer that is too small gives MoreData and is left untouched.
    RegResult QueryValue(const std::string& key, const std::string& name, std::uint32_t* type, void* data,
                         std::uint32_t* size);
    // Stores a value in an existing key (NotFound when the key is missing).
    RegResult SetValue(const std::string& key, const std::string& name, std::uint32_t type, const void* data,
                       std::uint32_t size);

    // Called after the new file is written and before it replaces the old one (tests kill the
    // writer here).
    void SetBeforeReplaceHook(std::function<void()> hook);

private:
    struct Value {
        std::string name;
        std::uint32_t type = 0;
        std::string bytes;
    };
    struct Key {
        std::string path;
        std::vector<Value> values;
        const Value* Get(const std::string& name) const;
        void Put(Value value); // replaces the value of the same name
    };
    struct Tree {
        std::vector<Key> keys;
        bool fileExists = false;
        bool damaged = false; // some lines of the file could not be read
        Key* Find(const std::string& path);
    };

    // Reads the lines of `text` that are readable into `tree` and logs each one that is not
    // (naming `source`); returns the number of damaged lines.
    static int Parse(const std::string& text, Tree& tree, const std::string& source, bool log);
    // Reads the file; a damaged file gives what is readable, completed from the last good copy.
    bool Load(Tree& tree) const;
    // Removes what killed writers left behind (once per store object, under the lock).
    void RemoveOrphanedTemps();
    std::string BackupPath() const { return path_ + ".bak"; }
    std::string DamagedPath() const { return path_ + ".damaged"; }
    bool Read(Tree& tree); // Load under the locks
    // Loads, applies `change` and saves when it reports a change, all under the write locks.
    RegResult Modify(const std::function<RegResult(Tree&, bool& changed)>& change);
    bool Save(const Tree& tree);
    int LockFile(int operation) const;

    std::string path_;
    FolderKind folder_;
    std::mutex mutex_;
    std::function<void()> beforeReplace_;
    bool swept_ = false;
    mutable std::string damageLogged_; // the damaged version of the file that was logged
};

// An open key, in the manner of an HKEY: created or opened once, then read and written.
class RegKey {
public:
    // Open-or-create (RegCreateKeyEx); `created` tells whether the key was new.
    static RegKey Create(SettingsStore& store, const std::string& path, bool* created = nullptr);
    // Open-only (RegOpenKeyEx): not open when the key is missing.
    static RegKey Open(SettingsStore& store, const std::string& path);

    bool IsOpen() const { return store_ != nullptr; }

    RegResult QueryValue(const std::string& name, std::uint32_t* type, void* data, std::uint32_t* size) const;
    RegResult SetValue(const std::string& name, std::uint32_t type, const void* data, std::uint32_t size) const;
    RegResult SetDword(const std::string& name, std::uint32_t value) const;
    RegResult SetBinary(const std::string& name, const void* data, std::uint32_t size) const;
    // REG_SZ from UTF-16 text; the stored size counts the terminating zero.
    RegResult SetString(const std::string& name, const std::u16string& text) const;

private:
    SettingsStore* store_ = nullptr;
    std::string path_;
};

} // namespace morv::platform

#endif
