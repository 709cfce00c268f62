// The Qt part of the test support, built only with the program (KNBT_GUI): every test program
// that links it gets one QApplication on the offscreen platform, made before the first test
// and destroyed after the last, so no test opens a window on the developer's screen.
#ifndef KNBT_TESTS_SUPPORT_QTTESTENVIRONMENT_H
#define KNBT_TESTS_SUPPORT_QTTESTENVIRONMENT_H

#include <chrono>
#include <functional>

namespace knbt::test {

// Runs Qt events until `done` holds (true) or the scaled `timeout` has passed (false, after one
// last look): the wait of tests whose condition needs the event loop to turn.
bool WaitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout);

} // namespace knbt::test

#endif
