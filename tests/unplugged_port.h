// A USB adapter pulled out mid-run, in virtual time: from the write that
// `goes` picks (that write included) every call answers as a back end on a
// vanished adapter does (port_io.h). Each such call costs 1 ms, so a loop
// that spins on the failures still ends, and shows in `calls`.
#pragma once

#include <QByteArray>

#include <functional>

#include "serial/clock.h"
#include "serial/port_io.h"

namespace torvane {

struct Unplug {
    explicit Unplug(VirtualClock &c) : clock(c) {}
    VirtualClock &clock;
    std::function<bool(const QByteArray &written)> goes;
    bool gone = false;
    int64_t goneAt = -1; // virtual ms
    long calls = 0;      // made into the gone line

    bool call()
    {
        if (!gone)
            return false;
        ++calls;
        clock.sleep_ms(1);
        return true;
    }
};

class UnpluggedPort : public PortIo {
public:
    UnpluggedPort(PortIo *inner, Unplug &unplug) : inner_(inner), u_(unplug) {}
    ~UnpluggedPort() override { delete inner_; }
    UnpluggedPort(const UnpluggedPort &) = delete;
    UnpluggedPort &operator=(const UnpluggedPort &) = delete;

    int set_baud(int baud) override { return u_.call() ? PORT_ERR_FAIL : inner_->set_baud(baud); }
    int input_waiting() override { return u_.call() ? PORT_ERR_GONE : inner_->input_waiting(); }
    int output_waiting() override { return u_.call() ? PORT_ERR_GONE : inner_->output_waiting(); }
    int read(uint8_t *buf, int len) override { return u_.call() ? PORT_ERR_GONE : inner_->read(buf, len); }
    int write(const uint8_t *buf, int len) override { return write_within(buf, len, 1000); }
    int write_within(const uint8_t *buf, int len, int ms) override
    {
        if (!u_.gone && u_.goes && u_.goes(QByteArray(reinterpret_cast<const char *>(buf), len))) {
            u_.gone = true;
            u_.goneAt = u_.clock.now_ms();
        }
        return u_.call() ? PORT_ERR_GONE : inner_->write_within(buf, len, ms);
    }
    // As the back ends: a receive wait sleeps out its time, a send wait
    // returns at once so the next write reports the failure.
    int wait(int events, int timeout_ms) override
    {
        if (!u_.call())
            return inner_->wait(events, timeout_ms);
        if (events & PORT_EVENT_TX)
            return PORT_EVENT_TX;
        u_.clock.sleep_ms(timeout_ms);
        return 0;
    }
    int purge(int which) override { return u_.call() ? PORT_ERR_FAIL : inner_->purge(which); }

private:
    PortIo *inner_;
    Unplug &u_;
};

} // namespace torvane
