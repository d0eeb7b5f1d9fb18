// USB-serial adapters on Linux: the latency timer of the adapter's driver
// (how long the adapter holds bytes before it passes them on; 16 ms on FTDI
// chips unless asked otherwise, which stretches every reply of the device)
// and the stable names udev gives adapters under /dev/serial/by-id. All of it
// is plain files and links under one root folder, so tests lay out a fake
// /sys and /dev; the driver request itself is passed in by the back end.
#pragma once

#include <functional>
#include <string>

namespace torvane {

// The folder that holds sys/ and dev/: "/" except in tests.
void set_system_root(const std::string &root);
std::string system_root();

// The kernel's name of the tty (ttyUSB0): from the device number of `fd`
// (or of `path` when fd < 0) through sys/dev/char, else the last part of
// `path` with its links resolved. Empty when the path names nothing.
std::string tty_name_of(const std::string &path, int fd = -1);

// The latency timer of the tty's driver in ms; -1 when it has none (a native
// UART, a pseudo-terminal, an adapter whose driver has no such knob).
int read_latency_timer(const std::string &tty);

// "/dev/serial/by-id/NAME" for the link that names `tty`; empty when none does.
std::string stable_port_name(const std::string &tty);

// The driver's serial flags word (TIOCGSERIAL and TIOCSSERIAL on Linux);
// each returns false when the driver refuses.
struct SerialFlagsIo {
    std::function<bool(int &flags)> get;
    std::function<bool(int flags)> set;
};

// What asking for low latency found and changed.
struct LatencyRequest {
    std::string tty;       // empty: the port has no latency timer
    int beforeMs = -1;     // as found at open
    int afterMs = -1;      // after the request; -1 when it could not be read
    bool restore = false;  // the flags were changed: oldFlags go back at close
    int oldFlags = 0;
};

// Sets `lowLatencyFlag` in the driver's flags when the tty has a timer above
// 1 ms (ftdi_sio then runs it at 1 ms). Without a timer nothing is asked.
LatencyRequest ask_low_latency(const std::string &tty, int lowLatencyFlag, const SerialFlagsIo &io);

// One line saying what the timer is and how to lower it, when the request
// left it above 1 ms; empty otherwise.
std::string latency_hint(const LatencyRequest &request);

// The start that every platform's line shares: "Latency timer of PORT is N ms
// (...)"; each adds how to lower it there.
std::string latency_hint_head(const std::string &port, int ms);

// The run log's view of each open: set while no job runs, called on the
// thread that opens the port.
using LatencySink = std::function<void(const LatencyRequest &request)>;
void set_latency_sink(LatencySink sink);
// As set_thread_console_route: while set, the calling thread's opens go to it alone.
void set_thread_latency_route(LatencySink route);
void report_latency(const LatencyRequest &request);

} // namespace torvane
