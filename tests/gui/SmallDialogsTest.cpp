// The information list, the result dialog with its installer rule, the save-folder question
// and the power-off countdown.
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "GuiTestSupport.h"
#include "app/gui/CDlgDownloadShow.h"
#include "app/gui/CDlgSavePathCheck.h"
#include "app/gui/CmvInformation.h"
#include "app/gui/Desktop.h"
#include "app/gui/PowerOffCountdown.h"
#include "support/ChildDescriptors.h"
#include "support/TempDir.h"

namespace morv::downloader {
namespace {

using test::AnswerNextModal;
using test::WaitUntil;

// Records what it is asked to open and answers at once.
class FakeDesktop : public Desktop {
public:
    // Passed to every OpenFile callback; set to false, the callback reports failure with the
    // reason "no handler", which drives the launch-failure path.
    bool handlerStarts = true;
    std::vector<QUrl> urls;
    // Each OpenFile call appends its path and working folder in call order, so a test can check
    // both how many launches happened and which file was opened.
    std::vector<std::pair<QString, QString>> files; // path, working folder

    void OpenUrl(const QUrl& url) override { urls.push_back(url); }
    void OpenFile(const QString& path, const QString& folder, OpenDone done) override
    {
        files.emplace_back(path, folder);
        // The callback runs before OpenFile returns, so the dialog's handling of the launch result
        // happens inside the click under test, with an empty message on success.
        done(handlerStarts, handlerStarts ? QString() : QStringLiteral("no handler"));
    }
};

// Every row gets the same size, done and elapsed figures; the speed is stored without "/S", so the
// suffix seen in the table comes from the dialog.
DownloadInfoRow Row(const char* url, const char* status, const char* speed)
{
    DownloadInfoRow row;
    row.url = QString::fromUtf8(url);
    row.status = QString::fromUtf8(status);
    row.total = QStringLiteral("120.00 MB");
    row.done = QStringLiteral("60.00 MB");
    row.elapsed = QStringLiteral("00:02:00");
    row.speed = QString::fromUtf8(speed);
    return row;
}

TEST(InformationDialog, ShowsSevenColumnsAndOneRowPerFile)
{
    DownloadInfoTable table;
    // The dialog takes a callable that returns the table; this table is default-built and
    // untouched, and the list must come out with no rows.
    CmvInformation empty([&] { return table; });
    EXPECT_EQ(empty.windowTitle(), QStringLiteral("下载信息"));
    EXPECT_EQ(empty.Heading()->text(), QStringLiteral("URL连接下载信息(若采用分段下载，则代表分段信息)"));
    const QStringList headings = {QStringLiteral("序号"),    QStringLiteral("链接"),     QStringLiteral("状态"),
                                  QStringLiteral("已下载"),  QStringLiteral("文件大小"), QStringLiteral("花费时间"),
                                  QStringLiteral("平均速度")};
    // Expected pixel widths, in the same order as the headings.
    const int widths[] = {30, 180, 50, 90, 90, 90, 120};
    ASSERT_EQ(empty.List()->columnCount(), 7);
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(empty.List()->horizontalHeaderItem(c)->text(), headings[c]);
        EXPECT_EQ(empty.List()->columnWidth(c), widths[c]);
    }
    EXPECT_EQ(empty.List()->rowCount(), 0);

