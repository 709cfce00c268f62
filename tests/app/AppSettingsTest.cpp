/*
 * Tests AppSettings, which reads and writes download settings under a product key and a setting
 * key in a SettingsStore and passes speed limits to an engine. Each test gets a fresh store in its
 * own temporary folder, so no stored value carries over between tests. LimitBytesPerSecond
 * converts limits from kilobytes, and they reach the fake engine only after OnEngineStarted. The
 * fixture calls OnEngineStarted in its constructor, and the test of calls made before the start
 * builds its own AppSettings instead. Loading, saving, resetting and the stored version check are
 * each judged by what ends up in the store and in the shared AppContext.
 */
#include "app/core/AppSettings.h"

#include "AppCoreFakes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <climits>

using namespace morv::downloader;
using morv::platform::RegKey;
using morv::platform::SettingsStore;

namespace {

// Members are built in declaration order: dir exists before store opens its file in it, and
// context, engine and store all exist before settings takes references to them.
class AppSettingsTest : public ::testing::Test {
protected:
    AppSettingsTest() : store(dir / "settings"), settings(context, store, engine)
    {
        context.defaults.productRegistryKey = "Software\\Morvane\\Test";
        // The setting key sits under the product key, and both are set before any test touches the
        // store.
        context.settingKey = context.defaults.productRegistryKey + "\\Setting";
        settings.OnEngineStarted(); // as in the program, where limits come after the engine's start
    }
    // RegKey::Create makes the key exist. Some tests call this on its own because AppSettings
    // writes some values only when the key is already present.
    RegKey SettingKey() { return RegKey::Create(store, context.settingKey); }
    RegKey ProductKey() { return RegKey::Create(store, context.defaults.productRegistryKey); }

    knbt::test::TempDir dir;
    AppContext context;
    knbt::test::FakeEngine engine;
    SettingsStore store;
    AppSettings settings;
};

} // namespace

TEST(Limits, KilobytesBecomeBytesIn64BitsAndAreClamped)
{
    EXPECT_EQ(LimitBytesPerSecond(0), 0);
    EXPECT_EQ(LimitBytesPerSecond(1), 1024);
    // 2097151 x 1024 is 2147482624, still below INT_MAX, so the largest in-range value passes
    // through unchanged.
    EXPECT_EQ(LimitBytesPerSecond(2097151), 2097151 * 1024);
    // 2097152 KB x 1024 is 2^31: one past the engine's range, and 4194304 KB wrapped to 0
    // ("no limit") in 32 bits.
    EXPECT_EQ(LimitBytesPerSecond(2097152), INT_MAX);
    EXPECT_EQ(LimitBytesPerSecond(4194304), INT_MAX);
    EXPECT_EQ(LimitBytesPerSecond(UINT32_MAX), INT_MAX);
}

TEST_F(AppSettingsTest, FirstRunCreatesAnEmptyKeyAndKeepsTheDefaults)
{
    // With nothing stored, loading creates the setting key and the context keeps its defaults.
    settings.LoadSettings();
    EXPECT_EQ(store.OpenKey(context.settingKey), morv::platform::RegResult::Ok);
    EXPECT_TRUE(context.settings.UseP2P);
    EXPECT_FALSE(context.settings.IsUploadLimit);
}

TEST_F(AppSettingsTest, StoredValuesAreReadAndSwitchBytesCountWhenNotZero)
{
    const RegKey key = SettingKey();
    key.SetDword("UploadLimit", 300);
    // A switch byte of 2 still counts as on: any non-zero byte reads as true.
    const std::uint8_t two = 2, zero = 0;
    key.SetBinary("IsUploadLimit", &two, 1);
    key.SetDword("DownLoadLimit", 70);
    key.SetBinary("UseP2P", &zero, 1);
    key.SetBinary("UserReport", &two, 1);
    key.SetValue("FileCheck", morv::platform::kRegBinary, "\0\0", 2); // does not fit one byte
    settings.LoadSettings();
    EXPECT_EQ(context.settings.UploadLimit, 300u);
    EXPECT_TRUE(context.settings.IsUploadLimit);
    EXPECT_EQ(context.settings.DownLoadLimit, 70u);
    // No IsDownLoadLimit value is stored, so that switch stays off even though a download limit
    // number is stored.
    EXPECT_FALSE(context.settings.IsDownLoadLimit);
    EXPECT_FALSE(context.settings.UseP2P);
    EXPECT_TRUE(context.settings.UserReport);
    EXPECT_TRUE(context.settings.FileCheck); // left as it was
}

