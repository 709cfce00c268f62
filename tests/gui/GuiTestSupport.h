// Shared pieces of the window tests: a QApplication on the offscreen platform, waits with
// deadlines scaled for loaded machines, and answers to modal dialogs.
#ifndef KNBT_TESTS_GUI_GUITESTSUPPORT_H
#define KNBT_TESTS_GUI_GUITESTSUPPORT_H

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace morv::downloader::test {

// `base` stretched by KNBT_TEST_TIME_SCALE (a number, default 1) and by 3 under the
// sanitizers: every wait in these tests ends at such a deadline.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);

// Runs events until `done` holds or the scaled deadline passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds base = std::chrono::milliseconds(5000));

// Once a modal widget (a dialog or message box) is open, hands it to `answer`, which closes it.
// Watches until the scaled deadline; a modal that never comes leaves the watch unused.
void AnswerNextModal(const std::function<void(QWidget*)>& answer,
                     std::chrono::milliseconds base = std::chrono::milliseconds(5000));

// The text of a message box, or "" when `w` is none.
QString MessageText(QWidget* w);
// Clicks the message box's button with `text`, or its standard button `button`.
void ClickMessageButton(QWidget* w, int standardButton);

} // namespace morv::downloader::test

#endif
