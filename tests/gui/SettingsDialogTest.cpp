// The settings dialog: what it shows when it opens, what "确定" passes on (clamps, switches, the
// integer rule), "恢复默认", and the keys.
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "app/gui/CmvSettings.h"
#include "app/gui/SettingsHost.h"
#include "app/gui/SpinButton.h"

namespace morv::downloader {
namespace {

// Returns preset values and logs each setter call as a string, so tests compare which calls happen
// and in what order; bools are logged as 0 or 1.
class RecordingHost : public SettingsHost {
public:
    Values values;
    std::vector<std::string> calls;

    Values CurrentSettings() const override { return values; }
    void SetLimitFlags(bool up, bool down) override
    {
        calls.push_back("flags " + std::to_string(up) + std::to_string(down));
    }
    void SetUploadLimit(std::uint32_t kb) override { calls.push_back("up " + std::to_string(kb)); }
    void SetDownloadLimit(std::uint32_t kb) override { calls.push_back("down " + std::to_string(kb)); }
    void SetAutoShutdown(bool on) override { calls.push_back("shutdown " + std::to_string(on)); }
    void SetUserReport(bool on) override { calls.push_back("report " + std::to_string(on)); }
    void ResetSettings() override { calls.push_back("reset"); }
};

// Counts the "Enter an integer." messages instead of showing them.
class Settings : public CmvSettings {
public:
    using CmvSettings::CmvSettings;
    // Raised by ShowIntegerMessage; the Ok cases compare it with the count they expect.
    int integerMessages = 0;

protected:
    // Counting instead of showing a box means Ok can be clicked without a modal loop stopping the
    // test.
    void ShowIntegerMessage() override { ++integerMessages; }
};

TEST(SettingsDialog, OpensWithTheStoredLimitsAndItsTexts)
{
    RecordingHost host;
    host.values.uploadLimit = 300;
    host.values.isUploadLimit = true;
    host.values.downLoadLimit = 800;
    host.values.isDownLoadLimit = false;
    // The dialog takes the host's values when it is built; no setter runs until a button is used,
    // which the empty call log below checks.
    Settings dialog(host);

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("设置"));
    EXPECT_EQ(dialog.RestoreButton()->text(), QStringLiteral("恢复默认"));
    EXPECT_EQ(dialog.OkButton()->text(), QStringLiteral("确定"));
    EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("取消"));
    EXPECT_EQ(dialog.FeedbackSwitch()->text(), QStringLiteral("开启用户反馈"));
    EXPECT_FALSE(dialog.FeedbackSwitch()->isEnabled());

    EXPECT_TRUE(dialog.UploadSwitch()->isChecked());
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("300"));
    EXPECT_TRUE(dialog.UploadEdit()->isEnabled());
    EXPECT_TRUE(dialog.UploadSpin()->isEnabled());
    EXPECT_FALSE(dialog.DownloadSwitch()->isChecked());
    EXPECT_EQ(dialog.DownloadEdit()->text(), QStringLiteral("800"));
    EXPECT_FALSE(dialog.DownloadEdit()->isEnabled());
    EXPECT_FALSE(dialog.DownloadSpin()->isEnabled());
    EXPECT_FALSE(dialog.PowerOffSwitch()->isChecked());
    EXPECT_EQ(dialog.UploadSpin()->Upper(), 4096);
    EXPECT_EQ(dialog.DownloadSpin()->Upper(), 4096);
    EXPECT_TRUE(host.calls.empty());

    // A stored limit longer than the box takes when typing is still shown whole.
    host.values.downLoadLimit = 12345678;
    Settings wide(host);
    EXPECT_EQ(wide.DownloadEdit()->text(), QStringLiteral("12345678"));
}

TEST(SettingsDialog, SwitchesEnableTheirBoxes)
{
    RecordingHost host;
    Settings dialog(host);
    // Each click toggles the switch: the first enables the edit box and the spin control, the
    // second disables them again.
    dialog.UploadSwitch()->click();
    EXPECT_TRUE(dialog.UploadEdit()->isEnabled());
    EXPECT_TRUE(dialog.UploadSpin()->isEnabled());
    dialog.UploadSwitch()->click();
    EXPECT_FALSE(dialog.UploadEdit()->isEnabled());
    dialog.DownloadSwitch()->click();
    EXPECT_TRUE(dialog.DownloadEdit()->isEnabled());
    EXPECT_TRUE(dialog.DownloadSpin()->isEnabled());
}

// One Ok scenario: the switch states and box texts set before Ok, the expected log of host calls
// in order, and how many integer messages appear.
struct OkCase {
    const char* name;
    bool up;
    const char* upText;
    bool down;
    const char* downText;
    bool powerOff;
    std::vector<std::string> calls;
    int messages;
};