    // Only the first count rows are shown; row 3 is filled but lies beyond the count, so the list
    // must still have exactly 3 rows.
    table.count = 3;
    table.rows[0] = Row("http://h/a.zip", "Finished", "1.00 MB");
    table.rows[1] = Row("http://h/b.zip", "Downloading", "512.00 KB");
    table.rows[2] = Row("http://h/c.zip", "NULL", "0KB");
    table.rows[3] = Row("http://h/stale.zip", "NULL", "0KB"); // beyond the count
    CmvInformation three([&] { return table; });
    ASSERT_EQ(three.List()->rowCount(), 3);
    // The columns are not in Row's field order: done (60.00 MB) comes before total (120.00 MB),
    // and the serial number starts at 1.
    const QStringList first = {QStringLiteral("1"),        QStringLiteral("http://h/a.zip"), QStringLiteral("Finished"),
                               QStringLiteral("60.00 MB"), QStringLiteral("120.00 MB"),      QStringLiteral("00:02:00"),
                               QStringLiteral("1.00 MB/S")};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(three.List()->item(0, c)->text(), first[c]) << c;
    EXPECT_EQ(three.List()->item(1, 0)->text(), QStringLiteral("2"));
    EXPECT_EQ(three.List()->item(2, 0)->text(), QStringLiteral("3"));
    // Even the "0KB" speed gets the "/S" suffix.
    EXPECT_EQ(three.List()->item(2, 6)->text(), QStringLiteral("0KB/S"));
}

TEST(InformationDialog, TakesItsFiguresOnceWhenItOpens)
{
    DownloadInfoTable table;
    table.count = 1;
    table.rows[0] = Row("http://h/a.zip", "Downloading", "1.00 KB");
    int reads = 0;
    CmvInformation dialog([&] {
        ++reads;
        return table;
    });
    // Changed after construction but before show: the list keeps 1.00 KB and reads stays 1, so the
    // figures are taken in the constructor and not again on show.
    table.rows[0].speed = QStringLiteral("9.00 KB");
    dialog.show();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(dialog.List()->item(0, 6)->text(), QStringLiteral("1.00 KB/S"));
    // A new dialog over the same table sees 9.00 KB, so the old figure above comes from the first
    // dialog's own copy.
    CmvInformation again([&] { return table; });
    EXPECT_EQ(again.List()->item(0, 6)->text(), QStringLiteral("9.00 KB/S"));
}

TEST(ResultDialog, ListsEveryFileWithItsResultAndPath)
{
    DownloadFileList files;
    files.fileCount = 3;
    // Three different result codes for the three files; the expected text below shows the wording
    // each code produces.
    files.result = {0, 1, 4, 4, 4, 4, 4, 4};
    files.savedPath[0] = QStringLiteral("/games/setup.exe");
    files.savedPath[1] = QStringLiteral("/games/data.pak");
    files.savedPath[2] = QStringLiteral("/games/extra.pak");
    FakeDesktop desktop;
    // The last argument is the callback run after a successful install launch; none is needed
    // because Install is never clicked here.
    CDlgDownloadShow dialog(&files, desktop, nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("下载结果显示"));
    EXPECT_EQ(dialog.InstallButton()->text(), QStringLiteral("安装"));
    EXPECT_TRUE(dialog.InstallButton()->isEnabled());
    EXPECT_EQ(dialog.StatusLine()->text(), QStringLiteral("文件已下载完毕,请进行游戏安装..."));
    // The product title of the embedded defaults starts each file's line.
    EXPECT_EQ(dialog.ResultText(), QStringLiteral("Quelith安装包下载成功\r\n保存路径:/games/setup.exe\r\n"
                                                  "Quelith安装包下载失败\r\n保存路径:/games/data.pak\r\n"
                                                  "Quelith安装包未开始\r\n保存路径:/games/extra.pak\r\n"));
    // ResultText ends lines with "\r\n", but the box shows plain newlines: 3 files times 2 lines
    // each gives 6 newlines and no carriage return.
    EXPECT_EQ(dialog.ResultBox()->toPlainText().count(QLatin1Char('\n')), 6);
    EXPECT_FALSE(dialog.ResultBox()->toPlainText().contains(QLatin1Char('\r')));

    // A count above the capacity is capped, so the text holds 8 save-path lines, one per entry.
    files.fileCount = 20; // never more than the 8 entries
    CDlgDownloadShow many(&files, desktop, nullptr);
    EXPECT_EQ(many.ResultText().count(QStringLiteral("保存路径:")), 8);
}

TEST(ResultDialog, ExtensionAsTheInstallerRuleSeesIt)
{
    // Only the text from the last dot of the last path element counts, with its case kept: a dot
    // in a folder name gives "", a bare ".exe" name still counts, and backslashes separate
    // elements as well.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/g/setup.exe", ".exe"}, {"/g/SETUP.EXE", ".EXE"},   {"/g/setup.exe2", ""}, {"/g.exe/setup", ""},
        {"/g/.exe", ".exe"},      {"C:\\g\\a.b.exe", ".exe"}, {"/g/setup", ""},      {"/g/a.tar", ".tar"},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(PathExtension(QString::fromUtf8(path)), QString::fromUtf8(ext)) << path;
    // The folder keeps its trailing separator.
    EXPECT_EQ(PathFolder(QStringLiteral("/games/pkg/setup.exe")), QStringLiteral("/games/pkg/"));
}

struct InstallCase {
    const char* name;
    std::vector<const char*> saved;
    std::uint32_t doneCount;
    const char* opened; // "" when nothing is opened
};

TEST(ResultDialog, InstallOpensTheFirstDoneExeAndReportsOnce)
{
    // Only the first doneCount saved paths are searched, and the first one ending in exactly
    // lowercase ".exe" is opened; with doneCount 1, the exe at index 1 of the last case is never
    // reached.
    const std::vector<InstallCase> cases = {
        {"bin then exe", {"/g/a.bin", "/g/sub/setup.exe"}, 2, "/g/sub/setup.exe"},
        {"upper case is not run", {"/g/SETUP.EXE"}, 1, ""},
        {"longer extension is not run", {"/g/setup.exe2"}, 1, ""},
        {"only the first of two", {"/g/one.exe", "/g/two.exe"}, 2, "/g/one.exe"},
        {"nothing done", {"/g/setup.exe"}, 0, ""},
        {"exe beyond the done files", {"/g/a.bin", "/g/setup.exe"}, 1, ""},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFileList files;
        files.fileCount = static_cast<std::uint32_t>(c.saved.size());
        files.doneCount = c.doneCount;
        for (std::size_t i = 0; i < c.saved.size(); ++i) files.savedPath[i] = QString::fromUtf8(c.saved[i]);
        FakeDesktop desktop;
        int reports = 0;
        CDlgDownloadShow dialog(&files, desktop, [&] { ++reports; });
        // open() shows the dialog without blocking, so the click below can run and result()
        // reflects how it closed.
        dialog.open();
        dialog.InstallButton()->click();
        // Install accepts and closes the dialog whether or not anything was launched.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        if (*c.opened) {
            ASSERT_EQ(desktop.files.size(), 1u);
            const QString opened = QString::fromUtf8(c.opened);
            EXPECT_EQ(desktop.files[0].first, opened);
            // The installer is started with its own folder as the working folder.
            EXPECT_EQ(desktop.files[0].second, PathFolder(opened));
            // The report callback runs once, and only when the launch started.
            EXPECT_EQ(reports, 1);
        } else {
            EXPECT_TRUE(desktop.files.empty());
            EXPECT_EQ(reports, 0);
        }
    }
}