TEST_F(AppSettingsTest, LimitsReachTheEngineAndAreStoredOnlyWhenSwitchedOn)
{
    SettingKey();
    settings.SetUploadLimit(5000000); // switch off: the engine only, clamped
    // 5000000 KB x 1024 exceeds INT_MAX, so the engine gets the clamped maximum, while the context
    // limit stays 0.
    EXPECT_EQ(engine.uploadLimits.back(), INT_MAX);
    EXPECT_EQ(context.settings.UploadLimit, 0u);
    std::uint32_t value = 0, size = 4;
    // Nothing is stored because the upload switch was off when the limit was set.
    EXPECT_NE(SettingKey().QueryValue("UploadLimit", nullptr, &value, &size), morv::platform::RegResult::Ok);

    settings.SetLimitFlags(true, true);
    settings.SetUploadLimit(64);
    EXPECT_EQ(engine.uploadLimits.back(), 64 * 1024);
    ASSERT_EQ(SettingKey().QueryValue("UploadLimit", nullptr, &value, &size), morv::platform::RegResult::Ok);
    EXPECT_EQ(value, 64u);
    settings.SetDownloadLimit(0); // 0 lifts the engine's limit and is stored
    // A download limit of 0 reaches the engine as -1, which lifts the limit.
    EXPECT_EQ(engine.downloadLimits.back(), -1);
    EXPECT_EQ(context.settings.DownLoadLimit, 0u);
}

TEST_F(AppSettingsTest, LimitsSetBeforeTheEngineHasStartedReachItOnlyThen)
{
    SettingKey();
    AppSettings early(context, store, engine);
    context.settings.IsUploadLimit = true;
    context.settings.UploadLimit = 20;
    // ApplyStoredLimits and both setters run before OnEngineStarted, so nothing reaches the engine
    // yet, and the stored 20 is replaced by the later 64.
    early.ApplyStoredLimits();
    early.SetUploadLimit(64);
    early.SetDownloadLimit(0);
    EXPECT_TRUE(engine.uploadLimits.empty());
    EXPECT_TRUE(engine.downloadLimits.empty());
    early.OnEngineStarted(); // the last of each kind
    // Once the engine starts, only the last value of each kind is sent: 64 x 1024 for upload, -1
    // for download, and never the earlier 20.
    EXPECT_EQ(engine.uploadLimits, std::vector<std::int32_t>{64 * 1024});
    EXPECT_EQ(engine.downloadLimits, std::vector<std::int32_t>{-1});
    // After the start, each setter reaches the engine at once.
    early.SetDownloadLimit(8);
    EXPECT_EQ(engine.downloadLimits.back(), 8 * 1024);
}

TEST_F(AppSettingsTest, FlagsNeedTheKeyButTheFeedbackPreferenceCreatesIt)
{
    // No setting key exists yet, so the flags change only the context and nothing is written.
    settings.SetLimitFlags(true, false);
    EXPECT_NE(store.OpenKey(context.settingKey), morv::platform::RegResult::Ok);
    EXPECT_TRUE(context.settings.IsUploadLimit);
    // SetUserReport creates the key if needed and stores the preference as the byte 1.
    settings.SetUserReport(true);
    std::uint8_t byte = 0;
    std::uint32_t size = 1;
    ASSERT_EQ(SettingKey().QueryValue("UserReport", nullptr, &byte, &size), morv::platform::RegResult::Ok);
    EXPECT_EQ(byte, 1);
}

