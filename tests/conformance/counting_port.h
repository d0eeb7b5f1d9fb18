// A port back end seen through a counter of the calls made into it. A wait
// that spins calls the back end thousands of times a second; one that
// sleeps, a few times per rule or arrival. Unlike a CPU share over a short
// window, a noisy machine cannot blur that difference.
#pragma once

#include <string>

#include "serial/port_io.h"

namespace torvane {

class CountingPort : public PortIo {
public:
    explicit CountingPort(PortIo *inner) : inner_(inner) {}
    ~CountingPort() override { delete inner_; }
    CountingPort(const CountingPort &) = delete;
    CountingPort &operator=(const CountingPort &) = delete;

    long calls = 0;
    long waits = 0, reads = 0, writes = 0; // of them

    int set_baud(int baud) override { return ++calls, inner_->set_baud(baud); }
    int input_waiting() override { return ++calls, inner_->input_waiting(); }
    int output_waiting() override { return ++calls, inner_->output_waiting(); }
    int read(uint8_t *buf, int len) override { return ++calls, ++reads, inner_->read(buf, len); }
    int write(const uint8_t *buf, int len) override { return ++calls, ++writes, inner_->write(buf, len); }
    int write_within(const uint8_t *buf, int len, int ms) override
    {
        return ++calls, ++writes, inner_->write_within(buf, len, ms);
    }
    int wait(int events, int timeout_ms) override { return ++calls, ++waits, inner_->wait(events, timeout_ms); }
    int purge(int which) override { return ++calls, inner_->purge(which); }

    std::string summary() const
    {
        return std::to_string(calls) + " calls (" + std::to_string(waits) + " waits, " + std::to_string(reads)
            + " reads, " + std::to_string(writes) + " writes)";
    }

private:
    PortIo *inner_;
};

} // namespace torvane
