/*
 * Wraps a job's clock and port so that raising one shared flag makes its polling loops run out by
 * themselves. Once the flag is up, the port's reads report no data while the clock's reads jump
 * ahead, so a loop waiting for a byte meets both silence and an expired limit. Writes, purges and
 * baud changes still reach the inner port.
 */
#include "cancel.h"

#include <algorithm>
#include <memory>

namespace torvane {

int64_t CancellableClock::leap_ms()
{
    if (std::this_thread::get_id() == owner_)
        return 0;
    // The leap grows with each read instead of staying fixed, so a limit measured from a start
    // that was itself read after the cancel still expires: start at +100000, next read at +200000.
    if (flag_.cancelled())
        return leap_ms_.fetch_add(kCancelLeapMs) + kCancelLeapMs;
    return leap_ms_.load();
}

int64_t CancellableClock::now_ms()
{
    return inner_.now_ms() + leap_ms();
}

void CancellableClock::sleep_ms(int ms)
{
    while (ms > 0) {
        if (flag_.cancelled()) {
            inner_.sleep_ms(std::min(ms, kCancelledPauseMs));
            return;
        }
        // A 120 ms sleep runs as 50, 50 and 20, with the flag checked before each part.
        const int slice = std::min(ms, kCancelSliceMs);
        inner_.sleep_ms(slice);
        ms -= slice;
    }
}

int64_t CancellableClock::wall_seconds()
{
    // The countdowns that read whole seconds see one leap per read as well.
    return inner_.wall_seconds() + leap_ms() / 1000;
}

namespace {
class CancellablePort : public PortIo {
public:
    CancellablePort(PortIo *inner, const CancelFlag &flag) : inner_(inner), flag_(flag) {}
    int set_baud(int baud) override { return inner_->set_baud(baud); }
    int input_waiting() override { return flag_.cancelled() ? 0 : inner_->input_waiting(); }
    int output_waiting() override { return inner_->output_waiting(); }
    int read(uint8_t *buf, int len) override { return flag_.cancelled() ? 0 : inner_->read(buf, len); }
    // Writes go on: the few frames the run still sends are its tail, which
    // returns the device to its application.
    int write(const uint8_t *buf, int len) override { return inner_->write(buf, len); }
    int write_within(const uint8_t *buf, int len, int ms) override { return inner_->write_within(buf, len, ms); }
    int wait(int events, int timeout_ms) override
    {
        while (!flag_.cancelled()) {
            const int slice = std::min(timeout_ms, kCancelSliceMs);
            const int got = inner_->wait(events, slice);
            timeout_ms -= slice;
            // A quiet slice goes round again until the time is used up; any nonzero result returns
            // at once.
            if (got != 0 || timeout_ms <= 0)
                return got;
        }
        return 0;
    }
    int purge(int which) override { return inner_->purge(which); }

private:
    std::unique_ptr<PortIo> inner_;
    const CancelFlag &flag_;
};
} // namespace

PortOpener cancellable_opener(const CancelFlag &flag, PortOpener inner)
{
    // The flag is captured by reference, so it must outlive both the opener and the ports it
    // makes.
    return [&flag, inner](const std::string &name, int baud, PortIo **out) -> int {
        PortIo *io = nullptr;
        const int rc = inner(name, baud, &io);
        if (rc != PORT_OK || !io) {
            *out = nullptr;
            return rc != PORT_OK ? rc : PORT_ERR_FAIL;
        }
        *out = new CancellablePort(io, flag);
        return PORT_OK;
    };
}

} // namespace torvane
