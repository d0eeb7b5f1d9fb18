// The simulator's whole device (sim::DeviceModel: its Master, CM, line
// controller and line faults) at the far end of a port in virtual time, for
// jobs of the worker that wait out the device's limits without waiting.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "serial/clock.h"
#include "serial/port_io.h"
#include "serial/serial.h"
#include "sim/device_model.h"
#include "sim/state_dir.h"

namespace torvane {

class DeviceLine : private sim::Wire {
public:
    // Calls into the port with no virtual time passing between them that
    // count as a spin: a program that waits lets time pass with each wait.
    static constexpr long kSpinCalls = 100000;

    // The device keeps its state in `stateDir` ("" in memory).
    DeviceLine(VirtualClock &clock, const sim::ModelOptions &options, const std::string &stateDir)
        : clock_(clock), model_(options, opened(state, stateDir), *this)
    {
        model_.power_on(ms());
    }

    sim::StateDir state;
    const std::string &error() const { return model_.error(); }

    // Opens ports on this line; each must be closed by the job's end.
    PortOpener opener()
    {
        return [this](const std::string &, int, PortIo **out) {
            if (model_.gone())
                return int(PORT_ERR_ABSENT);
            *out = new Port(*this);
            return int(PORT_OK);
        };
    }
    int open_ports() const { return open_; }
    // Calls that came without time passing, at most, and whether that was a spin.
    long most_calls_at_once() const { return most_; }
    bool spun() const { return most_ >= kSpinCalls; }

private:
    class Port : public PortIo {
    public:
        explicit Port(DeviceLine &line) : l(line) { ++l.open_; }
        ~Port() override { --l.open_; }
        int set_baud(int) override { return l.call() ? PORT_OK : PORT_ERR_GONE; }
        int input_waiting() override { return l.call() ? int(l.due()) : PORT_ERR_GONE; }
        int output_waiting() override { return l.call() ? 0 : PORT_ERR_GONE; }
        int read(uint8_t *buf, int len) override
        {
            if (!l.call())
                return PORT_ERR_GONE;
            int n = 0;
            const size_t ready = l.due();
            while (n < len && size_t(n) < ready) {
                buf[n++] = l.rx_.front().second;
                l.rx_.pop_front();
            }
            return n;
        }
        int write(const uint8_t *buf, int len) override
        {
            if (!l.call() || !l.model_.host_bytes(buf, size_t(len), l.ms()))
                return l.gone();
            return len;
        }
        int write_within(const uint8_t *buf, int len, int) override { return write(buf, len); }
        int wait(int events, int timeout_ms) override
        {
            // As a real line that went away: an RX wait sleeps out its time.
            if (!l.call()) {
                if (!(events & PORT_EVENT_TX))
                    l.clock_.sleep_ms(timeout_ms);
                return PORT_ERR_GONE;
            }
            if (events & PORT_EVENT_TX)
                return PORT_EVENT_TX;
            if (l.due() > 0)
                return PORT_EVENT_RX;
            const double next = std::min(l.model_.next_event_ms(), l.next_byte_ms());
            if (next > l.ms() + timeout_ms)
                l.clock_.sleep_ms(timeout_ms);
            else
                l.clock_.advance_to(int64_t(next) + 1);
            if (!l.call())
                return PORT_ERR_GONE;
            return l.due() > 0 ? PORT_EVENT_RX : 0;
        }
        int purge(int which) override
        {
            if (!l.call())
                return PORT_ERR_GONE;
            if (which & PORT_PURGE_RX)
                l.rx_.erase(l.rx_.begin(), l.rx_.begin() + long(l.due()));
            return PORT_OK;
        }

    private:
        DeviceLine &l;
    };

    static sim::StateDir &opened(sim::StateDir &state, const std::string &dir)
    {
        state.open(dir);
        return state;
    }
    double ms() const { return double(clock_.now_ms()); }
    // Runs the device up to now; false once its line has gone.
    bool call()
    {
        const int64_t now = clock_.now_ms();
        if (now != lastCallMs_) {
            lastCallMs_ = now;
            callsAtOnce_ = 0;
        }
        most_ = std::max(most_, ++callsAtOnce_);
        // Once a spin has shown, each call lets the millisecond pass that the
        // spin's own time would, so the job still ends and the cell fails on it.
        if (spun())
            clock_.sleep_ms(1);
        if (!model_.tick(ms()))
            return gone(), false;
        return true;
    }
    int gone()
    {
        rx_.clear();
        return PORT_ERR_GONE;
    }
    // The device's bytes that have reached the host by now.
    size_t due() const
    {
        size_t n = 0;
        while (n < rx_.size() && rx_[n].first <= ms())
            ++n;
        return n;
    }
    double next_byte_ms() const { return rx_.empty() ? sim::kNever : rx_.front().first; }
    void put(double t_ms, const uint8_t *data, size_t len) override
    {
        for (size_t i = 0; i < len; ++i)
            rx_.emplace_back(t_ms, data[i]);
    }

    VirtualClock &clock_;
    sim::DeviceModel model_;
    std::deque<std::pair<double, uint8_t>> rx_;
    int open_ = 0;
    int64_t lastCallMs_ = -1;
    long callsAtOnce_ = 0;
    long most_ = 0;
};

} // namespace torvane
