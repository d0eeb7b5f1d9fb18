// What a run of torvane-flash adds around its devices' jobs: the operator's
// names for the ports, the summary line at a station's end, and the end at
// once at a second stop.
#pragma once

#include <QString>
#include <QVector>

#include <mutex>
#include <vector>

namespace torvane {

class DeviceJob;
class TerminalLine;

// The shell's code for a program ended by Control+C (128 + SIGINT).
constexpr int kExitAbandoned = 130;

// --port's value: "A1=/dev/serial/by-id/usb-..." names the port's slot A1;
// a value whose first '=' comes after a '/', or that has none, is a port alone.
struct PortArg {
    QString slot; // "" none
    QString path;
};
PortArg parse_port_arg(const QString &value);
// A slot name stands in a line's prefix and a log's file name: letters,
// digits, '.', '_' and '-' only.
bool slot_name_ok(const QString &slot);

struct DeviceEnd {
    QString name;
    bool ok = false;
    QString reason; // one line; empty when ok
};
// "4 devices: 3 OK, 1 FAIL (ttyB: Error receiving reset ACK - TIMEOUT)",
// the failed devices in the order given, each with its reason.
QString station_summary(const QVector<DeviceEnd> &ends);

// The second stop signal ends the run at once, from a thread of its own: the
// signal handler only wakes it. It says which devices may be half programmed,
// prints --json of what is known, and exits with kExitAbandoned.
// The watch's thread, by name (its stop signals are blocked).
constexpr const char *kAbandonWatchThread = "stop-watch";

class AbandonWatch {
public:
    // Before the stop signals are caught; false where it cannot wait (the
    // second stop then exits with no line).
    bool arm();
    // Async-signal-safe.
    void trigger();
    // What the line and --json are made of; cleared (empty `jobs`) before the
    // jobs go. `array`: --json as a station's array.
    void watch(const std::vector<DeviceJob *> &jobs, bool json, bool array, TerminalLine *screen);

private:
    void run();

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<DeviceJob *> jobs_;
    bool json_ = false;
    bool array_ = false;
    TerminalLine *screen_ = nullptr;
};

} // namespace torvane
