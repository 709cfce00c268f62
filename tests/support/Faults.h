// Real hardware faults and child processes for tests of the fault guard and of code that must
// survive or contain a crash.
#ifndef KNBT_TESTS_SUPPORT_FAULTS_H
#define KNBT_TESTS_SUPPORT_FAULTS_H

#include <functional>

namespace knbt::test {

// Reads a page that is mapped without access: SIGSEGV on the calling thread.
void ReadForbiddenPage();
// Reads a mapped page beyond the end of an empty file: SIGBUS.
void TouchBeyondEndOfFile();
// Divides by zero in the processor: SIGFPE (x86-64; elsewhere a SIGILL).
void DivideByZero();
// Runs an undefined instruction: SIGILL.
void RunIllegalInstruction();

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
// Exit code kChildSkipped means the child could not set up what the test needs.
constexpr int kChildSkipped = 77;
int RunInChild(const std::function<int()>& body);

} // namespace knbt::test

#endif
