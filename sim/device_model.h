// The whole device behind its line, with no transport: its Master and CM, the
// line controller between them and the faults of the line itself. The
// simulator's pty thread runs one in real time; a test can run the same one
// in virtual time, so both meet one device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cm_device.h"
#include "line_controller.h"
#include "master_bootloader.h"
#include "sim_common.h"
#include "sub_device.h"

namespace torvane {
namespace sim {

class FrameLog;
class StateDir;

// Faults of the line itself, between the host and the device: each byte is
// counted from the device's power-on, from 1; 0 turns a fault off.
struct LineFaults {
    long drop_rx = 0;      // the Nth byte from the host is lost
    long corrupt_rx = 0;   // the Nth byte from the host arrives with bit 0 flipped
    long drop_tx = 0;      // the Nth byte to the host is lost
    long corrupt_tx = 0;   // the Nth byte to the host arrives with bit 0 flipped
    int late_ms = 0;       // every byte to the host leaves this much later
    long noise = 0;        // a junk byte (0x7E) goes before every Nth byte to the host
    long silent_after = -1; // the device sends nothing after its first N bytes; -1: never
};

struct ModelOptions {
    // Models to run instead of the built-in ones; not owned.
    SubDevice *master = nullptr;
    SubDevice *cm = nullptr;
    // The built-in Master: a named target (see master_preset) and its faults.
    std::string master_preset = kDefaultMasterPreset;
    MasterFaults master_faults;
    // The built-in CM's password, boot time and faults.
    CmOptions cm_options;
    // The line goes away once this many bytes came from the host; 0: never.
    long hangup_after_bytes = 0;
    LineFaults line_faults;
};

// Where the device's bytes go once on the line: each piece with the moment it
// leaves the device, the line's lateness included.
class Wire {
public:
    virtual ~Wire() = default;
    virtual void put(double t_ms, const uint8_t *data, size_t len) = 0;
};

class DeviceModel {
public:
    // `state` and `wire` outlive the model. Check error() before use.
    DeviceModel(const ModelOptions &options, StateDir &state, Wire &wire);
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // Why the model cannot run ("" when it can).
    const std::string &error() const { return error_; }
    void set_frame_log(FrameLog *log) { line_->set_frame_log(log); }

    // Both processors released into their main program at t_ms.
    void power_on(double t_ms) { line_->power_on(t_ms); }
    // The host's bytes that arrived at t_ms (see LineController::host_bytes
    // for `late_ms`); the answers to them start then. False once the line
    // has gone: its count of host bytes reached, or the CM's probe asked for it.
    bool host_bytes(const uint8_t *data, size_t len, double t_ms, double late_ms = 0);
    // Runs what fell due by now_ms, also once the line has gone; false then.
    bool tick(double now_ms);
    double next_event_ms() const { return line_->next_event_ms(); }
    bool gone() const { return gone_; }

private:
    // The controller's bytes for the host: the line's faults, then the wire.
    class Faulty : public ByteSink {
    public:
        explicit Faulty(DeviceModel &owner) : owner_(owner) {}
        void send(const uint8_t *data, size_t len) override { owner_.to_host(data, len); }

    private:
        DeviceModel &owner_;
    };
    void to_host(const uint8_t *data, size_t len);
    bool check_cm_hangup();

    Wire &wire_;
    LineFaults faults_;
    long hangup_after_;
    std::unique_ptr<SubDevice> own_master_;
    std::unique_ptr<CmDevice> own_cm_;
    Faulty faulty_{*this};
    std::unique_ptr<LineController> line_;
    std::string error_;

    double answer_ms_ = 0;   // when the bytes being answered came, or the tick's time
    long host_in_ = 0;       // bytes from the host, before the line's faults
    long host_seen_ = 0;     // bytes that reached the device
    long sent_ = 0;          // bytes the device sent, faults not counted
    bool gone_ = false;
    std::vector<uint8_t> faulted_;
    std::vector<uint8_t> out_;
};

} // namespace sim
} // namespace torvane
