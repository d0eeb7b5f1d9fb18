/*
 * Splits the host's byte stream into control frames, which act on the controller itself, and data,
 * which goes to the processor the route selects. A frame start after enough silence is held in
 * held_ until four bytes are there or the hold runs out; then take_frame() applies it or
 * release_held() passes the bytes on as data. Replies come back through one Tap per processor,
 * which drops those of the unrouted one. The caller supplies the time, which tick() keeps from
 * running backwards, and should call tick() again by next_event_ms().
 */
#include "line_controller.h"

#include <algorithm>

namespace torvane {
namespace sim {

const char *frame_event(uint8_t target, uint8_t value)
{
    switch (target) {
    case kTargetDownload:
        if (value == kDownloadEnter)
            return "download-enter";
        if (value == kDownloadLeave)
            return "download-leave";
        return "download-unknown";
    case kTargetRoute:
        if (value == kRouteMaster)
            return "route-master";
        if (value == kRouteCm)
            return "route-cm";
        return "route-unknown";
    case kTargetMasterPins: {
        static const char *const names[4] = {"master-hold-loader", "master-run-loader",
                                             "master-hold-app", "master-run-app"};
        // The two pins form the index, boot choice worth 2 and reset worth 1: 0x10 gives 1,
        // master-run-loader, and 0x30 gives 3, master-run-app.
        return names[((value & kMasterBootApp) ? 2 : 0) + ((value & kMasterResetReleased) ? 1 : 0)];
    }
    case kTargetCmPins: {
        static const char *const names[4] = {"cm-hold-bootrom", "cm-run-bootrom",
                                             "cm-hold-firmware", "cm-run-firmware"};
        return names[((value & kCmBootFlash) ? 2 : 0) + ((value & kCmResetReleased) ? 1 : 0)];
    }
    default:
        return "unknown";
    }
}

void LineController::Tap::send(const uint8_t *data, size_t len)
{
    // The route is a switch on the line: an unrouted processor talks to nobody.
    if (owner_.route_ == route_)
        owner_.line_.send(data, len);
    else
        sim_debug("line: %zu byte(s) of the unrouted %s lost", len,
                  route_ == Route::Master ? "Master" : "CM");
}

LineController::LineController(SubDevice &master, SubDevice &cm, ByteSink &line)
    : master_(master), cm_(cm), line_(line), master_tap_(*this, Route::Master),
      cm_tap_(*this, Route::Cm)
{
    master_.attach(&master_tap_);
    cm_.attach(&cm_tap_);
}

LineController::~LineController()
{
    // The taps are members and end with this object, while the devices may live on, so they must
    // not keep pointers to them.
    master_.attach(nullptr);
    cm_.attach(nullptr);
}

void LineController::power_on(double t_ms)
{
    now_ms_ = t_ms;
    last_rx_ms_ = t_ms;
    held_len_ = 0;
    route_ = Route::Cm;
    download_mode_ = false;
    master_pins_ = kPowerOnPins;
    cm_pins_ = kPowerOnPins;
    master_.release_reset(BootMode::Main, t_ms);
    cm_.release_reset(BootMode::Main, t_ms);
}

namespace {
// A frame the device knows, whole: only such a one is taken on the benefit
// of a doubt, as data rarely looks like it.
bool known_frame(const uint8_t *b, size_t avail)
{
    // The length is tested first, so the other bytes are read only when they exist. The XOR of a
    // valid frame is 0: in AA AA 80 80 the equal pairs cancel out.
    if (avail < kFrameBytes || b[0] != kFrameStart || (b[0] ^ b[1] ^ b[2] ^ b[3]) != 0)
        return false;
    return b[2] == kTargetDownload || b[2] == kTargetRoute || b[2] == kTargetMasterPins ||
           b[2] == kTargetCmPins;
}
} // namespace

void LineController::host_bytes(const uint8_t *data, size_t len, double t_ms, double late_ms)
{
    // A hold that ran out before t_ms must be released first, or the new bytes would complete a
    // frame that came too slowly.
    tick(t_ms);
    const double t = now_ms_;
    if (len == 0)
        return;

    size_t i = 0;
    // Silence can only lie before the first byte of a call, so a start byte further in is data
    // unless the lateness scan below takes it.
    if (held_len_ == 0 && data[0] == kFrameStart) {
        const double quiet = t - last_rx_ms_;
        // The bytes before may have arrived up to their own lateness earlier.
        if (quiet >= kFrameQuietMs) {
            held_quiet_ms_ = quiet;
            held_since_ms_ = t;
            held_[held_len_++] = data[i++];
        } else if (quiet + last_late_ms_ >= kFrameQuietMs && known_frame(data, len)) {
            // For example, 30 ms of measured silence after bytes that were up to 25 ms late may
            // really have been 55, which reaches the 50 needed.
            take_late_frame(data, quiet + last_late_ms_, t);
            i = kFrameBytes;
        }
    }
    // Ends when the bytes run out or finish_held() empties held_; what follows the frame is then
    // handled as data.
    while (held_len_ > 0 && i < len) {
        held_[held_len_++] = data[i++];
        if (held_len_ == kFrameBytes)
            finish_held(t);
    }
    size_t run = i; // first byte not yet passed on
    for (; late_ms >= kFrameQuietMs && i < len; ++i) {
        // The first byte's pause is the one before the bytes, handled above.
        if (i == 0 || !known_frame(data + i, len - i))
            continue;
        // Bytes before the frame go out first, as the frame may change the route or reset the
        // processor they were meant for.
        if (i > run)
            routed().host_bytes(data + run, i - run, t);
        take_late_frame(data + i, late_ms, t);
        // Three here and one from the loop step past the four frame bytes: a frame at 5 leaves run
        // and the next i at 9.
        i += kFrameBytes - 1;
        run = i + 1;
    }
    if (run < len)
        routed().host_bytes(data + run, len - run, t);
    last_rx_ms_ = t;
    last_late_ms_ = late_ms;
}

void LineController::tick(double now_ms)
{
    now_ms = std::max(now_ms, now_ms_);
    const double hold_end = held_since_ms_ + kFrameHoldMs;
    if (held_len_ > 0 && now_ms >= hold_end) {
        // The models live up to the hold's end before the bytes reach them.
        master_.tick(hold_end);
        cm_.tick(hold_end);
        release_held(hold_end);
    }
    now_ms_ = now_ms;
    master_.tick(now_ms);
    cm_.tick(now_ms);
}

// The end of a hold counts as an event; without it a caller sleeping until this time could leave
// held bytes waiting.
double LineController::next_event_ms() const
{
    double next = std::min(master_.next_event_ms(), cm_.next_event_ms());
    if (held_len_ > 0)
        next = std::min(next, held_since_ms_ + kFrameHoldMs);
    return next;
}

void LineController::finish_held(double t_ms)
{
    // The checksum alone decides here: after real silence a frame with an unknown target is taken
    // and logged too, though it changes nothing.
    if ((held_[0] ^ held_[1] ^ held_[2] ^ held_[3]) == 0)
        take_frame(t_ms);
    else
        release_held(t_ms);
}

void LineController::release_held(double t_ms)
{
    const size_t n = held_len_;
    held_len_ = 0;
    sim_debug("line: %.3f ms: %zu byte(s) that began like a frame passed on", t_ms, n);
    routed().host_bytes(held_, n, t_ms);
}

void LineController::take_late_frame(const uint8_t *frame, double quiet_ms, double t_ms)
{
    // Nothing is held at this point, so held_ is free to carry the frame to take_frame().
    std::copy(frame, frame + kFrameBytes, held_);
    held_len_ = kFrameBytes;
    held_quiet_ms_ = quiet_ms;
    sim_debug("line: %.3f ms: frame taken on %.3f ms the simulator was late", t_ms, quiet_ms);
    take_frame(t_ms);
}

void LineController::take_frame(double t_ms)
{
    ControlFrame frame;
    frame.t_ms = t_ms;
    frame.quiet_ms = held_quiet_ms_;
    std::copy(held_, held_ + kFrameBytes, frame.bytes);
    frame.event = frame_event(frame.target(), frame.value());
    held_len_ = 0;

    sim_debug("line: %.3f ms: frame %02X %02X %02X %02X (%s)", t_ms, frame.bytes[0],
              frame.bytes[1], frame.bytes[2], frame.bytes[3], frame.event);
    if (log_)
        log_->record(frame);

    const uint8_t value = frame.value();
    switch (frame.target()) {
    case kTargetDownload:
        // An unknown value leaves the mode as it was.
        if (value == kDownloadEnter || value == kDownloadLeave)
            download_mode_ = value == kDownloadEnter;
        break;
    case kTargetRoute:
        if (value == kRouteMaster)
            route_ = Route::Master;
        else if (value == kRouteCm)
            route_ = Route::Cm;
        break;
    case kTargetMasterPins:
        apply_pins(master_, master_pins_, value, kMasterResetReleased, kMasterBootApp, t_ms);
        break;
    case kTargetCmPins:
        apply_pins(cm_, cm_pins_, value, kCmResetReleased, kCmBootFlash, t_ms);
        break;
    default:
        break;
    }
}

void LineController::apply_pins(SubDevice &dev, uint8_t &pins, uint8_t value, uint8_t reset_bit,
                                uint8_t boot_bit, double t_ms)
{
    // Only a change of the reset bit acts on the device, and the boot bit counts at the moment of
    // release. For the Master, 0x20 holds it and a following 0x10 releases it into the loader;
    // going from 0x30 to 0x10 merely stores the pins.
    const bool was_released = pins & reset_bit;
    const bool released = value & reset_bit;
    pins = value;
    if (was_released && !released)
        dev.hold_reset(t_ms);
    else if (!was_released && released)
        dev.release_reset((value & boot_bit) ? BootMode::Main : BootMode::Loader, t_ms);
}

} // namespace sim
} // namespace torvane
