#include "platform/SettingsStore.h"

#include "common/AtomicFile.h"
#include "platform/PrivateFolder.h"

#include <glog/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::platform {

namespace {

// Written as the first line of every file. Parse counts any other first line as damage but still
// reads the lines after it.
constexpr const char* kHeader = "knbt-settings 1";

// Key paths compare by their non-empty '\'-separated names, ignoring ASCII case.
std::string CanonicalKey(const std::string& path)
{
    // "\Software\\App\" becomes "Software\App": empty names from leading, doubled or trailing
    // separators are dropped. Case is kept, and SameName ignores it when comparing.
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t j = std::min(path.find('\\', i), path.size());
        if (j > i) {
            if (!out.empty()) out += '\\';
            out.append(path, i, j - i);
        }
        i = j + 1;
    }
    return out;
}

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Two lowercase hex digits per byte, so "Ab" becomes "4162" and no field can hold a space or
// newline. An empty string is written as "-" so that its field still counts when a line is split
// at whitespace.
std::string ToHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Reads only lowercase digits, in pairs. "-" gives an empty string. An odd length or any other
// character fails, and out may then hold a partial result.
bool FromHex(const std::string& hex, std::string& out)
{
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[i + static_cast<std::size_t>(k)];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return false;
            // For "4f": 4*16+15 = 79.
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    // "/a/b" gives "/a", "/settings" gives "/" (a slash at 0 keeps the root), and a name without a
    // slash gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}
} // namespace

SettingsStore::SettingsStore(std::string filePath, FolderKind folder) : path_(std::move(filePath)), folder_(folder) {}

namespace {

// $KNBT_SETTINGS_FILE when it names a file by an absolute path; relative paths are ignored, as
// in the XDG variables, rather than making folders under the current folder.
const char* NamedFile()
{
    const char* file = std::getenv("KNBT_SETTINGS_FILE");
    return file != nullptr && file[0] == '/' ? file : nullptr;
}

} // namespace

std::string SettingsStore::DefaultPath()
{
    if (const char* file = NamedFile()) return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return std::string(config) + "/knbt/settings";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/knbt/settings";
}

FolderKind SettingsStore::DefaultFolderKind()
{
    // A named file lives in a folder of the user's choice (even $HOME), which is not changed.
    return NamedFile() != nullptr ? FolderKind::Given : FolderKind::Own;
}

SettingsStore& SettingsStore::User()
{
    // Built on the first call, from the environment as it is then; later changes to the variables
    // do not move it.
    static SettingsStore store(DefaultPath(), DefaultFolderKind());
    return store;
}

