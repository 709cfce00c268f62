// knbt-downloader: the desktop program. Sets up the context, the single instance, the log, the
// usage reports and the engine, then runs the main window with the download controller.
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "app/core/AppContext.h"
#include "app/core/DownloadController.h"
#include "app/core/DownloadEngine.h"
#include "app/core/EngineStart.h"
#include "app/core/StatisticsSource.h"
#include "app/core/SingleInstance.h"
#include "app/core/Startup.h"
#include "app/core/Statistics.h"
#include "app/core/update/ControllerUpdateHost.h"
#include "app/gui/ControllerSettingsHost.h"
#include "app/gui/Desktop.h"
#include "app/gui/MessageBox.h"
#include "app/gui/PRXNDownloadDlg.h"
#include "app/gui/PowerOffCountdown.h"
#include "app/gui/ReportSender.h"
#include "app/gui/TrayIcon.h"
#include "fingerprint/MachineId.h"
#include "platform/SettingsStore.h"

using namespace morv::downloader;

namespace {

// Exit code of a program whose engine did not start.
constexpr int kEngineStartFailedExit = 2;

// Seconds of the power-off countdown.
constexpr int kPowerOffCountdown = 30;

// The feedback page lives on the website's host.
QUrl FeedbackUrl(const QUrl& website)
{
    QUrl url;
    url.setScheme(website.scheme().isEmpty() ? QStringLiteral("http") : website.scheme());
    url.setAuthority(website.authority());
    url.setPath(QStringLiteral("/indexPage.do"));
    return url;
}

bool PowerOffBackend()
{
#ifdef KNBT_DEMO_BUILD
    // The demo never powers the machine off.
    std::printf("power-off requested (stand-in)\n");
    std::fflush(stdout);
    return true;
#else
    return LogindPowerOff();
#endif
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The window lives in the tray: closing a dialog while it is hidden must not end the
    // program. Only the exit path ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    AppContext context;
    QString error;
    if (!InitializeContext(context, QCoreApplication::arguments(), &error)) {
        // The refused folder is the log folder too: glog writes to the temporary folder (its
        // default), and the user, who may have started the program from the desktop, is told.
        google::InitGoogleLogging(argv[0]);
        LOG(ERROR) << "The work folder cannot be used: " << error.toStdString();
        ShowMessageBox(nullptr, QMessageBox::Critical, QStringLiteral("提示"),
                       WorkFolderRefusedText(context.workFolder, error));
        return 1;
    }
    FLAGS_log_dir = context.logFolder.toStdString();
    google::InitGoogleLogging(argv[0]);

    // One program per user; the self-update copy runs beside the program it replaces.
    std::unique_ptr<SingleInstance> instance;
    if (!context.startCase.binStart) {
        instance = std::make_unique<SingleInstance>(QString::fromStdString(context.defaults.singleApplicationMutex),
                                                    context.workFolder);
        if (instance->Claim() == SingleInstance::Role::Second) return 0;
    }

    KnbtStatisticsSource statisticsSource;
    SetStatisticsUrl(context.defaults.statisticsUrl);
    SetStatisticsSource(&statisticsSource);
    SetMachineIdFunction(&knbt::fingerprint::GetMachineId);

    KnbtEngine engine;
    PowerOffCountdown powerOff(&PowerOffBackend, kPowerOffCountdown);
    SystemTrayIcon tray;
    SystemDesktop desktop;

    ControllerServices services;
    services.engine = &engine;
    services.store = &morv::platform::SettingsStore::User();
    services.powerOff = &powerOff;
    services.report = &SendReportInBackground;

    // The controller needs its view and the window its settings: the window comes first and
    // reaches the controller through this pointer once both exist.
    DownloadController* controllerPtr = nullptr;
    std::unique_ptr<ControllerSettingsHost> settingsHost;
    WindowServices windowServices;
    windowServices.tray = &tray;
    windowServices.desktop = &desktop;
    windowServices.infoTable = [&controllerPtr] { return controllerPtr->GetDownloadInfoTable(); };
    windowServices.report = &SendReportInBackground;
    windowServices.productTitle = context.defaults.productTitle;
    windowServices.websiteUrl = QUrl(QString::fromStdString(context.defaults.websiteUrl));
    windowServices.feedbackUrl = FeedbackUrl(windowServices.websiteUrl);

    auto window = std::make_unique<VUviz_OrArivodirOdi>(windowServices);
    DownloadController controller(context, *window, services);
    controllerPtr = &controller;
    settingsHost = std::make_unique<ControllerSettingsHost>(controller);
    window->SetSettingsHost(settingsHost.get());
    context.downPath = controller.Settings().LoadDownPath();
    window->SetSavePath(context.downPath);

    QObject::connect(window.get(), &VUviz_OrArivodirOdi::startClicked, &controller,
                     &DownloadController::OnBnClickedStart);
    QObject::connect(window.get(), &VUviz_OrArivodirOdi::browseClicked, &controller,
                     &DownloadController::OnBnClickedBrowse);
    QObject::connect(window.get(), &VUviz_OrArivodirOdi::exitRequested, &controller,
                     [&controller] { controller.OnCancel(); });
    if (instance)
        QObject::connect(instance.get(), &SingleInstance::showRequested, window.get(),
                         &VUviz_OrArivodirOdi::BringToFront);

    // The version check or, in the self-update copy, the update. Their thread ends with the
    // process, so what it uses lives as long as the process (never deleted). The copy takes the
    // single-instance lock only once the program that started it has exited.
    SingleInstance* updateLock =
        context.startCase.binStart ? new SingleInstance(QString::fromStdString(context.defaults.singleApplicationMutex),
                                                        context.workFolder)
                                   : nullptr;
    auto* updateHost = new ControllerUpdateHost(
        controller,
        [updateLock](int ms) {
            return updateLock == nullptr || updateLock->ClaimWhenFree(std::chrono::milliseconds(ms));
        },
        [updateLock] {
            if (updateLock != nullptr) updateLock->Release();
        });

    std::thread engineStarter;
    QObject::connect(window.get(), &VUviz_OrArivodirOdi::initialised, &controller, [&] {
        const StartCase& start = context.startCase;
        UpdateSettings updateSettings = UpdateSettingsFor(context);
#ifdef KNBT_DEMO_BUILD
        // The demo serves this very program signed as a newer version.
        if (const std::string signedVersion = OwnSignedVersion(); !signedVersion.empty())
            updateSettings.programVersion = signedVersion;
#endif
        controller.BeginStartCase();
        StartUpdateThread(*updateHost, updateSettings, start);
        controller.Start();
        SendReportInBackground(kStatProgramStarted, nullptr);

        // The update copy only replaces the program: it starts no engine.
        if (start.binStart) return;
        // The engine starts on a worker; a failure ends the program once the user has read it.
        EngineStartOptions options;
        options.resultCallback = &SendReportInBackgroundCallback;
        QPointer<VUviz_OrArivodirOdi> view(window.get());
        QPointer<DownloadController> starting(&controller);
        engineStarter = std::thread([&engine, options, view, starting] {
            const bool started = StartEngine(engine, options);
            QMetaObject::invokeMethod(qApp, [started, view, starting] {
                if (started) {
                    if (DownloadController* c = starting.data()) c->OnEngineStarted();
                    return;
                }
                ShowMessageBox(view.data(), QMessageBox::Information, QStringLiteral("Tips"),
                               QString::fromUtf8(kEngineStartFailedText));
                LOG(ERROR) << "BT组件启动失败...";
                if (VUviz_OrArivodirOdi* w = view.data()) w->EndProgram(kEngineStartFailedExit);
            });
        });
    });

    window->show();
    const int code = app.exec();
    updateHost->Detach();
    if (engineStarter.joinable()) engineStarter.join();
    WaitForReports(std::chrono::seconds(5));
    // The exit path has released the downloader and its resume file is on disk. A version
    // check or a torrent thread inside a download ends with the process, as does the engine
    // with the downloads that it seeds: nothing is torn down behind their backs.
    google::FlushLogFiles(google::GLOG_INFO);
    std::fflush(nullptr);
    std::_Exit(code);
}
