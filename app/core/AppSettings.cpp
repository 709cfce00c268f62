/*
 * Reads and writes the user's settings through RegKey handles on the settings store, and passes
 * speed limits to the engine. Limits set before OnEngineStarted wait in the two optionals, where
 * the last of each kind wins, and reach the engine once its start has returned; after that they go
 * straight through. Each setter updates the context's record and then the store. A key that cannot
 * be opened leaves only the record changed, and Check logs a failed write.
 */
#include "app/core/AppSettings.h"

#include "app/core/ServerConfig.h"

#include <QStandardPaths>

#include <glog/logging.h>

#include <limits>

namespace morv::downloader {

using platform::RegKey;
using platform::RegResult;

namespace {

// A stored 4-byte value read straight into its field; anything else leaves the field.
void QueryDword(const RegKey& key, const char* name, std::uint32_t& field)
{
    std::uint32_t value = 0;
    // The size goes in as the buffer's capacity and comes back as the stored length. Only a value
    // of exactly 4 bytes replaces the field, so a missing name, a failed read or a value of
    // another length keeps what the record held.
    std::uint32_t size = sizeof value;
    if (key.QueryValue(name, nullptr, &value, &size) == RegResult::Ok && size == sizeof value) field = value;
}

// A stored switch: one byte, on when it is not zero.
void QuerySwitch(const RegKey& key, const char* name, bool& field)
{
    std::uint8_t value = 0;
    std::uint32_t size = sizeof value;
    // Same rule as QueryDword with a one-byte buffer: a stored 0 turns the switch off, and any
    // other byte value, such as 1 or 255, turns it on.
    if (key.QueryValue(name, nullptr, &value, &size) == RegResult::Ok && size == sizeof value) field = value != 0;
}

// Logs a failed write with the result's numeric code. Callers go on either way, so after a failure
// the record and the store can differ.
void Check(RegResult result, const char* what)
{
    if (result != RegResult::Ok)
        LOG(ERROR) << "cannot store " << what << " (" << static_cast<std::uint32_t>(result) << ")";
}

// Stored UTF-16 text of `size` bytes, up to its first zero.
QString TextOf(const char16_t* buffer, std::uint32_t size)
{
    // `size` counts bytes, so 10 bytes give 5 UTF-16 units. The text ends at the first zero, or at
    // the end of what was read when there is none: find gives npos, and substr then takes
    // everything.
    const std::u16string_view text(buffer, size / sizeof(char16_t));
    return QString::fromStdU16String(std::u16string(text.substr(0, text.find(u'\0'))));
}

std::uint8_t Byte(bool on)
{
    return on ? 1 : 0;
}

} // namespace

std::int32_t LimitBytesPerSecond(std::uint64_t kb)
{
    constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
    // The largest kb that fits is 2147483647 / 1024 = 2097151, which gives 2147482624. A kb of
    // 2097152 or more gives INT32_MAX instead. 100 KB gives 102400.
    if (kb > largest / 1024) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(kb * 1024);
}

AppSettings::AppSettings(AppContext& context, platform::SettingsStore& store, DownloadEngine& engine)
    : context_(context), store_(store), engine_(engine)
{
}

void AppSettings::PassUploadLimit(std::int32_t bytesPerSecond)
{
    if (engineStarted_)
        engine_.SetUploadSpeedLimit(bytesPerSecond);
    else
        pendingUpload_ = bytesPerSecond;
}

void AppSettings::PassDownloadLimit(std::int32_t bytesPerSecond)
{
    if (engineStarted_)
        engine_.SetDownloadSpeedLimit(bytesPerSecond);
    else
        pendingDownload_ = bytesPerSecond;
}

void AppSettings::OnEngineStarted()
{
    engineStarted_ = true;
    // Each pending value is passed once and then cleared. Limits that arrive later skip the
    // optionals, because engineStarted_ is already set.
    if (pendingUpload_) engine_.SetUploadSpeedLimit(*pendingUpload_);
    if (pendingDownload_) engine_.SetDownloadSpeedLimit(*pendingDownload_);
    pendingUpload_.reset();
    pendingDownload_.reset();
}

void AppSettings::ApplyStoredLimits()
{
    const DownloadSettings& s = context_.settings;
    // A limit is passed only when its switch is on and it is above 0. A limit of 0 KB, or one
    // whose switch is off, leaves the engine with whatever it had.
    if (s.IsUploadLimit && s.UploadLimit > 0) PassUploadLimit(LimitBytesPerSecond(s.UploadLimit));
    if (s.IsDownLoadLimit && s.DownLoadLimit > 0) PassDownloadLimit(LimitBytesPerSecond(s.DownLoadLimit));
}

void AppSettings::LoadSettings()
{
    bool created = false;
    const RegKey key = RegKey::Create(store_, context_.settingKey, &created);
    // A key created just now holds nothing to read. A key that cannot be opened leaves the record
    // at its defaults or earlier values.
    if (!key.IsOpen() || created) return;
    DownloadSettings& s = context_.settings;
    QueryDword(key, "UploadLimit", s.UploadLimit);
    QuerySwitch(key, "IsUploadLimit", s.IsUploadLimit);
    QueryDword(key, "DownLoadLimit", s.DownLoadLimit);
    QuerySwitch(key, "IsDownLoadLimit", s.IsDownLoadLimit);
    QuerySwitch(key, "UseP2P", s.UseP2P);
    QuerySwitch(key, "FileCheck", s.FileCheck);
    QuerySwitch(key, "UserReport", s.UserReport);
}

bool AppSettings::SetUploadLimit(std::int32_t kb)
{
    // The engine gets the new limit whatever the switch says; a kb of 0 or below is passed as -1.
    // The record and the store change only while the switch is on, and the result is always true.
    PassUploadLimit(kb >= 1 ? LimitBytesPerSecond(static_cast<std::uint64_t>(kb)) : -1);
    if (!context_.settings.IsUploadLimit) return true;
    context_.settings.UploadLimit = static_cast<std::uint32_t>(kb);
    const RegKey key = RegKey::Open(store_, context_.settingKey);
    if (key.IsOpen()) Check(key.SetDword("UploadLimit", context_.settings.UploadLimit), "UploadLimit");
    return true;
}

bool AppSettings::SetDownloadLimit(std::int32_t kb)
{
    // Same order as SetUploadLimit, applied to the download limit.
    PassDownloadLimit(kb >= 1 ? LimitBytesPerSecond(static_cast<std::uint64_t>(kb)) : -1);
    if (!context_.settings.IsDownLoadLimit) return true;
    context_.settings.DownLoadLimit = static_cast<std::uint32_t>(kb);
    const RegKey key = RegKey::Open(store_, context_.settingKey);
    if (key.IsOpen()) Check(key.SetDword("DownLoadLimit", context_.settings.DownLoadLimit), "DownLoadLimit");
    return true;
}

bool AppSettings::SetLimitFlags(bool isUpload, bool isDownload)
{
    context_.settings.IsUploadLimit = isUpload;
    context_.settings.IsDownLoadLimit = isDownload;
    // Open, not Create: without an existing subkey, only the record changes. Each switch is stored
    // as one byte, so that QuerySwitch's size check accepts it when it is read back.
    const RegKey key = RegKey::Open(store_, context_.settingKey);
    if (key.IsOpen()) {
        const std::uint8_t up = Byte(isUpload);
        const std::uint8_t down = Byte(isDownload);
        Check(key.SetBinary("IsUploadLimit", &up, 1), "IsUploadLimit");
        Check(key.SetBinary("IsDownLoadLimit", &down, 1), "IsDownLoadLimit");
    }
    return true;
}

void AppSettings::SetUserReport(bool flag)
{
    context_.settings.UserReport = flag;
    // Create rather than Open, unlike the limit setters, so this preference reaches the store even
    // when the subkey does not exist yet.
    const RegKey key = RegKey::Create(store_, context_.settingKey);
    if (key.IsOpen()) {
        const std::uint8_t value = Byte(flag);
        Check(key.SetBinary("UserReport", &value, 1), "UserReport");
    }
}

void AppSettings::ResetSettings()
{
    DownloadSettings& s = context_.settings;
    // The file count comes from the server configuration, not from the user, so it is saved here
    // and put back after SetDefaults.
    const std::uint32_t fileCount = s.fileCount;
    s.SetDefaults();
    s.fileCount = fileCount;

    const RegKey key = RegKey::Open(store_, context_.settingKey);
    if (key.IsOpen()) {
        // UserReport is not written in this block; SetUserReport at the end stores it through a
        // created key.
        Check(key.SetDword("DownLoadLimit", s.DownLoadLimit), "DownLoadLimit");
        Check(key.SetDword("UploadLimit", s.UploadLimit), "UploadLimit");
        const std::uint8_t fileCheck = Byte(s.FileCheck);
        const std::uint8_t useP2P = Byte(s.UseP2P);
        const std::uint8_t up = Byte(s.IsUploadLimit);
        const std::uint8_t down = Byte(s.IsDownLoadLimit);
        Check(key.SetBinary("FileCheck", &fileCheck, 1), "FileCheck");
        Check(key.SetBinary("UseP2P", &useP2P, 1), "UseP2P");
        Check(key.SetBinary("IsUploadLimit", &up, 1), "IsUploadLimit");
        Check(key.SetBinary("IsDownLoadLimit", &down, 1), "IsDownLoadLimit");
    }
    // After SetDefaults, UploadLimit is 0, so the engine is passed 0 bytes per second. The
    // download limit is not passed at all.
    PassUploadLimit(LimitBytesPerSecond(s.UploadLimit));
    SetUserReport(s.UserReport);
}

void AppSettings::SaveDownPath(const QString& path)
{
    // Stored under the product key, not the Setting subkey, as UTF-16 text.
    const RegKey key = RegKey::Create(store_, context_.defaults.productRegistryKey);
    if (key.IsOpen()) Check(key.SetString("DownPath", path.toStdU16String()), "DownPath");
}

QString AppSettings::LoadDownPath()
{
    QString path;
    const RegKey key = RegKey::Create(store_, context_.defaults.productRegistryKey);
    if (key.IsOpen()) {
        char16_t buffer[261] = {}; // 260 characters and the zero
        // The size goes in as 522 bytes. A value of any type other than kRegSz is ignored, and the
        // fallback below applies.
        std::uint32_t size = sizeof buffer;
        std::uint32_t type = 0;
        if (key.QueryValue("DownPath", &type, buffer, &size) == RegResult::Ok && type == platform::kRegSz)
            path = TextOf(buffer, size);
    }
    // A value that is only white space is treated like a missing one and falls back to the user's
    // download location from Qt.
    path = path.trimmed();
    if (path.isEmpty()) path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return path;
}

void AppSettings::CheckStoredVersion()
{
    const RegKey key = RegKey::Create(store_, context_.defaults.productRegistryKey);
    if (!key.IsOpen()) return;
    char16_t buffer[32] = {}; // a longer text counts as absent
    std::uint32_t size = sizeof buffer;
    // The type is not checked here; whatever bytes are read are taken as UTF-16 text. The reset
    // below is skipped only when the comparison with the program's version gives 0.
    const bool read = key.QueryValue("Version", nullptr, buffer, &size) == RegResult::Ok;
    if (read && CompareVersion(TextOf(buffer, size), QString::fromLatin1(kProgramVersion)) == 0) return;
    // The reset comes first and the version second, so if writing the version fails, the next
    // start finds it missing and resets again.
    ResetSettings();
    Check(key.SetString("Version", QString::fromLatin1(kProgramVersion).toStdU16String()), "Version");
}

} // namespace morv::downloader
