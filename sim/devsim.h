// The whole simulated device on a pseudo-terminal, run on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cm_device.h"
#include "master_bootloader.h"
#include "sim_common.h"

namespace torvane {
namespace sim {

class SubDevice;

constexpr int kDefaultPaceBaud = 115200;
constexpr int kMaxPaceBaud = 4000000;
constexpr int kAdapterPacketBytes = 62;   // data bytes in an FTDI full-speed packet (64 less 2 status)
constexpr int kMaxAdapterLatencyMs = 255; // the largest latency timer such adapters take

// Faults of the line itself, between the pty and the device: each byte is
// counted from the simulator's start, from 1; 0 turns a fault off.
struct LineFaults {
    long drop_rx = 0;      // the Nth byte from the host is lost
    long corrupt_rx = 0;   // the Nth byte from the host arrives with bit 0 flipped
    long drop_tx = 0;      // the Nth byte to the host is lost
    long corrupt_tx = 0;   // the Nth byte to the host arrives with bit 0 flipped
    int late_ms = 0;       // every byte to the host leaves this much later
    long noise = 0;        // a junk byte (0x7E) goes before every Nth byte to the host
    long silent_after = -1; // the device sends nothing after its first N bytes; -1: never
};

struct DevSimOptions {
    std::string link_path; // required: symlink to the pty slave
    std::string log_path;  // frame log (truncated); empty: none
    std::string state_dir; // empty: state kept in memory only
    int pace_baud = 0;     // 0: no line time; else 10 bit times a byte, both ways
    // A USB-serial adapter between device and host: it holds the device's
    // bytes until its receive packet is full or this long after the first
    // byte it holds came in. 0: no adapter.
    int adapter_latency_ms = 0;
    // Models to run instead of the built-in ones; not owned, used only by
    // the simulator's thread until stop() returns.
    SubDevice *master = nullptr;
    SubDevice *cm = nullptr;
    // The built-in Master: a named target (see master_preset) and its faults.
    std::string master_preset = kDefaultMasterPreset;
    MasterFaults master_faults;
    // The built-in CM's password, boot time and faults.
    CmOptions cm_options;
    // The line goes away (the pty is closed) once this many bytes came from
    // the host; 0: never.
    long hangup_after_bytes = 0;
    LineFaults line_faults;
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
