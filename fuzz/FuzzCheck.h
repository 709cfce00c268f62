// A check that holds in every build of a fuzz target: a broken invariant aborts with a message,
// which libFuzzer and the replay test both report as a failure.
#ifndef KNBT_FUZZ_FUZZCHECK_H
#define KNBT_FUZZ_FUZZCHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
