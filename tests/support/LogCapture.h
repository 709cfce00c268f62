// Collects what the program logs through glog while it lives (every severity, one line per
// record), for tests that check what is logged and what is not. Header-only: the test programs
// that use it link glog themselves.
#ifndef KNBT_TESTS_SUPPORT_LOGCAPTURE_H
#define KNBT_TESTS_SUPPORT_LOGCAPTURE_H

#include <glog/logging.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace knbt::test {

class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    using google::LogSink::send;
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              std::size_t length) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.append(message, length).append("\n");
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

} // namespace knbt::test

#endif
