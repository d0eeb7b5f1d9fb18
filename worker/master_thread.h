// The worker that runs every job of the window in a thread of its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstdint>

#include "cmdl.h"
#include "job_records.h"
#include "master/master_motor.h"

namespace torvane {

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
};

extern const char kLoaderResourcePath[];

// The 4 bytes of a control frame: AA, check, target, value; XOR of all is 0.
void make_control_frame(uint8_t target, uint8_t value, uint8_t frame[4]);

class MasterThread : public CMDL, public MasterMotor {
public:
    MasterThread();
    ~MasterThread() override;

    void start_job(const QString &portName, int baudRate, JobSettings *jobSettings,
                   SerialRequest *serialRequest);
    void send_control(uint8_t target, uint8_t value);

    // QThread::wait() that also tells ThreadSanitizer the job's data is handed back.
    bool wait(unsigned long time_ms = ULONG_MAX);

protected:
    void run() override;

private:
    void write_control(uint8_t target, uint8_t value);
    void download_tail();
    // Each returns false when the run must stop (the phase failed).
    bool master_phase();
    bool cm_phase();
    bool dsp_phase();
    void serial_read();
    void serial_write();

public:
    QString portName;
    int baudRate = 0;
    JobSettings *jobSettings = nullptr;
    SerialRequest *serialRequest = nullptr;
    int masterSize = 0;
    int loaderSize = 0;
    int cmSize = 0;
    int dspSize = 0;
    QByteArray masterImage;
    QByteArray loaderImage;
    QByteArray cmImage;
    QByteArray dspImage;
};

} // namespace torvane
