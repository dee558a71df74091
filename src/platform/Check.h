#pragma once

// A cheap check of what the code relies on and cannot show in its types: the thread a call is
// made on, a backend installed before use. A failed check stops the program with the message,
// so misuse shows in the tests instead of as a rare crash later. On in test and developer
// builds (PIMLO_CHECKS); nothing in a plain release build.

#include <cstdio>
#include <cstdlib>

#ifdef PIMLO_CHECKS
#define PIMLO_CHECK(condition, message)                                                              \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, message, #condition); \
            std::abort();                                                                            \
        }                                                                                            \
    } while (false)
#else
#define PIMLO_CHECK(condition, message) \
    do {                                \
    } while (false)
#endif
