// One clock for every pause, elapsed-time measure and wall-clock read, so
// tests can run the line's time limits in virtual time.
#pragma once

#include <atomic>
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

// Virtual time for tests: sleeping advances it, nothing else does. One thread
// moves it (a job's worker); any thread may read it (a window's own).
class VirtualClock : public Clock {
public:
    explicit VirtualClock(int64_t start_ms = 1000) : t_(start_ms) {}
    int64_t now_ms() override { return t_.load(std::memory_order_relaxed); }
    void sleep_ms(int ms) override { if (ms > 0) t_.fetch_add(ms, std::memory_order_relaxed); }
    int64_t wall_seconds() override { return 1700000000 + now_ms() / 1000; }
    void advance_to(int64_t t) { if (t > now_ms()) t_.store(t, std::memory_order_relaxed); }
private:
    std::atomic<int64_t> t_;
};

} // namespace torvane
