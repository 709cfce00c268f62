#include "support/QtTestEnvironment.h"

#include "support/Wait.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace knbt::test {

namespace {

int g_argc = 1;
char* g_argv[] = {program_invocation_short_name, nullptr};

QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform lacks window masks, raising and pointer grabs (the widget-level grab
// that buttons rely on still works); its notices about them are noise.
void QuietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("This plugin does not support"))) return;
    if (g_previousHandler) g_previousHandler(type, context, message);
}

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        g_previousHandler = qInstallMessageHandler(QuietMessages);
        app_ = std::make_unique<QApplication>(g_argc, g_argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

bool WaitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const Clock::time_point end = Deadline(timeout);
    while (!done()) {
        if (Clock::now() >= end) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace knbt::test
