// A port in virtual time whose far end is a simulator model: what the host
// writes reaches the model at once, what the model sends can be read at once.
#pragma once

#include <deque>

#include "serial/clock.h"
#include "serial/port_io.h"
#include "serial/serial.h"
#include "sim/sub_device.h"

namespace torvane {

// Joins a host-side port to a simulated device without threads or real time. Host writes go
// straight into the model, whose output comes back through send() into a queue that the reads
// empty. Both sides share the virtual clock: the model is ticked to the current time before its
// output is looked at, and wait() is what moves the clock on. The clock and the model are held by
// reference and must outlive the port.
class ModelPort : public PortIo, public sim::ByteSink {
public:
    ModelPort(VirtualClock &clock, sim::SubDevice &model) : clock_(clock), model_(model) { model_.attach(this); }
    ~ModelPort() override { model_.attach(nullptr); }

    // ByteSink: the model's bytes.
    void send(const uint8_t *data, size_t len) override { rx_.insert(rx_.end(), data, data + len); }

    int set_baud(int) override { return PORT_OK; }
    int input_waiting() override
    {
        run_model();
        return int(rx_.size());
    }
    int output_waiting() override { return 0; }
    int read(uint8_t *buf, int len) override
    {
        run_model();
        int n = 0;
        while (n < len && !rx_.empty()) {
            buf[n++] = rx_.front();
            rx_.pop_front();
        }
        return n;
    }
    int write(const uint8_t *buf, int len) override
    {
        model_.host_bytes(buf, size_t(len), ms());
        written += len;
        return len;
    }
    int write_within(const uint8_t *buf, int len, int) override { return write(buf, len); }
    int wait(int events, int timeout_ms) override
    {
        // Writes never block here, so a wait that includes TX returns at once, without ticking the
        // model or moving the clock, even if RX was asked for too.
        if (events & PORT_EVENT_TX)
            return PORT_EVENT_TX;
        run_model();
        if (!rx_.empty())
            return PORT_EVENT_RX;
        const double next = model_.next_event_ms();
        if (next <= ms() + timeout_ms) {
            // Truncating alone could stop short of a fractional event time, so the clock goes to
            // the next whole ms after it: an event at 104.3 moves it to 105. An event right at the
            // deadline, say 110, ends the wait at 111.
            clock_.advance_to(int64_t(next) + 1);
            run_model();
            if (!rx_.empty())
                return PORT_EVENT_RX;
            // The event produced no bytes for the host. The wait ends early with 0, so a caller
            // must judge elapsed time by the clock, not by this result.
            return 0;
        }
        clock_.sleep_ms(timeout_ms);
        return 0;
    }
    int purge(int which) override
    {
        if (which & PORT_PURGE_RX) {
            // Ticking first brings in output already due by now, so the purge drops it too instead
            // of leaving it for the next read.
            run_model();
            rx_.clear();
        }
        return PORT_OK;
    }

    // The model's own time: the virtual clock's ms.
    double ms() const { return double(clock_.now_ms()); }
    long written = 0;

private:
    void run_model() { model_.tick(ms()); }

    VirtualClock &clock_;
    sim::SubDevice &model_;
    std::deque<uint8_t> rx_;
};

// An opener that puts `port` under a Serial (the port outlives the Serial's use).
inline PortOpener model_opener(ModelPort &port)
{
    return [&port](const std::string &, int, PortIo **out) {
        // A forwarding wrapper gives each open its own heap object. Deleting that object leaves
        // the model port, its queue and its attachment intact, so the same port can be opened
        // again.
        struct Borrowed : PortIo {
            explicit Borrowed(PortIo &p) : p(p) {}
            int set_baud(int b) override { return p.set_baud(b); }
            int input_waiting() override { return p.input_waiting(); }
            int output_waiting() override { return p.output_waiting(); }
            int read(uint8_t *buf, int len) override { return p.read(buf, len); }
            int write(const uint8_t *buf, int len) override { return p.write(buf, len); }
            int write_within(const uint8_t *buf, int len, int ms) override { return p.write_within(buf, len, ms); }
            int wait(int events, int t) override { return p.wait(events, t); }
            int purge(int which) override { return p.purge(which); }
            PortIo &p;
        };
        *out = new Borrowed(port);
        return int(PORT_OK);
    };
}

} // namespace torvane
