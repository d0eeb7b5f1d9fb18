/*
 * Formats debug messages for one process-wide handler and measures elapsed time on the monotonic
 * clock, which setting the wall clock does not move.
 */
#include "sim_common.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace torvane {
namespace sim {

namespace {
std::atomic<sim_debug_handler> g_debug_handler{nullptr};

double steady_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
} // namespace

void sim_set_debug_handler(sim_debug_handler handler)
{
    g_debug_handler.store(handler);
}

void sim_default_debug_handler(const char *message)
{
    std::fprintf(stderr, "torvane-devsim: %s\n", message);
}

void sim_debug(const char *format, ...)
{
    // Loaded once, so a handler being switched off by another thread cannot turn null between the
    // test and the call.
    sim_debug_handler handler = g_debug_handler.load();
    if (!handler)
        return;
    // Longer messages are cut to 511 characters.
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    handler(buf);
}

MonotonicTime::MonotonicTime() : origin_ms_(steady_ms()) {}

double MonotonicTime::now_ms() const
{
    return steady_ms() - origin_ms_;
}

} // namespace sim
} // namespace torvane
