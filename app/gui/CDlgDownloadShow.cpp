/*
 * Builds the download result dialog from a DownloadFileList: one text entry per file with its
 * result and save path, plus an Install button that hands the first finished ".exe" to the
 * Desktop. The path helpers split on either '/' or '\\', so both separator styles work. The
 * constructor lays out the controls and fills them through OnInitDialog. OnInstall waits for the
 * desktop's later answer and reaches the dialog again only through a guarded pointer, so it still
 * behaves when the dialog is already gone.
 */
#include "app/gui/CDlgDownloadShow.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

#include "app/gui/Desktop.h"
#include "app/gui/DialogUnits.h"
#include "app/gui/MessageBox.h"
#include "platform/TextCodec.h"
#include "res/IniDefaults.h"

namespace morv::downloader {

namespace {

constexpr int kResultTextMax = 31;
constexpr int kLineMax = 1023;
constexpr int kExtensionMax = 4;

// Result codes other than 0, 1 and 4 give an empty text, so that entry shows no result word.
QString ResultLine(std::uint32_t result)
{
    switch (result) {
    case 0: return QStringLiteral("下载成功");
    case 1: return QStringLiteral("下载失败");
    case 4: return QStringLiteral("未开始");
    default: return QString();
    }
}

// Gives -1 when the path has no separator at all, which makes the callers treat the whole path as
// the file name and the folder as empty.
int LastSeparator(const QString& path)
{
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}

QString ProductTitle()
{
    // The embedded text is in the ANSI code page and is converted to UTF-16 here; it is read again
    // for every entry.
    const std::u16string title =
        platform::StringToWString(ReadEmbeddedIniValue(kIniProductTitle), platform::kCodePageAnsi);
    return QString::fromStdU16String(title);
}

} // namespace

// Example: "C:\dl\setup.exe" gives ".exe"; "a.html" gives an empty string because ".html" has 5
// characters; "dir.v2/file" gives an empty string because only the final component is searched.
QString PathExtension(const QString& path)
{
    const QString name = path.mid(LastSeparator(path) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QString();
    const QString ext = name.mid(dot);
    return ext.size() > kExtensionMax ? QString() : ext;
}

QString PathFolder(const QString& path)
{
    // Example: "C:\dl\setup.exe" gives "C:\dl\"; a bare "setup.exe" gives an empty string.
    return path.left(LastSeparator(path) + 1);
}

CDlgDownloadShow::CDlgDownloadShow(const DownloadFileList* files, Desktop& desktop, std::function<void()> reportStarted,
                                   QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_files(files), m_desktop(desktop), m_reportStarted(std::move(reportStarted)), m_box(new QPlainTextEdit(this)),
      m_status(new QLabel(this)), m_install(new QPushButton(this))
{
    setFixedSize(DialogSize(268, 158));
    UseDialogFont(this);
    m_box->setGeometry(DialogRect(7, 7, 259, 111));
    m_box->setReadOnly(true);
    m_box->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_status->setGeometry(DialogRect(10, 124, 219, 8));
    m_install->setGeometry(DialogRect(212, 136, 50, 15));
    m_install->setAutoDefault(false);
    connect(m_install, &QPushButton::clicked, this, &CDlgDownloadShow::OnInstall);
    OnInitDialog();
}

void CDlgDownloadShow::OnInitDialog()
{
    setWindowTitle(QStringLiteral("下载结果显示"));
    m_install->setText(QStringLiteral("安装"));

    if (m_files) {
        m_text.clear();
        // fileCount is capped at kMaxPackageFiles, so the loop never indexes result or savedPath
        // past that many entries.
        const std::uint32_t count =
            std::min<std::uint32_t>(m_files->fileCount, static_cast<std::uint32_t>(kMaxPackageFiles));
        for (std::uint32_t i = 0; i < count; ++i) {
            const QString result = ResultLine(m_files->result[i]).left(kResultTextMax);
            // Each entry is cut to kLineMax characters as a whole, so an overlong save path loses
            // the end of its own entry, including the trailing CR LF.
            m_text += QStringLiteral("%1安装包%2\r\n保存路径:%3\r\n")
                          .arg(ProductTitle(), result, m_files->savedPath[i])
                          .left(kLineMax);
        }
        // The box shows the lines; a lone carriage return has no glyph of its own here.
        m_box->setPlainText(QString(m_text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }

    m_install->setEnabled(true);
    m_status->setText(QStringLiteral("文件已下载完毕,请进行游戏安装..."));
}

void CDlgDownloadShow::OnInstall()
{
    if (m_files) {
        // Only the first doneCount files are candidates, with the same cap at kMaxPackageFiles.
        const std::uint32_t done =
            std::min<std::uint32_t>(m_files->doneCount, static_cast<std::uint32_t>(kMaxPackageFiles));
        for (std::uint32_t i = 0; i < done; ++i) {
            const QString path = m_files->savedPath[i];
            if (PathExtension(path) != QStringLiteral(".exe")) continue;
            // The dialog closes once the desktop has answered, so the user sees a failure.
            m_install->setEnabled(false);
            // The desktop answers later. The QPointer turns null if the dialog is destroyed in the
            // meantime, and the report function and path are copied so that they stay usable
            // either way.
            QPointer<CDlgDownloadShow> self(this);
            const std::function<void()> report = m_reportStarted;
            m_desktop.OpenFile(path, PathFolder(path), [self, report, path](bool started, const QString& why) {
                if (started && report) report();
                if (CDlgDownloadShow* dialog = self.data(); dialog && !started) dialog->ShowLaunchFailure(path, why);
                // The message's own loop may have ended the dialog.
                if (CDlgDownloadShow* dialog = self.data()) dialog->accept();
            });
            return;
        }
    }
    // When there is no finished ".exe", the dialog closes at once, and nothing is opened or
    // reported.
    accept();
}

void CDlgDownloadShow::ShowLaunchFailure(const QString& path, const QString& reason)
{
    ShowMessageBox(this, QMessageBox::Warning, windowTitle(),
                   QStringLiteral("安装程序无法启动:\n%1\n%2").arg(path, reason));
}

} // namespace morv::downloader
