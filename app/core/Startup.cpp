/*
 * Builds the start-up context in a fixed order: the product defaults from the embedded INI, then
 * the start case parsed from the one-text command line, then the per-user work folder named after
 * the product. The title and the configuration address become UTF-16 through the ANSI code page;
 * the other INI values stay 8-bit strings.
 */
#include "app/core/Startup.h"

#include "platform/PrivateFolder.h"
#include "platform/TextCodec.h"
#include "res/IniDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::downloader {

namespace {

QString Ansi(const std::string& text)
{
    return QString::fromStdU16String(platform::StringToWString(text, platform::kCodePageAnsi));
}

// A single path element: no "/", no zero byte, and neither "." nor "..", so joining it to the base
// folder cannot climb out of it or reach further down.
bool PlainFolderName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

ProductDefaults ProductDefaults::FromEmbeddedIni()
{
    ProductDefaults d;
    d.productName = ReadEmbeddedIniValue(kIniProductName);
    d.installPacketSize = ParseInstallPacketSize(ReadEmbeddedIniValue(kIniInstallPacketSize));
    d.productTitle = Ansi(ReadEmbeddedIniValue(kIniProductTitle));
    d.configUrl = Ansi(ReadEmbeddedIniValue(kIniConfigureFileDownloadUrl));
    d.productRegistryKey = ReadEmbeddedIniValue(kIniProductRegistryKey);
    d.singleApplicationMutex = ReadEmbeddedIniValue(kIniSingleApplicationMutex);
    d.statisticsUrl = ReadEmbeddedIniValue(kIniStatisticsUrl);
    d.websiteUrl = ReadEmbeddedIniValue(kIniWebsiteUrl);
    return d;
}

QString CommandLineOf(const QStringList& arguments)
{
    return arguments.mid(1).join(u' ');
}

StartCase ParseCommandLine(const QString& commandLine)
{
    StartCase start;
    const qsizetype semicolon = commandLine.indexOf(u';');
    if (semicolon < 0) return start;
    const QStringView before = QStringView(commandLine).left(semicolon);
    if (before.endsWith(u"bin_start")) {
        start.binStart = true;
        const QString url = commandLine.mid(semicolon + 1);
        // 260 characters are still accepted; 261 or more leave updateUrl empty while binStart
        // stays set.
        if (url.size() <= kUpdateUrlLimit)
            start.updateUrl = url;
        else
            // Refused rather than cut: the copy's download of an empty address fails and the
            // old build is started again.
            LOG(ERROR) << "the new build's address is longer than " << kUpdateUrlLimit << " characters and is refused";
    } else if (before.endsWith(u"updateFailed")) {
        start.updateFailed = true;
    }
    return start;
}

bool EnsureDirectory(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // stat follows links, so a link to an existing folder counts as present; mkdir makes only the
    // last level and fails when the parent is missing.
    if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (::mkdir(native.constData(), 0700) != 0) {
        LOG(ERROR) << "Create Directory Failed!";
        return false;
    }
    return true;
}

bool PreparePrivateFolder(const QString& path, QString* error)
{
    std::string why;
    if (platform::PreparePrivateFolder(QFile::encodeName(path).toStdString(), &why)) return true;
    *error = QFile::decodeName(QByteArray::fromStdString(why));
    return false;
}

QString WorkFolderFor(const std::string& productName)
{
    QString base = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    // An unset, empty or relative XDG_CACHE_HOME falls back to the home folder: "cache" is
    // ignored, giving "<home>/.cache/<name>".
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        // Not QDir::homePath(): it takes a relative $HOME as it is, which made the folder under
        // the current folder.
        const std::string home = platform::HomeFolder();
        if (home.empty()) return {};
        base = QFile::decodeName(QByteArray::fromStdString(home)) + QLatin1String("/.cache");
    }
    // Example: "a/b" or ".." is replaced by the built-in default, while "Prod" gives
    // "<base>/Prod".
    const std::string name = PlainFolderName(productName) ? productName : std::string(kIniProductName.builtInDefault);
    return base + u'/' + QFile::decodeName(QByteArray::fromStdString(name));
}

QString WorkFolderRefusedText(const QString& folder, const QString& reason)
{
    return QStringLiteral("工作文件夹无法使用, 程序将退出。\n文件夹: %1\n原因: %2").arg(folder, reason);
}

bool InitializeContext(AppContext& context, const QStringList& arguments, QString* error)
{
    context.defaults = ProductDefaults::FromEmbeddedIni();
    context.startCase = ParseCommandLine(CommandLineOf(arguments));
    // Joined with a backslash, the registry separator: "<key>\Setting".
    context.settingKey = context.defaults.productRegistryKey + "\\Setting";
    context.workFolder = WorkFolderFor(context.defaults.productName);
    // Set before the folder is checked, so on a false return the context still holds the refused
    // path for WorkFolderRefusedText.
    context.logFolder = context.workFolder;
    return PreparePrivateFolder(context.workFolder, error);
}

} // namespace morv::downloader
