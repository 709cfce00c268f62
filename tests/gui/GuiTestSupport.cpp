#include "GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace morv::downloader::test {

namespace {

int g_argc = 1;
char g_arg0[] = "gui_tests";
char* g_argv[] = {g_arg0, nullptr};

QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform lacks window masks, raising and pointer grabs; its notices are noise.
void QuietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("This plugin does not support"))) return;
    if (g_previousHandler) g_previousHandler(type, context, message);
}

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Never a window on the developer's screen.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        g_previousHandler = qInstallMessageHandler(QuietMessages);
        app = std::make_unique<QApplication>(g_argc, g_argv);
    }
    void TearDown() override { app.reset(); }

    std::unique_ptr<QApplication> app;
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

bool UnderSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace

std::chrono::milliseconds Scaled(std::chrono::milliseconds base)
{
    double scale = 1.0;
    if (const char* text = std::getenv("KNBT_TEST_TIME_SCALE")) {
        const double v = std::atof(text);
        if (v > 0) scale = v;
    }
    if (UnderSanitizer()) scale *= 3;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * scale));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds base)
{
    const long long limit = Scaled(base).count();
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void AnswerNextModal(const std::function<void(QWidget*)>& answer, std::chrono::milliseconds base)
{
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    const long long limit = Scaled(base).count();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, limit, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
            return;
        }
        if (clock->elapsed() > limit) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

QString MessageText(QWidget* w)
{
    auto* box = qobject_cast<QMessageBox*>(w);
    return box ? box->text() : QString();
}

void ClickMessageButton(QWidget* w, int standardButton)
{
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    QAbstractButton* button = box->button(static_cast<QMessageBox::StandardButton>(standardButton));
    ASSERT_NE(button, nullptr);
    button->click();
}

} // namespace morv::downloader::test
