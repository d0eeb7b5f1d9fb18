// The worker that runs every job of the window in a thread of its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include "cmdl.h"
#include "control_frame.h"
#include "job_records.h"
#include "master/master_motor.h"
#include "serial/console.h"
#include "serial/usb_latency.h"

class QFile;

namespace torvane {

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

// What a front end may add to a serial-number write, called on the job's own
// thread; the window sets none, and then the wire is the one it always was.
struct SerialHooks {
    // Before the write that follows a download (JobSettings::SerialAfterDownload);
    // false leaves it out (the job was stopped).
    std::function<bool()> stepBegins;
    // Right before a write is sent: `held` is the device's answer to the
    // inquiry sent first when `readFirst` is set, else null. Puts the number
    // to write into `request` and returns true, or returns false to send none.
    // It may block, within its own bound, on the front end's records.
    std::function<bool(const SerialRequest *held, SerialRequest &request)> chooseNumber;
    bool readFirst = false;
};

// How a job's serial-number write ended before its outcome in SerialRequest.
enum class SerialWriteEnd {
    NotRun,      // no write was due (or the download before it failed)
    NotReady,    // the firmware did not answer the ready wait after the download
    NoAnswer,    // the inquiry before the write got no answer
    NotChosen,   // the front end gave no number (or the job was stopped)
    Sent,        // the write went out: SerialRequest says how it ended
};

class MasterThread : public CMDL, public MasterMotor {
public:
    MasterThread();
    ~MasterThread() override;

    // Starts a job when none runs; while one runs it changes nothing (the
    // running job reads these members) and returns false.
    bool start_job(const QString &portName, int baudRate, JobSettings *jobSettings,
                   SerialRequest *serialRequest);
    void send_control(uint8_t target, uint8_t value);
    // The job's console texts and port-open facts go to these, installed on
    // its own thread, instead of the process-wide ones. Set while no job runs.
    void set_thread_routes(ConsoleSink console, LatencySink latency)
    {
        consoleRoute_ = std::move(console);
        latencyRoute_ = std::move(latency);
    }

    // Set while no job runs.
    void set_serial_hooks(SerialHooks hooks) { serialHooks_ = std::move(hooks); }

    // The device command link.
    bool send_command(const Command &command, int mode, int limit);
    bool write_serial_number();
    bool prepare_transfer();
    bool ready_probe();
    // Probes until the firmware answers or 20 s have passed since the start.
    bool ready_wait();

    // The DSP transfer and the image files.
    // 1 when the device accepted the block, 0 otherwise.
    int write_dsp_block(uint16_t address, const uint8_t *data, int count);
    bool dsp_header_ok(const uint8_t *image) const;
    // Returns true on any failure, false on success (as master_download does).
    bool download_dsp(const uint8_t *image, int size);
    bool load_image_file(const QString &path, int &size, QByteArray &bytes);
    // QThread::wait() that also tells ThreadSanitizer the job's data is handed back.
    bool wait(unsigned long time_ms = ULONG_MAX);

protected:
    void run() override;

private:
    ConsoleSink consoleRoute_;
    LatencySink latencyRoute_;
    SerialHooks serialHooks_;
    void write_control(uint8_t target, uint8_t value);
    // `serialStep`: the download succeeded and its number is to be written.
    void download_tail(bool serialStep = false);
    // In the download's session, once the tail has released the processors:
    // the line to the CM, the wait for its firmware, then the write.
    void serial_after_download();
    // The front end's number for the write, when it gives one (read first
    // when it asks); false when none is to be sent.
    bool choose_number();
    // Each returns false when the run must stop (the phase failed).
    bool master_phase();
    bool cm_phase(QFile &loaderFile);
    bool dsp_phase();
    // The frame and its pauses, as the phases write them.
    void phase_frames(std::initializer_list<std::pair<uint8_t, uint8_t>> frames);
    // Sends a frame already built, then waits as send_command does; an
    // inquiry reply goes into `into`.
    bool send_frame(const uint8_t *frame, int n, int mode, int limit, SerialRequest *into = nullptr);
    // The serial-number inquiry of a read, its reply into `into`.
    bool serial_inquiry(SerialRequest &into);
    void serial_read();
    void serial_write();
    // Whether the device now holds exactly the number just written.
    bool serial_read_back();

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
    // Written by run(), read once the job has ended: how its serial-number
    // write went, and what the device answered to the read-back after it.
    SerialWriteEnd serialWriteEnd = SerialWriteEnd::NotRun;
    SerialRequest heardBack;
};

} // namespace torvane
