/*
 * Triggers real processor and memory faults in the calling thread, and runs a body in a forked
 * child so a test can read an exit status from code that may crash. Each fault function returns
 * normally only if a handler caught the signal and resumed.
 */
#include "support/Faults.h"

#include <cstdio>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace knbt::test {

void ReadForbiddenPage()
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    // PROT_NONE leaves the page with no access, so any read of it faults.
    void* page = mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
    const volatile char* forbidden = static_cast<const volatile char*>(page);
    // volatile forces the read to happen even though its value is thrown away.
    static_cast<void>(*forbidden);
    munmap(page, static_cast<std::size_t>(pageSize));
}

void TouchBeyondEndOfFile()
{
    FILE* file = tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    const std::size_t pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The file from tmpfile is empty, so the whole mapped page lies beyond its end and reading it
    // raises SIGBUS rather than giving zeros.
    void* map = mmap(nullptr, pageSize, PROT_READ, MAP_SHARED, fileno(file), 0);
    if (map == MAP_FAILED) {
        fclose(file);
        throw std::runtime_error("mmap failed");
    }
    static_cast<void>(*static_cast<const volatile char*>(map));
    munmap(map, pageSize);
    fclose(file);
}

void DivideByZero()
{
#if defined(__x86_64__)
    // In assembly, so that neither the compiler nor a sanitizer sees the division coming.
    int quotient = 0;
    // eax is set to 1, cltd sign-extends it into edx, and idivl then divides edx:eax by ecx, which
    // is zero.
    __asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx\n\tmovl %%eax, %0"
                     : "=r"(quotient)
                     :
                     : "eax", "ecx", "edx", "cc");
    static_cast<void>(quotient);
#else
    __builtin_trap();
#endif
}

void RunIllegalInstruction()
{
    __builtin_trap();
}

int RunInChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    // _exit skips the exit handlers and stdio flushes copied from the parent, so the child's exit
    // cannot tear down the parent's state a second time.
    if (pid == 0) _exit(body());
    int status = 0;
    // A failed fork, a failed wait and death by a signal all give -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace knbt::test
