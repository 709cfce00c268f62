// Usage reports without blocking the window: the report's query is built on the calling thread
// (it reads the engine's figures of a downloader that may be released right after), and the
// HTTP request runs on a worker. At exit the program waits a bounded time for reports on their
// way.
#ifndef KNBT_APP_GUI_REPORTSENDER_H
#define KNBT_APP_GUI_REPORTSENDER_H

#include <chrono>
#include <string>

#include "engine/knbt.h"

namespace morv::downloader {

// Builds the report now and sends it on a worker.
void SendReportInBackground(int result, KNBT_DOWNLOADER handle);
// The same in the shape of the engine's result callback.
void SendReportInBackgroundCallback(int32_t result, KNBT_DOWNLOADER handle);
// Waits until every report has been sent or `timeout` has passed; true when none is left.
bool WaitForReports(std::chrono::milliseconds timeout);

} // namespace morv::downloader

#endif
