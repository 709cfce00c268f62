#include "app/gui/ReportSender.h"

#include <QThreadPool>

#include "app/core/Statistics.h"

namespace morv::downloader {

namespace {

// Reports go out one after the other, in the order of their events.
QThreadPool& Pool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

} // namespace

void SendReportInBackground(int result, KNBT_DOWNLOADER handle)
{
    std::string query = BuildStatisticsQuery(result, handle);
    Pool().start([query = std::move(query)] { SendStatistics(query); });
}

void SendReportInBackgroundCallback(int32_t result, KNBT_DOWNLOADER handle)
{
    SendReportInBackground(result, handle);
}

bool WaitForReports(std::chrono::milliseconds timeout)
{
    return Pool().waitForDone(static_cast<int>(timeout.count()));
}

} // namespace morv::downloader
