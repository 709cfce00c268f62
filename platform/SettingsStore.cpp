#include "platform/SettingsStore.h"

#include "common/AtomicFile.h"

#include <glog/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::platform {

namespace {

constexpr const char* kHeader = "knbt-settings 1";

// Key paths compare by their non-empty '\'-separated names, ignoring ASCII case.
std::string CanonicalKey(const std::string& path)
{
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t j = std::min(path.find('\\', i), path.size());
        if (j > i) {
            if (!out.empty())
                out += '\\';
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

bool FromHex(const std::string& hex, std::string& out)
{
    out.clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[i + static_cast<std::size_t>(k)];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else return false;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return true;
}

bool MakeDirectories(const std::string& dir)
{
    if (dir.empty())
        return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}
} // namespace

SettingsStore::SettingsStore(std::string filePath) : path_(std::move(filePath)) {}

std::string SettingsStore::DefaultPath()
{
    if (const char* file = std::getenv("KNBT_SETTINGS_FILE"); file != nullptr && *file != 0)
        return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return std::string(config) + "/knbt/settings";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/knbt/settings";
}

SettingsStore& SettingsStore::User()
{
    static SettingsStore store(DefaultPath());
    return store;
}

SettingsStore::Key* SettingsStore::Tree::Find(const std::string& path)
{
    const std::string canonical = CanonicalKey(path);
    for (Key& key : keys)
        if (SameName(key.path, canonical))
            return &key;
    return nullptr;
}

int SettingsStore::LockFile(int operation) const
{
    if (!MakeDirectories(DirectoryOf(path_)))
        return -1;
    const int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool SettingsStore::Load(Tree& tree) const
{
    tree.keys.clear();
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT; // no file yet: an empty store
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            LOG(ERROR) << "cannot read the settings file " << path_ << ": " << std::strerror(errno);
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);

    std::istringstream in(text);
    std::string line;
    bool ok = static_cast<bool>(std::getline(in, line)) && line == kHeader;
    while (ok && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        fields >> kind;
        if (kind == "key" && (fields >> a)) {
            Key key;
            ok = FromHex(a, key.path);
            tree.keys.push_back(std::move(key));
        } else if (kind == "value" && !tree.keys.empty() && (fields >> a >> b >> c)) {
            Value value;
            char* end = nullptr;
            value.type = static_cast<std::uint32_t>(std::strtoul(a.c_str(), &end, 10));
            ok = *end == 0 && FromHex(b, value.name) && FromHex(c, value.bytes);
            tree.keys.back().values.push_back(std::move(value));
        } else {
            ok = false;
        }
    }
    if (!ok) {
        // A damaged file reads as empty; the next change replaces it.
        LOG(ERROR) << "the settings file " << path_ << " is damaged; it is read as empty";
        tree.keys.clear();
    }
    return true;
}

bool SettingsStore::Save(const Tree& tree)
{
    std::string text = std::string(kHeader) + "\n";
    for (const Key& key : tree.keys) {
        text += "key " + ToHex(key.path) + "\n";
        for (const Value& v : key.values)
            text += "value " + std::to_string(v.type) + " " + ToHex(v.name) + " " +
                    ToHex(v.bytes) + "\n";
    }
    knbt::AtomicReplaceOptions options;
    options.beforeRename = beforeReplace_;
    if (const int error = knbt::AtomicWriteFile(path_, text, options); error != 0) {
        LOG(ERROR) << "cannot write the settings file " << path_ << ": " << std::strerror(error);
        return false;
    }
    return true;
}

RegResult SettingsStore::Modify(const std::function<RegResult(Tree&, bool&)>& change)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const int lock = LockFile(LOCK_EX);
    if (lock < 0)
        return RegResult::Failed;
    Tree tree;
    bool changed = false;
    RegResult result = Load(tree) ? change(tree, changed) : RegResult::Failed;
    if (result == RegResult::Ok && changed && !Save(tree))
        result = RegResult::Failed;
    close(lock);
    return result;
}

RegResult SettingsStore::CreateKey(const std::string& key, bool* created)
{
    bool isNew = false;
    const RegResult result = Modify([&](Tree& tree, bool& changed) {
        // The key and each missing parent become keys of their own, as in the registry.
        const std::string canonical = CanonicalKey(key);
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
    if (created != nullptr)
        *created = isNew && result == RegResult::Ok;
    return result;
}

bool SettingsStore::Read(Tree& tree)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const int lock = LockFile(LOCK_SH);
    if (lock < 0)
        return false;
    const bool loaded = Load(tree);
    close(lock);
    return loaded;
}

RegResult SettingsStore::OpenKey(const std::string& key)
{
    Tree tree;
    if (!Read(tree))
        return RegResult::Failed;
    return tree.Find(key) != nullptr ? RegResult::Ok : RegResult::NotFound;
}

RegResult SettingsStore::QueryValue(const std::string& key, const std::string& name,
                                    std::uint32_t* type, void* data, std::uint32_t* size)
{
    Tree tree;
    if (!Read(tree))
        return RegResult::Failed;
    const Key* k = tree.Find(key);
    if (k == nullptr)
        return RegResult::NotFound;
    for (const Value& v : k->values) {
        if (!SameName(v.name, name))
            continue;
        if (type != nullptr)
            *type = v.type;
        const auto needed = static_cast<std::uint32_t>(v.bytes.size());
        if (data != nullptr) {
            if (size == nullptr || *size < needed) {
                if (size != nullptr)
                    *size = needed;
                return RegResult::MoreData;
            }
            std::memcpy(data, v.bytes.data(), needed);
        }
        if (size != nullptr)
            *size = needed;
        return RegResult::Ok;
    }
    return RegResult::NotFound;
}

RegResult SettingsStore::SetValue(const std::string& key, const std::string& name,
                                  std::uint32_t type, const void* data, std::uint32_t size)
{
    return Modify([&](Tree& tree, bool& changed) {
        Key* k = tree.Find(key);
        if (k == nullptr)
            return RegResult::NotFound;
        std::string bytes(static_cast<const char*>(data), data != nullptr ? size : 0);
        Value* existing = nullptr;
        for (Value& v : k->values)
            if (SameName(v.name, name))
                existing = &v;
        if (existing == nullptr) {
            k->values.push_back(Value{name, type, std::move(bytes)});
        } else {
            existing->type = type;
            existing->bytes = std::move(bytes);
        }
        changed = true;
        return RegResult::Ok;
    });
}

void SettingsStore::SetBeforeReplaceHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    beforeReplace_ = std::move(hook);
}

RegKey RegKey::Create(SettingsStore& store, const std::string& path, bool* created)
{
    RegKey key;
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

RegResult RegKey::QueryValue(const std::string& name, std::uint32_t* type, void* data,
                             std::uint32_t* size) const
{
    return store_ != nullptr ? store_->QueryValue(path_, name, type, data, size)
                             : RegResult::NotFound;
}

RegResult RegKey::SetValue(const std::string& name, std::uint32_t type, const void* data,
                           std::uint32_t size) const
{
    return store_ != nullptr ? store_->SetValue(path_, name, type, data, size)
                             : RegResult::NotFound;
}

RegResult RegKey::SetDword(const std::string& name, std::uint32_t value) const
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    return SetValue(name, kRegDword, bytes, 4);
}

RegResult RegKey::SetBinary(const std::string& name, const void* data, std::uint32_t size) const
{
    return SetValue(name, kRegBinary, data, size);
}

RegResult RegKey::SetString(const std::string& name, const std::u16string& text) const
{
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    bytes.append(2, '\0');
    return SetValue(name, kRegSz, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

} // namespace morv::platform
