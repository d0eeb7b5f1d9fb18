/*
 * Hands out one clock that holds no state, so threads can share it without a lock; its intervals
 * do not jump when the calendar time is changed.
 */
#include "clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace torvane {

namespace {
class RealClock : public Clock {
public:
    int64_t now_ms() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_ms(int ms) override
    {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int64_t wall_seconds() override { return static_cast<int64_t>(std::time(nullptr)); }
};
} // namespace

Clock &real_clock()
{
    // Built on the first call, so static initialisers elsewhere can already use it.
    static RealClock clock;
    return clock;
}

} // namespace torvane
