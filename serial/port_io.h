// The back-end interface under Serial: one open port of the platform.
// Every call returns at once except wait(), which sleeps in the kernel.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

class Clock;

// A port's results: 0 or a count on success, a negative code on failure.
enum port_return {
    PORT_OK = 0,
    PORT_ERR_ARG = -1,    // bad argument (such as a port name that names nothing)
    PORT_ERR_FAIL = -2,   // the system call failed
    PORT_ERR_BUSY = -3,   // the port is held by another program
    PORT_ERR_GONE = -4,   // the far end went away
    PORT_ERR_CONFIG = -5, // the port opened, but refused the line settings
    PORT_ERR_ABSENT = -6, // no such port (unplugged, or a wrong name)
    PORT_ERR_DENIED = -7, // the user may not open the port
};

enum port_event {
    PORT_EVENT_RX = 1, // bytes are waiting to be read
    PORT_EVENT_TX = 2, // the output can take more bytes
};

enum port_purge {
    PORT_PURGE_RX = 1,
    PORT_PURGE_TX = 2,
};

class PortIo {
public:
    virtual ~PortIo() = default;
    // 8N1 at `baud`; everything else of the line stays as it is.
    virtual int set_baud(int baud) = 0;
    // Bytes waiting in the input queue (>= 0), or a negative port_return.
    virtual int input_waiting() = 0;
    // Bytes not yet sent (>= 0), or a negative port_return.
    virtual int output_waiting() = 0;
    // Takes at most `len` bytes already queued; never blocks.
    virtual int read(uint8_t *buf, int len) = 0;
    // Passes what the driver takes now (0 when it takes nothing); never blocks.
    virtual int write(const uint8_t *buf, int len) = 0;
    // As write(), for a back end whose write may block a while (Win32):
    // the call takes at most about `ms` (>= 1), so the caller's limit holds.
    // No default body: a decorator that forgot to pass it on would quietly
    // write with the inner back end's own bound.
    virtual int write_within(const uint8_t *buf, int len, int ms) = 0;
    // Sleeps until one of `events` holds or `timeout_ms` has passed.
    // Returns the events that hold (0 on time-out). On a line that went away
    // an RX wait still sleeps out the rest of its time-out rather than return
    // at once; a TX wait returns at once, so the next write reports the failure.
    virtual int wait(int events, int timeout_ms) = 0;
    virtual int purge(int which) = 0;
};

// Opens a port of this platform: exclusive, 8N1 at `baud`, DTR inactive,
// both queues purged; on Linux a USB adapter is asked for low latency.
// Returns PORT_OK and the port in *out, or a negative port_return. Defined once
// per platform (port_posix.cpp, port_win32.cpp).
int platform_open_port(const std::string &name, int baud, PortIo **out);

// The device path that `name` opens on this platform.
std::string platform_port_path(const std::string &name);

} // namespace torvane
