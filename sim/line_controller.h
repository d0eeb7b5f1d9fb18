// The device's line controller: takes control frames off the line, keeps the
// route and the pins of the two processors, and passes every other byte on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_log.h"
#include "sub_device.h"

namespace torvane {
namespace sim {

constexpr uint8_t kFrameStart = 0xAA;
constexpr size_t kFrameBytes = 4;
constexpr double kFrameQuietMs = 50.0; // host silence a frame must follow
constexpr double kFrameHoldMs = 20.0;  // longest a partial frame is held

constexpr uint8_t kTargetDownload = 0x80;
constexpr uint8_t kTargetRoute = 0x81;
constexpr uint8_t kTargetMasterPins = 0x42;
constexpr uint8_t kTargetCmPins = 0x44;

constexpr uint8_t kDownloadEnter = 0x80;
constexpr uint8_t kDownloadLeave = 0x00;
constexpr uint8_t kRouteMaster = 0x08;
constexpr uint8_t kRouteCm = 0x21;

constexpr uint8_t kMasterResetReleased = 1u << 4;
constexpr uint8_t kMasterBootApp = 1u << 5;
constexpr uint8_t kCmResetReleased = 1u << 6;
constexpr uint8_t kCmBootFlash = 1u << 7;
constexpr uint8_t kPowerOnPins = 0xFF; // both released into their main program

enum class Route { Master, Cm };

// Event name of a frame in the log, such as "download-enter" or "master-run-loader".
const char *frame_event(uint8_t target, uint8_t value);

class LineController {
public:
    // `line` takes the bytes for the host; none of the three is owned.
    LineController(SubDevice &master, SubDevice &cm, ByteSink &line);
    ~LineController();
    LineController(const LineController &) = delete;
    LineController &operator=(const LineController &) = delete;

    void set_frame_log(FrameLog *log) { log_ = log; }

    // Route to the CM, both processors released into their main program.
    // Host silence counts from here.
    void power_on(double t_ms);

    // Bytes from the host that arrived at t_ms. Runs whatever fell due
    // before t_ms first; an earlier time than the last one counts as the last.
    // `late_ms` is how long they may have waited for the simulator itself (its
    // thread kept off the processor): a host pause may hide in that time, so a
    // complete frame of a known target is taken where the pause could have been.
    void host_bytes(const uint8_t *data, size_t len, double t_ms, double late_ms = 0);
    // Releases a partial frame whose hold ran out and runs the models' timers.
    void tick(double now_ms);
    // When tick() next has something to do (kNever for nothing).
    double next_event_ms() const;

    Route route() const { return route_; }
    uint8_t master_pins() const { return master_pins_; }
    uint8_t cm_pins() const { return cm_pins_; }
    bool download_mode() const { return download_mode_; }
    size_t held_bytes() const { return held_len_; }

private:
    class Tap : public ByteSink {
    public:
        Tap(LineController &owner, Route route) : owner_(owner), route_(route) {}
        void send(const uint8_t *data, size_t len) override;
    private:
        LineController &owner_;
        Route route_;
    };

    SubDevice &routed() { return route_ == Route::Master ? master_ : cm_; }
    void finish_held(double t_ms);
    void release_held(double t_ms);
    void take_frame(double t_ms);
    void take_late_frame(const uint8_t *frame, double quiet_ms, double t_ms);
    static void apply_pins(SubDevice &dev, uint8_t &pins, uint8_t value, uint8_t reset_bit,
                           uint8_t boot_bit, double t_ms);

    SubDevice &master_;
    SubDevice &cm_;
    ByteSink &line_;
    Tap master_tap_;
    Tap cm_tap_;
    FrameLog *log_ = nullptr;

    Route route_ = Route::Cm;
    uint8_t master_pins_ = kPowerOnPins;
    uint8_t cm_pins_ = kPowerOnPins;
    bool download_mode_ = false;

    double now_ms_ = 0;
    double last_rx_ms_ = 0;
    double last_late_ms_ = 0;
    uint8_t held_[kFrameBytes] = {};
    size_t held_len_ = 0;
    double held_since_ms_ = 0;
    double held_quiet_ms_ = 0;
};

} // namespace sim
} // namespace torvane
