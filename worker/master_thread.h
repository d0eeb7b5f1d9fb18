// The worker that runs every job of the window in a thread of its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "cmdl.h"
#include "control_frame.h"
#include "job_records.h"
#include "master/master_motor.h"

namespace torvane {

extern const char kLoaderResourcePath[];

class MasterThread : public CMDL, public MasterMotor {
public:
    MasterThread();
    ~MasterThread() override;

    void start_job(const QString &portName, int baudRate, JobSettings *jobSettings,
                   SerialRequest *serialRequest);
    void send_control(uint8_t target, uint8_t value);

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