const SettingsStore::Value* SettingsStore::Key::Get(const std::string& name) const
{
    for (const Value& v : values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// A value that already exists keeps its place and the spelling of its name; only its type and
// bytes are replaced.
void SettingsStore::Key::Put(Value value)
{
    for (Value& v : values)
        if (SameName(v.name, value.name)) {
            v.type = value.type;
            v.bytes = std::move(value.bytes);
            return;
        }
    values.push_back(std::move(value));
}

SettingsStore::Key* SettingsStore::Tree::Find(const std::string& path)
{
    // Both sides are in canonical form, so "a\\B\" finds the key "A\b".
    const std::string canonical = CanonicalKey(path);
    for (Key& key : keys)
        if (SameName(key.path, canonical)) return &key;
    return nullptr;
}

// Returns a descriptor that holds the flock, or -1 on failure; the caller closes it to release the
// lock.
int SettingsStore::LockFile(int operation) const
{
    // The folder is private to the user as the work folder is: made so (only the program's own
    // folder is changed), or refused.
    std::string why;
    // Checked on every lock, so a folder that changed since the last call is refused before the
    // lock file is made in it.
    if (!PreparePrivateFolder(DirectoryOf(path_), &why, folder_)) {
        LOG(ERROR) << "the settings folder " << why;
        return -1;
    }
    // A separate file is locked because the settings file is replaced by a rename, and a lock on
    // its old inode would not cover the new one. O_NOFOLLOW refuses a link at the lock's name.
    const int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG(ERROR) << "cannot open " << path_ << ".lock: " << std::strerror(errno);
        return -1;
    }
    // Retried only when a signal interrupts the wait.
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

namespace {

// `identity` tells one version of the file from another (device, inode, size, change time).
bool ReadWholeFile(const std::string& path, std::string& text, bool& exists, std::string* identity = nullptr)
{
    text.clear();
    exists = false;
    // A link in the file's place is refused, not read through.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing file returns true with exists false. Any other failure, such as a link refused by
    // O_NOFOLLOW, returns false with errno set.
    if (fd < 0) return errno == ENOENT; // no file yet: an empty store
    exists = true;
    struct stat st {};
    // A rewrite by rename changes the inode, and an in-place change moves the change time, so
    // either gives a new identity.
    if (identity != nullptr && fstat(fd, &st) == 0)
        *identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                    ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    char chunk[8192];
    ssize_t n;
    // Reads until end of file, retrying reads that a signal interrupts and keeping errno across
    // close on a real error.
    while ((n = read(fd, chunk, sizeof(chunk))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// Limits how many damaged lines one parse names one by one; the rest are only counted.
constexpr int kLoggedDamagedLines = 10;

// "<prefix>" followed by the six letters and digits that mkostemp puts in place of "XXXXXX".
bool IsTempName(const std::string& name, const std::string& prefix)
{
    // With prefix "settings.", "settings.a1B2c3" matches, but "settings.lock" does not, since it
    // has four characters after the prefix instead of six.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

} // namespace

// Rebuilds the tree from scratch and returns how many lines were damaged. Good lines are kept
// whatever surrounds them.
int SettingsStore::Parse(const std::string& text, Tree& tree, const std::string& source, bool log)
{
    tree.keys.clear();
    std::istringstream in(text);
    std::string line;
    int lineNumber = 0;
    int damaged = 0;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Kept as an index, not a pointer, because push_back on keys can move the elements.
    std::size_t current = kNone; // the key that the following values belong to
    const auto skip = [&](const char* why) {
        if (++damaged <= kLoggedDamagedLines && log)
            // Named by its number only: what a file holds never goes into the log.
            LOG(ERROR) << "the settings file " << source << " has a damaged line " << lineNumber << " (" << why
                       << "), which is skipped";
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        if (lineNumber == 1) {
            if (line != kHeader) skip("not the header");
            continue;
        }
        std::istringstream fields(line);
        std::string kind, a, b, c, extra;
        // A sixth field lands in extra, which lets the checks below refuse lines that have too
        // many fields.
        fields >> kind >> a >> b >> c >> extra;
        if (kind == "key" && !a.empty() && b.empty()) {
            std::string path;
            if (!FromHex(a, path)) {
                current = kNone;
                skip("unreadable key name");
                continue;
            }
            const Key* existing = tree.Find(path);
            // A repeated key line reuses the key that is already there, so later values merge into
            // it.
            current = existing != nullptr ? static_cast<std::size_t>(existing - tree.keys.data()) : tree.keys.size();
            if (existing == nullptr) tree.keys.push_back(Key{CanonicalKey(path), {}});
        } else if (kind == "value" && !c.empty() && extra.empty()) {
            Value value;
            char* end = nullptr;
            errno = 0;
            // strtoul accepts a leading minus and wraps it, hence the explicit '-' check. "4"
            // passes, while "-1", "4x" and "4294967296" are refused.
            const unsigned long type = std::strtoul(a.c_str(), &end, 10);
            if (current == kNone) {
                skip("value without a readable key line above it");
            } else if (a.empty() || *end != 0 || errno != 0 || a[0] == '-' || type > 0xFFFFFFFFul ||
                       !FromHex(b, value.name) || !FromHex(c, value.bytes)) {
                skip("unreadable value");
            } else {
                value.type = static_cast<std::uint32_t>(type);
                tree.keys[current].Put(std::move(value));
            }
        } else {
            // A malformed key line also ends the key above it, so the values after it are skipped
            // instead of landing under the wrong key.
            if (kind == "key") current = kNone;
            skip("unknown line");
        }
    }
    // An empty file counts as one damaged line, so Load treats it as damaged and turns to the
    // backup.
    if (lineNumber == 0) {
        damaged = 1;
        LOG_IF(ERROR, log) << "the settings file " << source << " is empty";
    } else if (damaged > kLoggedDamagedLines && log) {
        LOG(ERROR) << "the settings file " << source << " has " << damaged - kLoggedDamagedLines
                   << " more damaged lines";
    }
    return damaged;
}

bool SettingsStore::Load(Tree& tree) const
{
    tree = Tree{};
    std::string text;
    bool exists = false;
    std::string identity;
    if (!ReadWholeFile(path_, text, exists, &identity)) {
        LOG(ERROR) << "cannot read the settings file " << path_ << ": " << std::strerror(errno);
        return false;
    }
    if (!exists) return true;
    tree.fileExists = true;
    // Every call reads the file again; its damage is told once.
    const bool log = identity != damageLogged_;
    tree.damaged = Parse(text, tree, path_, log) > 0;
    if (!tree.damaged) return true;
    damageLogged_ = identity;

    // What the damage took may still be in the last good file.
    Tree backup;
    // Without a readable backup, the damaged file's surviving lines are used as they stand.
    if (!ReadWholeFile(BackupPath(), text, exists) || !exists) return true;
    Parse(text, backup, BackupPath(), log);
    int restored = 0;
    // Only missing values are restored. If the file has A with x=1 and the backup has A with x=2
    // and y=3, x stays 1, y=3 is added, and restored is 1.
    for (Key& saved : backup.keys) {
        Key* key = tree.Find(saved.path);
        if (key == nullptr) {
            tree.keys.push_back(Key{saved.path, {}});
            key = &tree.keys.back();
        }
        for (Value& value : saved.values)
            if (key->Get(value.name) == nullptr) {
                key->Put(std::move(value));
                ++restored;
            }
    }
    LOG_IF(ERROR, log) << "the settings file " << path_ << " is damaged; " << restored
                       << " values that it lacks were taken from the last good copy " << BackupPath();
    return true;
}

// Rewrites the whole file: the header, then for each key "key <hex path>" followed by one "value
// <type> <hex name> <hex bytes>" line per value.
bool SettingsStore::Save(const Tree& tree)
{
    std::string text = std::string(kHeader) + "\n";
    for (const Key& key : tree.keys) {
        text += "key " + ToHex(key.path) + "\n";
        for (const Value& v : key.values)
            text += "value " + std::to_string(v.type) + " " + ToHex(v.name) + " " + ToHex(v.bytes) + "\n";
    }
    knbt::AtomicReplaceOptions options;
    options.beforeRename = [&] {
        if (beforeReplace_) beforeReplace_();
        // The file about to be replaced stays: a sound one as the last good copy, a damaged one
        // (whose unreadable lines are not written back) for whoever wants to look into it.
        if (!tree.fileExists) return;
        // The current file gets a hard link under the backup or damaged name just before the
        // rename replaces it. The old name is unlinked first because link fails when the name
        // already exists.
        const std::string keep = tree.damaged ? DamagedPath() : BackupPath();
        if ((unlink(keep.c_str()) != 0 && errno != ENOENT) || link(path_.c_str(), keep.c_str()) != 0)
            LOG(WARNING) << "cannot keep the settings file " << path_ << " as " << keep << ": " << std::strerror(errno);
    };
    if (const int error = knbt::AtomicWriteFile(path_, text, options); error != 0) {
        LOG(ERROR) << "cannot write the settings file " << path_ << ": " << std::strerror(error);
        return false;
    }
    return true;
}

// The exclusive lock is held across load, change and save, so no other process can write between
// reading and replacing.
RegResult SettingsStore::Modify(const std::function<RegResult(Tree&, bool&)>& change)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const int lock = LockFile(LOCK_EX);
    if (lock < 0) return RegResult::Failed;
    RemoveOrphanedTemps();
    Tree tree;
    bool changed = false;
    // The change runs only on a tree that loaded; a result other than Ok, or changed left false,
    // leaves the file untouched.
    RegResult result = Load(tree) ? change(tree, changed) : RegResult::Failed;
    if (result == RegResult::Ok && changed && !Save(tree)) result = RegResult::Failed;
    // Closing the descriptor releases the flock.
    close(lock);
    return result;
}

void SettingsStore::RemoveOrphanedTemps()
{
    // Writers hold the lock from before they create their temporary file until it is renamed
    // or removed, so under the lock every one that is there belongs to a writer that died.
    if (swept_) return;
    swept_ = true;
    const std::string folder = DirectoryOf(path_);
    const std::size_t slash = path_.find_last_of('/');
    // For ".../knbt/settings" the prefix is "settings.".
    const std::string prefix = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTempName(name, prefix)) continue;
        struct stat st {};
        // Only our own regular files.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
            LOG(WARNING) << "removed " << folder << "/" << name
                         << ", a temporary settings file left by a writer that did not finish";
    }
    closedir(dir);
}

RegResult SettingsStore::CreateKey(const std::string& key, bool* created)
{
    bool isNew = false;
    const RegResult result = Modify([&](Tree& tree, bool& changed) {
        // The key and each missing parent become keys of their own, as in the registry.
        const std::string canonical = CanonicalKey(key);
        // For "A\B\C" the loop finds the separators at 1 and 3 and visits "A", "A\B", then
        // "A\B\C", adding each one that is missing.
        std::size_t end = 0;
        while (end != std::string::npos) {
            end = canonical.find('\\', end + 1);
            const std::string part = canonical.substr(0, end);
            if (tree.Find(part) == nullptr) {
                tree.keys.push_back(Key{part, {}});
                isNew = true;
            }
        }
        changed = isNew;
        return RegResult::Ok;
    });
    // True only when a key was added and the save succeeded.
    if (created != nullptr) *created = isNew && result == RegResult::Ok;
    return result;
}

// A shared lock lets readers run alongside each other but not alongside a writer.
bool SettingsStore::Read(Tree& tree)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const int lock = LockFile(LOCK_SH);
    if (lock < 0) return false;
    RemoveOrphanedTemps();
    const bool loaded = Load(tree);
    close(lock);
    return loaded;
}

RegResult SettingsStore::OpenKey(const std::string& key)
{
    Tree tree;
    if (!Read(tree)) return RegResult::Failed;
    return tree.Find(key) != nullptr ? RegResult::Ok : RegResult::NotFound;
}

RegResult SettingsStore::QueryValue(const std::string& key, const std::string& name, std::uint32_t* type, void* data,
                                    std::uint32_t* size)
{
    Tree tree;
    if (!Read(tree)) return RegResult::Failed;
    const Key* k = tree.Find(key);
    if (k == nullptr) return RegResult::NotFound;
    const Value* v = k->Get(name);
    if (v == nullptr) return RegResult::NotFound;
    if (type != nullptr) *type = v->type;
    // With data null, only the size is reported. With a 4-byte value and *size 2, the result is
    // MoreData with *size set to 4 and nothing copied.
    const auto needed = static_cast<std::uint32_t>(v->bytes.size());
    if (data != nullptr) {
        if (size == nullptr || *size < needed) {
            if (size != nullptr) *size = needed;
            return RegResult::MoreData;
        }
        std::memcpy(data, v->bytes.data(), needed);
    }
    if (size != nullptr) *size = needed;
    return RegResult::Ok;
}

RegResult SettingsStore::SetValue(const std::string& key, const std::string& name, std::uint32_t type, const void* data,
                                  std::uint32_t size)
{
    return Modify([&](Tree& tree, bool& changed) {
        Key* k = tree.Find(key);
        if (k == nullptr) return RegResult::NotFound;
        // A null data pointer stores empty bytes, whatever size says.
        k->Put(Value{name, type, std::string(static_cast<const char*>(data), data != nullptr ? size : 0)});
        changed = true;
        return RegResult::Ok;
    });
}

// The hook runs inside Save's beforeRename, while the exclusive file lock is held.
void SettingsStore::SetBeforeReplaceHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    beforeReplace_ = std::move(hook);
}

RegKey RegKey::Create(SettingsStore& store, const std::string& path, bool* created)
{
    RegKey key;
    // On failure store_ stays null, and every later call on the key returns NotFound.
    if (store.CreateKey(path, created) == RegResult::Ok) {
        key.store_ = &store;
        key.path_ = path;
    }
    return key;
}

RegKey RegKey::Open(SettingsStore& store, const std::string& path)
{
    RegKey key;
    if (store.OpenKey(path) == RegResult::Ok) {
        key.store_ = &store;
        key.path_ = path;
    }
    return key;
}

RegResult RegKey::QueryValue(const std::string& name, std::uint32_t* type, void* data, std::uint32_t* size) const
{
    return store_ != nullptr ? store_->QueryValue(path_, name, type, data, size) : RegResult::NotFound;
}

RegResult RegKey::SetValue(const std::string& name, std::uint32_t type, const void* data, std::uint32_t size) const
{
    return store_ != nullptr ? store_->SetValue(path_, name, type, data, size) : RegResult::NotFound;
}

RegResult RegKey::SetDword(const std::string& name, std::uint32_t value) const
{
    // Stored low byte first: 0x01020304 becomes 04 03 02 01.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return SetValue(name, kRegDword, bytes, 4);
}

RegResult RegKey::SetBinary(const std::string& name, const void* data, std::uint32_t size) const
{
    return SetValue(name, kRegBinary, data, size);
}

RegResult RegKey::SetString(const std::string& name, const std::u16string& text) const
{
    std::string bytes;
    // Each UTF-16 unit is stored low byte first, then a two-byte terminator is added: u"Hi"
    // becomes 'H',0,'i',0,0,0, with size 6.
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    bytes.append(2, '\0');
    return SetValue(name, kRegSz, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

} // namespace morv::platform
