// The whole simulated device on a pseudo-terminal, run on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_model.h"
#include "sim_common.h"

namespace torvane {
namespace sim {

class SubDevice;

constexpr int kDefaultPaceBaud = 115200;
constexpr int kMaxPaceBaud = 4000000;
constexpr int kAdapterPacketBytes = 62;   // data bytes in an FTDI full-speed packet (64 less 2 status)
constexpr int kMaxAdapterLatencyMs = 255; // the largest latency timer such adapters take

// The device (see device_model.h) on a pseudo-terminal. Models given in
// place of the built-in ones are used only by the simulator's thread until
// stop() returns; the line going away closes the pty.
struct DevSimOptions : ModelOptions {
    std::string link_path; // required: symlink to the pty slave
    std::string log_path;  // frame log (truncated); empty: none
    std::string state_dir; // empty: state kept in memory only
    int pace_baud = 0;     // 0: no line time; else 10 bit times a byte, both ways
    // A USB-serial adapter between device and host: it holds the device's
    // bytes until its receive packet is full or this long after the first
    // byte it holds came in. 0: no adapter.
    int adapter_latency_ms = 0;
};

class DevSim {
public:
    DevSim();
    ~DevSim(); // stops
    DevSim(const DevSim &) = delete;
    DevSim &operator=(const DevSim &) = delete;

    // Opens the state, the log, the pty and last the link, then starts the
    // thread. Returns SIM_OK when the link is ready to be opened, else a
    // negative sim_return, and then no link is made.
    int start(const DevSimOptions &options);
    // Ends the thread and removes the link. Safe to call more than once.
    void stop();
    bool running() const;

    // Valid from a successful start() until stop().
    const std::string &slave_path() const;
    // Why the last start() failed, for people.
    const std::string &last_error() const;

    // The line speeds the tool had set when its bytes came, each change once
    // (read from the pseudo-terminal's settings). Any thread.
    std::vector<int> line_speeds() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace sim
} // namespace torvane
