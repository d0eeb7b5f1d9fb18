#include "master_thread.h"

#include <QFile>

#include <cstdio>

#include "serial/console.h"

namespace torvane {

const char kLoaderResourcePath[] = ":/binary/CM_Bootloader/FlashWriter.boot";

MasterThread::MasterThread() = default;

MasterThread::~MasterThread()
{
    // Never let the thread object go while run() still uses it.
    wait();
}

void MasterThread::start_job(const QString &portName_, int baudRate_, JobSettings *jobSettings_,
                             SerialRequest *serialRequest_)
{
    portName = portName_;
    baudRate = baudRate_;
    jobSettings = jobSettings_;
    serialRequest = serialRequest_;
    if (!isRunning())
        start();
}

void MasterThread::write_control(uint8_t target, uint8_t value)
{
    uint8_t frame[4];
    make_control_frame(target, value, frame);
    write_bytes(frame, sizeof frame);
}

void MasterThread::send_control(uint8_t target, uint8_t value)
{
    pause_ms(kControlFramePauseMs);
    write_control(target, value);
    pause_ms(kControlFramePauseMs);
}

void MasterThread::download_tail()
{
    pause_ms(kTailShortPauseMs);
    write_control(kCtlMode, kCtlModeLeave);
    pause_ms(kTailLongPauseMs);
    write_control(kCtlCMPins, kCtlPinsRunApp);
    pause_ms(kTailLongPauseMs);
    write_control(kCtlMasterPins, kCtlPinsRunApp);
    pause_ms(kTailShortPauseMs);
    emit ChipIDSignal(ChipDone);
    close_port();
    emit ProcessFinishSignals();
    console_printf(ConsoleOut, "exit==>ComPortThread::run\n");
    console_flush(ConsoleOut);
}

void MasterThread::run()
{
    PortIo *handle = nullptr;
    port_handle = &handle;
    QFile loaderFile(QString::fromLatin1(kLoaderResourcePath));
    (void)loaderFile; // opened by the CM phase

    if (!open_port(portName.toStdString(), baudRate)) {
        if (serialRequest->WriteRequest) {
            serialRequest->SerialLength = 0;
            serialRequest->WriteRequest = false;
        }
        emit PopupMsgSignals(PopupError, "cannot open serial port!");
        download_tail();
        port_handle = nullptr;
        return;
    }

    if (serialRequest->ReadRequest || serialRequest->WriteRequest) {
        if (serialRequest->ReadRequest)
            serial_read();
        else
            serial_write();
        close_port();
        emit ProcessFinishSignals();
        port_handle = nullptr;
        return;
    }

    set_baud(kDownloadBaud);
    pause_ms(kAfterBaudChangeMs);
    send_control(kCtlMode, kCtlModeEnter);

    if ((!jobSettings->MasterEnable || master_phase()) && (!jobSettings->CMEnable || cm_phase()))
        if (jobSettings->DSPEnable)
            dsp_phase();

    download_tail();
    port_handle = nullptr;
}

namespace {
// Stands in for a phase this build cannot run: the run must fail, never pass.
bool unavailable_phase(GUI_Message &msg, int chip, const char *name)
{
    emit msg.ChipIDSignal(chip);
    emit msg.StatusSignal(WaitReady, chip);
    console_printf(ConsoleErr, "%s download is not available in this build\n", name);
    console_flush(ConsoleErr);
    emit msg.StatusSignal(Failed, 0);
    return false;
}
} // namespace

bool MasterThread::master_phase() { return unavailable_phase(*this, ChipMaster, "Master"); }
bool MasterThread::cm_phase() { return unavailable_phase(*this, ChipCM, "CM"); }
bool MasterThread::dsp_phase() { return unavailable_phase(*this, ChipDSP, "DSP"); }

// The command link is not in this build: a read gets no reply, a write fails.
void MasterThread::serial_read() {}
void MasterThread::serial_write() { serialRequest->SerialLength = 0; }

} // namespace torvane
