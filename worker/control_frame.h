// The 4-byte control frames and the worker's pauses around them. Free of Qt,
// so the line's own test programs (also the Windows build) send them as the
// worker does.
#pragma once

#include <cstdint>

namespace torvane {

// Line speed a job opens the port at, in bit/s: the serial-number jobs stay
// at it, a download run then changes to its own.
constexpr int kOpenBaud = 9600;
// Line speed of a download run, in bit/s.
constexpr int kDownloadBaud = 115200;
// Pauses around the control frames, in ms.
constexpr int kAfterBaudChangeMs = 150;
constexpr int kControlFramePauseMs = 200;
constexpr int kTailShortPauseMs = 200;
constexpr int kTailLongPauseMs = 400;

// Control-frame targets and values.
enum : uint8_t {
    kCtlMode = 0x80,
    kCtlModeEnter = 0x80,
    kCtlModeLeave = 0x00,
    kCtlRoute = 0x81,
    kCtlRouteMaster = 0x08,
    kCtlRouteCM = 0x21,
    kCtlMasterPins = 0x42,
    kCtlCMPins = 0x44,
    kCtlPinsRunApp = 0xFF,
    kCtlMasterHoldLoader = 0xCF, // RESET held, bootloader next
    kCtlMasterRunLoader = 0xDF,  // RESET released into the bootloader
    kCtlMasterHoldApp = 0xEF,    // RESET held, application next
    kCtlCMHoldBootRom = 0x3F,    // RESET held, boot ROM next
    kCtlCMRunBootRom = 0x7F,     // RESET released into the boot ROM
    kCtlCMHoldFirmware = 0xBF,   // RESET held, firmware next
};

constexpr int kControlFrameBytes = 4;
constexpr uint8_t kControlFrameStart = 0xAA;

// The 4 bytes of a control frame: AA, check, target, value; XOR of all is 0.
inline void make_control_frame(uint8_t target, uint8_t value, uint8_t frame[kControlFrameBytes])
{
    frame[0] = kControlFrameStart;
    frame[1] = uint8_t(target ^ value ^ kControlFrameStart);
    frame[2] = target;
    frame[3] = value;
}

} // namespace torvane
