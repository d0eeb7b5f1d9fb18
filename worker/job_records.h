// The window's two job records, read (and for serial-number jobs written) by
// the worker through pointers while a job runs.
#pragma once

#include <QString>

#include <cstdint>

namespace torvane {

constexpr int kSerialBufferSize = 16;
constexpr int kSerialMaxLength = 12;

struct JobSettings {
    bool MasterEnable = false;
    bool CMEnable = false;
    bool DSPEnable = false;
    QString MasterPath;
    QString CMPath;
    QString DSPPath;
    // torvane-flash's own: after a download that succeeded, the number in the
    // SerialRequest is written in the same session. The window never sets it.
    bool SerialAfterDownload = false;
};

struct SerialRequest {
    bool ReadRequest = false;
    bool WriteRequest = false;
    int32_t SerialLength = 0;
    uint8_t SerialBuffer[kSerialBufferSize] = {};
    // Set by the worker when the device answered a read (or the read-back
    // after a write); a read without an answer leaves the number empty
    // rather than the one of an earlier job.
    bool ReplyReceived = false;
};

} // namespace torvane
