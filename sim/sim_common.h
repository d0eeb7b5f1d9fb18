// Result codes, the debug sink and time helpers shared by the device models.
#pragma once

#include <limits>

namespace torvane {
namespace sim {

// The simulator's results: 0 on success, a negative code on failure.
enum sim_return {
    SIM_OK = 0,
    SIM_ERR_ARG = -1,    // bad argument
    SIM_ERR_FAIL = -2,   // a system call failed
    SIM_ERR_BUSY = -3,   // already running
    SIM_ERR_ABSENT = -4, // nothing stored under that name
};

// "No timed event pending", for next_event_ms() and the like.
constexpr double kNever = std::numeric_limits<double>::infinity();

// Receives one finished message (no line end). Off (nullptr) by default.
typedef void (*sim_debug_handler)(const char *message);
void sim_set_debug_handler(sim_debug_handler handler);
// Writes "torvane-devsim: <message>\n" to stderr.
void sim_default_debug_handler(const char *message);
void sim_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds of the steady clock since this object was made.
class MonotonicTime {
public:
    MonotonicTime();
    double now_ms() const;
private:
    double origin_ms_;
};

} // namespace sim
} // namespace torvane