TEST(SettingsDialog, OkClampsTheLimitsAndAppliesEverything)
{
    // Upload is clamped to 4096 and download to 65535, so 5000 gives 4096 and 999999 gives 65535;
    // an unticked switch gives the highest limit whatever its box holds; with "200" and an empty
    // download box, up is applied as 200 but down keeps 0.
    const std::vector<OkCase> cases = {
        {"ticked limits pass",
         true,
         "300",
         true,
         "2000",
         false,
         {"flags 11", "up 300", "down 2000", "shutdown 0", "report 0"},
         0},
        {"upload lowered to 4096",
         true,
         "5000",
         true,
         "65535",
         false,
         {"flags 11", "up 4096", "down 65535", "shutdown 0", "report 0"},
         0},
        {"download lowered to 65535",
         true,
         "4096",
         true,
         "999999",
         true,
         {"flags 11", "up 4096", "down 65535", "shutdown 1", "report 0"},
         0},
        {"unticked switches give the highest limits",
         false,
         "12",
         false,
         "34",
         false,
         {"flags 00", "up 4096", "down 65535", "shutdown 0", "report 0"},
         0},
        // The upload box is read first: empty, it stops the reading, and both values keep
        // what they held (0); the rest is applied all the same.
        {"empty upload box", true, "", true, "700", false, {"flags 11", "up 0", "down 0", "shutdown 0", "report 0"}, 1},
        {"empty download box",
         true,
         "200",
         true,
         "",
         false,
         {"flags 11", "up 200", "down 0", "shutdown 0", "report 0"},
         1},
        {"empty box under an unticked switch is still read",
         false,
         "",
         false,
         "5",
         false,
         {"flags 00", "up 4096", "down 65535", "shutdown 0", "report 0"},
         1},
    };
    for (const OkCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.values.isUploadLimit = c.up;
        host.values.isDownLoadLimit = c.down;
        Settings dialog(host);
        // The texts are set after construction and replace what the dialog loaded from the host.
        dialog.UploadEdit()->setText(QString::fromUtf8(c.upText));
        dialog.DownloadEdit()->setText(QString::fromUtf8(c.downText));
        dialog.PowerOffSwitch()->setChecked(c.powerOff);
        // open() shows the dialog without blocking, so the click returns at once; afterwards the
        // dialog must be hidden and its result stays Rejected.
        dialog.open();
        dialog.OkButton()->click();
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(dialog.integerMessages, c.messages);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

TEST(SettingsDialog, BoxesTakeDigitsOnlyUpToTheirLength)
{
    RecordingHost host;
    host.values.isUploadLimit = true;
    host.values.isDownLoadLimit = true;
    Settings dialog(host);
    dialog.UploadEdit()->clear();
    dialog.UploadEdit()->setFocus();
    // insert goes through the box's input check, which refuses the whole string when any character
    // is not a digit.
    dialog.UploadEdit()->insert(QStringLiteral("12a")); // refused as a whole
    EXPECT_EQ(dialog.UploadEdit()->text(), QString());
    // One character at a time: the upload box stops at 4 digits, and the download box below stops
    // at 6.
    for (QChar c : QStringLiteral("123456")) dialog.UploadEdit()->insert(QString(c));
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("1234"));
    dialog.DownloadEdit()->clear();
    for (QChar c : QStringLiteral("12345678")) dialog.DownloadEdit()->insert(QString(c));
    EXPECT_EQ(dialog.DownloadEdit()->text(), QStringLiteral("123456"));
}

TEST(SettingsDialog, SpinArrowsStepWithinTheirRange)
{
    RecordingHost host;
    host.values.isUploadLimit = true;
    host.values.uploadLimit = 4095;
    Settings dialog(host);
    // Stepping stays within the spin's range: 4095+1 gives 4096, a second step stays at 4096, and
    // 0−1 stays 0.
    dialog.UploadSpin()->Step(1);
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("4096"));
    dialog.UploadSpin()->Step(1);
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("4096"));
    dialog.UploadEdit()->setText(QStringLiteral("0"));
    dialog.UploadSpin()->Step(-1);
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("0"));
    // The arrow keys in the box step too.
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    // Key_Up in the edit box steps by one, turning 0 into 1.
    QCoreApplication::sendEvent(dialog.UploadEdit(), &up);
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("1"));
}

TEST(SettingsDialog, RestoreDefaultsResetsAtOnceAndStaysOpen)
{
    RecordingHost host;
    // Ticked switches and non-zero limits, so every field the reset clears can be seen to change.
    host.values = {300, true, 900, true, true};
    Settings dialog(host);
    dialog.open();
    dialog.RestoreButton()->click();
    // The reset calls only ResetSettings on the host, none of the single setters.
    EXPECT_EQ(host.calls, std::vector<std::string>{"reset"});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.UploadSwitch()->isChecked());
    EXPECT_FALSE(dialog.DownloadSwitch()->isChecked());
    EXPECT_FALSE(dialog.PowerOffSwitch()->isChecked());
    EXPECT_FALSE(dialog.FeedbackSwitch()->isChecked());
    EXPECT_EQ(dialog.UploadEdit()->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog.DownloadEdit()->text(), QStringLiteral("0"));
    for (QWidget* w : {static_cast<QWidget*>(dialog.UploadEdit()), static_cast<QWidget*>(dialog.UploadSpin()),
                       static_cast<QWidget*>(dialog.DownloadEdit()), static_cast<QWidget*>(dialog.DownloadSpin())})
        EXPECT_FALSE(w->isEnabled());
    // After a reset the spin bounds differ from the 4096 seen on opening: 9999 for upload, 4000
    // for download.
    EXPECT_EQ(dialog.UploadSpin()->Upper(), 9999);
    EXPECT_EQ(dialog.DownloadSpin()->Upper(), 4000);

    // Cancel afterwards applies nothing more; the defaults are already stored.
    dialog.CancelButton()->click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"reset"});
}

TEST(SettingsDialog, EnterDoesNothingAndEscClosesWithoutApplying)
{
    RecordingHost host;
    Settings dialog(host);
    dialog.open();
    // Enter is sent to the dialog itself, to an edit box and to the Ok button; none may close the
    // dialog or call the host.
    for (QWidget* target : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(dialog.UploadEdit()),
                            static_cast<QWidget*>(dialog.OkButton())}) {
        for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &press);
        }
    }
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(host.calls.empty());

    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Esc closes the dialog, but unlike Ok it applies nothing.
    QCoreApplication::sendEvent(&dialog, &esc);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(host.calls.empty());
}

} // namespace
} // namespace morv::downloader
