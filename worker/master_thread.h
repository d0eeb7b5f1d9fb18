// The worker that runs every job of the window in a thread of its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <utility>


#include "cmdl.h"
#include "job_records.h"
#include "master/master_motor.h"

class QFile;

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
    kCtlMasterHoldLoader = 0xCF, // RESET held, bootloader next
    kCtlMasterRunLoader = 0xDF,  // RESET released into the bootloader
    kCtlMasterHoldApp = 0xEF,    // RESET held, application next
    kCtlCMHoldBootRom = 0x3F,
    kCtlCMRunBootRom = 0x7F,
    kCtlCMHoldFirmware = 0xBF,
};

extern const char kLoaderResourcePath[];

// Command link limits, in ms.
constexpr int kInquiryLimitMs = 500;
constexpr int kSerialWriteLimitMs = 500;
constexpr int kExposureLimitMs = 500;
constexpr int kIrisLimitMs = 2200;
constexpr int kReadyProbeLimitMs = 500;
constexpr int kDspOpenLimitMs = 2000;
constexpr int kDspAnswerLimitMs = 2000;
constexpr int kTrailerLimitMs = 2000;
// The DSP phase's wait for the firmware, in ms.
constexpr int kReadyWindowMs = 20000;
// DSP transfer pacing and retries.
constexpr int kDspRetryPauseMs = 200;
constexpr int kDspBlockPauseMs = 2;
constexpr int kDspBlockRetries = 2;
constexpr int kTrailerAttempts = 4;
constexpr int kDspAnswerMax = 14;
// Pauses around the phases' control frames, in ms.
constexpr int kPhaseShortPauseMs = 200;
constexpr int kPhaseLongPauseMs = 400;

// The 4 bytes of a control frame: AA, check, target, value; XOR of all is 0.
void make_control_frame(uint8_t target, uint8_t value, uint8_t frame[4]);

class MasterThread : public CMDL, public MasterMotor {
public:
    MasterThread();
    ~MasterThread() override;

    // Starts a job when none runs; while one runs it changes nothing (the
    // running job reads these members) and returns false.
    bool start_job(const QString &portName, int baudRate, JobSettings *jobSettings,
                   SerialRequest *serialRequest);
    void send_control(uint8_t target, uint8_t value);

    // The device command link.
    bool send_command(const Command &command, int mode, int limit);
    bool write_serial_number();
    bool prepare_transfer();
    bool ready_probe();
    // Probes until the firmware answers or 20 s have passed since the start.
    bool ready_wait();

    // The DSP transfer and the image files.
    int write_dsp_block(uint16_t address, const uint8_t *data, int count);
    bool dsp_header_ok(const uint8_t *image) const;
    bool download_dsp(const uint8_t *image, int size);
    bool load_image_file(const QString &path, int &size, QByteArray &bytes);
    // QThread::wait() that also tells ThreadSanitizer the job's data is handed back.
    bool wait(unsigned long time_ms = ULONG_MAX);

protected:
    void run() override;

private:
    void write_control(uint8_t target, uint8_t value);
    void download_tail();
    // Each returns false when the run must stop (the phase failed).
    bool master_phase();
    bool cm_phase(QFile &loaderFile);
    bool dsp_phase();
    // The frame and its pauses, as the phases write them.
    void phase_frames(std::initializer_list<std::pair<uint8_t, uint8_t>> frames);
    // Sends a frame already built, then waits as send_command does.
    bool send_frame(const uint8_t *frame, int n, int mode, int limit);
    void serial_read();
    void serial_write();

public:
    QString portName;
    int baudRate = 0;
    JobSettings *jobSettings = nullptr;
    SerialRequest *serialRequest = nullptr;
    // Where run() reads CM_UBL from: the compiled-in resource. Only code
    // that embeds the worker (a test) can point it elsewhere.
    QString loaderPath = QString::fromLatin1(kLoaderResourcePath);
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
