// Stopping a running job from outside its thread (a signal, a Stop button)
// without touching the worker's code paths: the job's clock and port are
// wrapped so that, once cancelled, every time-bounded wait ends at its next
// check and nothing more is heard from the device. The run then falls through
// to its tail, whose frames return the device to its application, and closes
// the port as usual.
#pragma once

#include <atomic>
#include <thread>

#include "serial/clock.h"
#include "serial/serial.h"

namespace torvane {

class CancelFlag {
public:
    // Any thread; async-signal-safe (a lock-free atomic store).
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// How far each clock read leaps once cancelled: beyond every limit of the
// line and the phases (the longest, the firmware's 20 s ready window).
constexpr int64_t kCancelLeapMs = 100000;
// A sleep or a wait is cut into slices this long so a cancel ends it soon.
constexpr int kCancelSliceMs = 50;

// The longest pause once cancelled: the device takes a control frame only
// after a quiet line, so the tail's pauses are shortened, never dropped.
constexpr int kCancelledPauseMs = 100;

// A clock that runs `inner` until cancelled; afterwards a pause lasts at most
// kCancelledPauseMs and, on any thread but the one that made the clock (the
// front end's, whose progress line and durations stay true), every read of
// the time is kCancelLeapMs past the one before.
class CancellableClock : public Clock {
public:
    CancellableClock(Clock &inner, const CancelFlag &flag)
        : inner_(inner), flag_(flag), owner_(std::this_thread::get_id())
    {
    }
    int64_t now_ms() override;
    void sleep_ms(int ms) override;
    int64_t wall_seconds() override;

private:
    int64_t leap_ms(); // the leap to add to a read of the time now

    Clock &inner_;
    const CancelFlag &flag_;
    const std::thread::id owner_;
    std::atomic<int64_t> leap_ms_{0};
};

// Opens ports through `inner` and wraps them: once cancelled, nothing is ever
// waiting to be read and a wait in progress ends within a slice.
PortOpener cancellable_opener(const CancelFlag &flag, PortOpener inner = platform_open_port);

} // namespace torvane
