/*
 * Reset edges set the running flag and boot mode that the accessors report, while host bytes are
 * only counted in a debug line and dropped.
 */
#include "sub_device.h"

namespace torvane {
namespace sim {

const char *boot_mode_name(BootMode mode)
{
    return mode == BootMode::Main ? "main" : "loader";
}

void PlaceholderDevice::host_bytes(const uint8_t *data, size_t len, double t_ms)
{
    (void)data;
    sim_debug("%s: %.3f ms: ignored %zu byte(s)", name_.c_str(), t_ms, len);
}

void PlaceholderDevice::hold_reset(double t_ms)
{
    // mode_ is left alone, so while held mode() still gives the last release's choice, or Main
    // before the first.
    running_ = false;
    sim_debug("%s: %.3f ms: reset held", name_.c_str(), t_ms);
}

void PlaceholderDevice::release_reset(BootMode mode, double t_ms)
{
    running_ = true;
    mode_ = mode;
    sim_debug("%s: %.3f ms: running (%s)", name_.c_str(), t_ms, boot_mode_name(mode));
}

} // namespace sim
} // namespace torvane