// Counts the failure messages instead of showing them.
class QuietResult : public CDlgDownloadShow {
public:
    using CDlgDownloadShow::CDlgDownloadShow;
    QStringList failures;

protected:
    // Records the path and reason, joined by a space, in place of the message the dialog would
    // show, so no message box stops the test.
    void ShowLaunchFailure(const QString& path, const QString& reason) override
    {
        failures << path + QLatin1Char(' ') + reason;
    }
};

TEST(ResultDialog, AnInstallerThatDoesNotStartIsShownAndNotReported)
{
    DownloadFileList files;
    files.fileCount = 1;
    files.doneCount = 1;
    files.savedPath[0] = QStringLiteral("/g/setup.exe");
    FakeDesktop desktop;
    desktop.handlerStarts = false;
    int reports = 0;
    QuietResult dialog(&files, desktop, [&] { ++reports; });
    dialog.open();
    dialog.InstallButton()->click();
    // A launch that did not start is not reported, its failure is passed on once with the
    // desktop's reason, and the dialog still closes.
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(dialog.failures, QStringList{QStringLiteral("/g/setup.exe no handler")});
    EXPECT_FALSE(dialog.isVisible());
}

TEST(SystemDesktop, TellsWhetherTheOpenerStartedAHandler)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        const char* opener;
        const char* argument;
        bool started;
    };
    // "true" and "false" stand for an opener that found a handler or not; "sleep" for one that
    // runs its handler in the foreground; a missing program for no opener at all.
    const Case cases[] = {
        {"true", "x", true},
        {"false", "x", false},
        {"/nonexistent/opener", "x", false},
        {"sleep", "10", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        // The window in which a failing opener must have exited: wide enough for a loaded
        // machine to start and end "false", far shorter than the sleeping opener.
        SystemDesktop desktop(QString::fromUtf8(c.opener), 2000);
        bool answered = false;
        bool started = false;
        QString message;
        // The answer may come after OpenFile returns, once the opener's fate is known, so the test
        // waits on the answered flag below.
        desktop.OpenFile(QString::fromUtf8(c.argument), folder.path(), [&](bool s, const QString& m) {
            answered = true;
            started = s;
            message = m;
        });
        ASSERT_TRUE(WaitUntil([&] { return answered; }));
        EXPECT_EQ(started, c.started);
        // A message comes with a failure and only with a failure.
        EXPECT_EQ(message.isEmpty(), c.started);
    }
}

