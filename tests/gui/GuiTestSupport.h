// Shared pieces of the window tests (the offscreen QApplication and the scaled waits come from
// tests/support): waits that turn the event loop, and answers to modal dialogs.
#ifndef KNBT_TESTS_GUI_GUITESTSUPPORT_H
#define KNBT_TESTS_GUI_GUITESTSUPPORT_H

#include <QString>

#include <chrono>
#include <functional>

#include "support/QtTestEnvironment.h"

class QWidget;

namespace morv::downloader::test {

// Runs events until `done` holds or the scaled deadline passes; returns `done()`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds base = std::chrono::milliseconds(5000))
{
    return knbt::test::WaitProcessingEvents(done, base);
}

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
