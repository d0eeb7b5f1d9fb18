// One clock for every pause, elapsed-time measure and wall-clock read, so
// tests can run the line's time limits in virtual time.
#pragma once

#include <cstdint>

namespace torvane {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds; only differences mean anything.
    virtual int64_t now_ms() = 0;
    virtual void sleep_ms(int ms) = 0;
    // Calendar time in whole seconds.
    virtual int64_t wall_seconds() = 0;
};

// The process-wide real clock (steady clock, thread sleeps, time()).
Clock &real_clock();

// Virtual time for tests: sleeping advances it, nothing else does.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(int64_t start_ms = 1000) : t_(start_ms) {}
    int64_t now_ms() override { return t_; }
    void sleep_ms(int ms) override { if (ms > 0) t_ += ms; }
    int64_t wall_seconds() override { return 1700000000 + t_ / 1000; }
    void advance_to(int64_t t) { if (t > t_) t_ = t; }
private:
    int64_t t_;
};

} // namespace torvane
