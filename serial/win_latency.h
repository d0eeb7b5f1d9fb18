// USB-serial adapters on Windows: the FTDI driver keeps its latency timer
// (16 ms unless changed; every short reply of the device waits it out) as
// "LatencyTimer" in the port's device key, beside "PortName". The tool only
// reads it and says where to change it. The keys are walked behind PortKeys,
// so the matching and the message are tested on any platform with a fake.
#pragma once

#include <cstdint>
#include <string>

#include "usb_latency.h"

namespace torvane {

// The hardware keys of the present devices of the Ports class, one at a time.
class PortKeys {
public:
    virtual ~PortKeys() = default;
    // Moves to the next device whose key opens; false when none is left.
    virtual bool next() = 0;
    // A value of the current key, only when it has that type (REG_SZ, REG_DWORD).
    virtual bool read_string(const char *name, std::string &value) = 0;
    virtual bool read_dword(const char *name, uint32_t &value) = 0;
};

// The LatencyTimer of the first device whose PortName is `com` (COMn, case
// ignored); -1 when no device is, or its key has no such DWORD.
int find_latency_timer(const std::string &com, PortKeys &keys);

// At or below this a download loses about a second to the adapter: not
// worth a line.
constexpr int kQuietLatencyMs = 2;

// What the open found, in the run log's form: nothing is asked of the
// driver, so before and after are alike; no port (tty empty) when `ms` < 0.
LatencyRequest windows_latency_found(const std::string &com, int ms);

// One line naming the timer and where to change it, when it is above
// kQuietLatencyMs; empty otherwise.
std::string windows_latency_hint(const LatencyRequest &found);

#ifdef _WIN32
// The real look-up through SetupAPI, read-only; -1 when it finds nothing
// (no FTDI driver, no such port, no SetupAPI devices at all as under Wine).
int setupapi_latency_timer(const std::string &com);
#endif

} // namespace torvane
