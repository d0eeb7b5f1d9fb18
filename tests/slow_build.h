// How many times slower than a plain build this one may run: real-time upper
// bounds of the tests are multiplied by it. Sanitizers raise it; so can
// TORVANE_TIME_SCALE in the environment (a valgrind run, a crowded machine).
// Lower bounds never scale: they come from the rules, not from the machine.
#pragma once

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TORVANE_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TORVANE_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TORVANE_TEST_TSAN 1
#endif

namespace torvane {

inline double slow_build_factor()
{
#if defined(TORVANE_TEST_TSAN)
    double f = 5;
#elif defined(TORVANE_TEST_ASAN)
    double f = 3;
#else
    double f = 1;
#endif
    if (const char *env = std::getenv("TORVANE_TIME_SCALE")) {
        const double v = std::atof(env);
        if (v > f)
            f = v;
    }
    return f;
}

// `ms` of margin as this build needs it.
inline int slow_ms(int ms) { return int(ms * slow_build_factor()); }

} // namespace torvane