// The opener, for a file and for a web page, gets standard input, output and error only, and
// what it opens as one argument.
TEST(SystemDesktop, OpenerHoldsOnlyStandardDescriptors)
{
    const knbt::test::TempDir folder;
    const std::string lister = folder / "opener";
    // The lister program writes the arguments it received to lister.args and its open descriptors
    // to lister.fds.
    knbt::test::WriteDescriptorLister(lister);
    // Records which descriptors of this process are inheritable, so each case can check that
    // launching the opener left them as they were.
    const knbt::test::InheritableDescriptors inheritable;
    SystemDesktop desktop(QString::fromStdString(lister), 2000);
    const QString file = QString::fromStdString(folder / "setup.exe");
    // The query holds a space, an ampersand and a semicolon; the expected argument below shows the
    // URL arrives as one argument with only the space percent-encoded.
    const QUrl page(QStringLiteral("http://127.0.0.1:1/indexPage.do?a=1&b=two words;c"));
    std::optional<bool> started;
    struct Case {
        const char* name;
        std::function<void()> open;
        std::string argument;
    };
    const Case cases[] = {
        {"file",
         [&] {
             desktop.OpenFile(file, QString::fromStdString(folder.path()),
                              [&](bool s, const QString&) { started = s; });
         },
         file.toStdString()},
        {"web page", [&] { desktop.OpenUrl(page); }, "http://127.0.0.1:1/indexPage.do?a=1&b=two%20words;c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's descriptor list, so the wait below sees this case's output.
        std::remove((lister + ".fds").c_str());
        c.open();
        ASSERT_TRUE(WaitUntil([&] { return knbt::test::FileExists(lister + ".fds"); }));
        EXPECT_EQ(knbt::test::ReadFile(lister + ".args"), c.argument + "\n");
        // Only the standard input, output and error descriptors may be open in the opener.
        EXPECT_EQ(knbt::test::ExtraDescriptors(knbt::test::ReadFile(lister + ".fds")), std::vector<std::string>{});
        EXPECT_TRUE(inheritable.Unchanged());
    }
    // The file case's callback may arrive after the lister has written its files, so the test
    // waits for it separately.
    EXPECT_TRUE(WaitUntil([&] { return started.has_value(); }));
    EXPECT_EQ(started, std::optional<bool>(true));
}

TEST(SavePathDialog, ShowsTheFolderAndItsQuestion)
{
    // Without a folder, the dialog shows placeholder text both as its folder text and in the box.
    CDlgSavePathCheck none(nullptr);
    EXPECT_EQ(none.FolderText(), QStringLiteral("没有设置路径."));
    EXPECT_EQ(none.FolderBox()->toPlainText(), QStringLiteral("没有设置路径."));
    EXPECT_EQ(none.windowTitle(), QStringLiteral("文件保存目录确定"));
    EXPECT_EQ(none.FirstLine()->text(), QStringLiteral("您所选择的文件保存路径"));
    EXPECT_EQ(none.SecondLine()->text(), QStringLiteral("确认将文件保存在该目录?"));
    EXPECT_EQ(none.OkButton()->text(), QStringLiteral("确定"));
    EXPECT_EQ(none.CancelButton()->text(), QStringLiteral("取消"));

    // A 259-character folder path must be shown whole, without being cut.
    const QString longest = QStringLiteral("/") + QString(258, QLatin1Char('d'));
    CDlgSavePathCheck whole(&longest);
    EXPECT_EQ(whole.FolderBox()->toPlainText(), longest);

    const QString folder = QStringLiteral("/home/user/游戏");
    CDlgSavePathCheck ok(&folder);
    ok.open();
    ok.OkButton()->click();
    EXPECT_EQ(ok.result(), QDialog::Accepted);
    CDlgSavePathCheck cancel(&folder);
    cancel.open();
    cancel.CancelButton()->click();
    EXPECT_EQ(cancel.result(), QDialog::Rejected);
}

TEST(PowerOff, CountdownConfirmsUnlessCancelledAndOnlyThePowerOffCallsTheBackend)
{
    int calls = 0;
    // The second argument is the countdown length; it is the number shown in the dialog text
    // checked below.
    PowerOffCountdown countdown(
        [&] {
            ++calls;
            return true;
        },
        1);
    // With nobody answering the countdown, ConfirmPowerOff returns true when it runs out and still
    // does not call the backend; only PowerOffNow calls it.
    EXPECT_TRUE(countdown.ConfirmPowerOff());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(countdown.PowerOffNow());
    EXPECT_EQ(calls, 1);

    PowerOffCountdown cancelled(
        [&] {
            ++calls;
            return true;
        },
        60);
    QString shown;
    // Handles the next modal dialog: it keeps the shown text and clicks cancel, so ConfirmPowerOff
    // returns false without reaching the backend.
    AnswerNextModal([&](QWidget* w) {
        auto* dialog = qobject_cast<PowerOffCountdownDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        shown = dialog->Text()->text();
        dialog->CancelButton()->click();
    });
    EXPECT_FALSE(cancelled.ConfirmPowerOff());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(shown, QStringLiteral("下载完毕，60 秒后自动关机。"));

    // PowerOffNow passes on the backend's false.
    PowerOffCountdown refused([] { return false; }, 1);
    EXPECT_FALSE(refused.PowerOffNow());
}

} // namespace
} // namespace morv::downloader
