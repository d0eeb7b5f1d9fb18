// A processor of the device behind the line controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim_common.h"

namespace torvane {
namespace sim {

// Where a model's bytes to the host go.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void send(const uint8_t *data, size_t len) = 0;
};

// What the boot pin selects when RESET is released.
// Master: Main = application, Loader = serial bootloader.
// CM:     Main = firmware from flash, Loader = boot ROM's serial loader.
enum class BootMode { Main, Loader };

const char *boot_mode_name(BootMode mode);

// Every call comes from the simulator's one thread, with non-decreasing times
// in ms since power-on.
class SubDevice {
public:
    virtual ~SubDevice() = default;

    // The line controller wires this; bytes sent while unrouted are lost.
    void attach(ByteSink *line) { line_ = line; }

    // Bytes from the host, in order, that reached this sub-device at t_ms.
    virtual void host_bytes(const uint8_t *data, size_t len, double t_ms) = 0;
    // Called at least at every time next_event_ms() asked for.
    virtual void tick(double now_ms) { (void)now_ms; }
    virtual double next_event_ms() const { return kNever; }

    // RESET pin edges; the boot pin is sampled at the release.
    virtual void hold_reset(double t_ms) = 0;
    virtual void release_reset(BootMode mode, double t_ms) = 0;

protected:
    void send(const uint8_t *data, size_t len)
    {
        if (line_ && len > 0)
            line_->send(data, len);
    }

private:
    ByteSink *line_ = nullptr;
};

// Stands in until the real model of a processor exists: runs or is held,
// and answers nothing.
class PlaceholderDevice : public SubDevice {
public:
    explicit PlaceholderDevice(const char *name) : name_(name) {}
    void host_bytes(const uint8_t *data, size_t len, double t_ms) override;
    void hold_reset(double t_ms) override;
    void release_reset(BootMode mode, double t_ms) override;

    bool running() const { return running_; }
    BootMode mode() const { return mode_; }

private:
    std::string name_;
    bool running_ = false;
    BootMode mode_ = BootMode::Main;
};

} // namespace sim
} // namespace torvane
