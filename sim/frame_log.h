// The control frames as they happened, one JSON line each, for the tool's
// tests to check their order and the pauses between them.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {
namespace sim {

struct ControlFrame {
    double t_ms = 0;     // when its last byte came, ms since power-on
    double quiet_ms = 0; // host silence before its first byte
    uint8_t bytes[4] = {};
    const char *event = "";

    uint8_t target() const { return bytes[2]; }
    uint8_t value() const { return bytes[3]; }
};

class FrameLog {
public:
    FrameLog() = default;
    ~FrameLog() { close(); }
    FrameLog(const FrameLog &) = delete;
    FrameLog &operator=(const FrameLog &) = delete;

    // Truncates the file.
    int open(const std::string &path);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Written with one write(2), so a reader sees whole lines at once.
    int record(const ControlFrame &frame);

    // {"t_ms":1234.567,"frame":"AA AA 80 80","target":128,"value":128,
    //  "event":"download-enter","quiet_ms":200.000} without the line end.
    static std::string format(const ControlFrame &frame);

private:
    int fd_ = -1;
};

} // namespace sim
} // namespace torvane