TEST_F(AppSettingsTest, ResetKeepsTheFileCountAndLiftsTheUploadLimit)
{
    SettingKey();
    context.settings.fileCount = 3;
    context.settings.UploadLimit = 90;
    context.settings.IsUploadLimit = true;
    context.settings.autoShutdown = true;
    // Reset keeps fileCount, clears the upload limit and autoShutdown, sends 0 to the engine as
    // the upload limit, and stores UseP2P as byte 1.
    settings.ResetSettings();
    EXPECT_EQ(context.settings.fileCount, 3u);
    EXPECT_EQ(context.settings.UploadLimit, 0u);
    EXPECT_FALSE(context.settings.autoShutdown);
    EXPECT_EQ(engine.uploadLimits.back(), 0);
    std::uint8_t byte = 9;
    std::uint32_t size = 1;
    ASSERT_EQ(SettingKey().QueryValue("UseP2P", nullptr, &byte, &size), morv::platform::RegResult::Ok);
    EXPECT_EQ(byte, 1);
}

TEST_F(AppSettingsTest, StoredVersionDecidesTheReset)
{
    struct Case {
        const char16_t* stored; // null: missing
        bool reset;
    };
    const Case cases[] = {
        {nullptr, true},
        {u"1.0.0.34308", false},
        {u"1.0.0.34307", true},
        {u"1.0.0.34309", true},
        {u"34308", false},                                   // no "." compares as equal
        {u"1.0.0.3430800000000000000000000000000000", true}, // longer than 31: absent
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored ? QString::fromUtf16(k.stored).toStdString() : "missing");
        knbt::test::TempDir local;
        SettingsStore s(local / "settings");
        AppContext c;
        c.defaults.productRegistryKey = "Software\\T";
        c.settingKey = "Software\\T\\Setting";
        knbt::test::FakeEngine e;
        AppSettings a(c, s, e);
        const RegKey product = RegKey::Create(s, "Software\\T");
        if (k.stored) product.SetString("Version", k.stored);
        // UseP2P starts false, so a true afterwards shows that CheckStoredVersion reset the
        // settings.
        c.settings.UseP2P = false; // a reset sets it back
        a.CheckStoredVersion();
        EXPECT_EQ(c.settings.UseP2P, k.reset);
        // size is given in bytes, and 32 UTF-16 units are enough for the expected version string.
        char16_t buffer[32] = {};
        std::uint32_t size = sizeof buffer;
        // After a reset the current version is written under the product key. Without a reset the
        // stored value is left as it was, so it is not checked.
        if (k.reset) {
            ASSERT_EQ(product.QueryValue("Version", nullptr, buffer, &size), morv::platform::RegResult::Ok);
            EXPECT_EQ(QString::fromUtf16(buffer).toStdString(), "1.0.0.34308");
        }
    }
}

TEST_F(AppSettingsTest, SaveFolderIsTrimmedAndFallsBackToTheDownloadFolder)
{
    // With no usable stored DownPath, LoadDownPath returns the system download folder.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    EXPECT_EQ(settings.LoadDownPath(), downloads);
    // Leading and trailing spaces and tabs are trimmed before the path is stored.
    settings.SaveDownPath("  /data/Games \t");
    EXPECT_EQ(settings.LoadDownPath().toStdString(), "/data/Games");
    ProductKey().SetDword("DownPath", 7); // another type is ignored
    EXPECT_EQ(settings.LoadDownPath(), downloads);
    settings.SaveDownPath(QString(261, u'x')); // longer than 260 characters
    EXPECT_EQ(settings.LoadDownPath(), downloads);
    // Exactly 260 characters is the longest path that is kept.
    settings.SaveDownPath(QString(260, u'x'));
    EXPECT_EQ(settings.LoadDownPath().size(), 260);
}
