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

struct DevSimOptions {
    std::string link_path; // required: symlink to the pty slave
    std::string log_path;  // frame log (truncated); empty: none
    std::string state_dir; // empty: state kept in memory only
    int pace_baud = 0;     // 0: answer at once; else hold each byte 10 bit times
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
