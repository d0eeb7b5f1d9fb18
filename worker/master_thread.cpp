/*
 * Runs one job per start of the thread: a serial-number read or write at the opening speed, or a
 * download that programs the ticked chips in the order Master, CM, DSP. start_job() stores the
 * job's pointers and run() works on them without a lock, so the owner leaves the records alone
 * until wait() has returned true. A download switches the line speed, enters control mode, runs
 * the phases until one fails, and ends in download_tail(), which releases the processors and
 * closes the port.
 */
#include "master_thread.h"

#include <QFile>

#include <cstdio>
#include <cstring>

#include "handoff.h"
#include "image_check.h"
#include "serial/console.h"

// The CM_UBL resource lives in a static library: register it explicitly.
static void init_loader_resource() { Q_INIT_RESOURCE(cm_loader); }

namespace torvane {

const char kLoaderResourcePath[] = ":/binary/CM_Bootloader/FlashWriter.boot";

MasterThread::MasterThread()
{
    init_loader_resource();
}

MasterThread::~MasterThread()
{
    // Never let the thread object go while run() still uses it.
    wait();
}

bool MasterThread::wait(unsigned long time_ms)
{
    // On a timeout the job still owns its data, so the acquire mark is set only when the thread
    // has ended. It pairs with the HandoffOnExit in run(), which uses the same address as key.
    const bool done = QThread::wait(time_ms);
    if (done)
        TORVANE_HANDOFF_ACQUIRE(this);
    return done;
}

bool MasterThread::start_job(const QString &portName_, int baudRate_, JobSettings *jobSettings_,
                             SerialRequest *serialRequest_)
{
    // The running run() reads these members without a lock: leave them alone.
    if (isRunning())
        return false;
    portName = portName_;
    baudRate = baudRate_;
    // Only the pointers are kept, so both records must outlive the job.
    jobSettings = jobSettings_;
    serialRequest = serialRequest_;
    start();
    return true;
}

void MasterThread::write_control(uint8_t target, uint8_t value)
{
    uint8_t frame[kControlFrameBytes];
    make_control_frame(target, value, frame);
    write_bytes(frame, sizeof frame);
}

void MasterThread::send_control(uint8_t target, uint8_t value)
{
    pause_ms(kControlFramePauseMs);
    write_control(target, value);
    pause_ms(kControlFramePauseMs);
}

// Leaves control mode, then lets the CM run before the Master, with 1200 ms of pauses in all (200
// + 400 + 400 + 200). It also follows a failed open or a failed phase, so that the finish signal
// still goes out.
void MasterThread::download_tail(bool serialStep)
{
    pause_ms(kTailShortPauseMs);
    write_control(kCtlMode, kCtlModeLeave);
    pause_ms(kTailLongPauseMs);
    write_control(kCtlCMPins, kCtlPinsRunApp);
    pause_ms(kTailLongPauseMs);
    write_control(kCtlMasterPins, kCtlPinsRunApp);
    pause_ms(kTailShortPauseMs);
    // Needs the port still open and the CM already released, hence its place between the last
    // frame and close_port().
    if (serialStep)
        serial_after_download();
    emit ChipIDSignal(ChipDone);
    close_port();
    emit ProcessFinishSignals();
    console_printf(ConsoleOut, "exit==>ComPortThread::run\n");
    console_flush(ConsoleOut);
}

namespace {
// Installs a job's routes on its thread for the whole run, its last texts included.
struct ThreadRoutes {
    ThreadRoutes(const ConsoleSink &console, const LatencySink &latency)
    {
        set_thread_console_route(console);
        set_thread_latency_route(latency);
    }
    ~ThreadRoutes()
    {
        set_thread_console_route(nullptr);
        set_thread_latency_route(nullptr);
    }
};
} // namespace

void MasterThread::run()
{
    HandoffOnExit handoff(this);
    // Declared after the hand-off mark and so destroyed before it: the routes are gone by the time
    // the job's data is released.
    ThreadRoutes routes(consoleRoute_, latencyRoute_);
    PortIo *handle = nullptr;
    // Points at a local of run(), so each way out sets it back to null.
    port_handle = &handle;
    QFile loaderFile(loaderPath);
    serialWriteEnd = SerialWriteEnd::NotRun;
    heardBack = SerialRequest();
    if (serialRequest->ReadRequest) {
        // A read shows only what this device says, never an earlier number.
        serialRequest->ReplyReceived = false;
        serialRequest->SerialLength = 0;
        std::memset(serialRequest->SerialBuffer, 0, sizeof serialRequest->SerialBuffer);
    }

    if (!open_port(portName.toStdString(), baudRate)) {
        // A write that never got the port hands back length 0 and a cleared request, set before
        // the signals go out.
        if (serialRequest->WriteRequest) {
            serialRequest->SerialLength = 0;
            serialRequest->WriteRequest = false;
        }
        emit PopupMsgSignals(PopupError, "cannot open serial port!");
        download_tail();
        port_handle = nullptr;
        return;
    }

    // A read wins when both requests are set. These jobs send no mode frame and skip the tail.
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

    // An unticked chip counts as done, and the first failure skips the rest. With Master unticked
    // and CM failing, dsp_phase() is not called and `downloaded` is false, so the tail writes no
    // serial number.
    const bool downloaded = (!jobSettings->MasterEnable || master_phase())
                            && (!jobSettings->CMEnable || cm_phase(loaderFile))
                            && (!jobSettings->DSPEnable || dsp_phase());

    download_tail(downloaded && jobSettings->SerialAfterDownload);
    port_handle = nullptr;
}

void MasterThread::serial_after_download()
{
    serialRequest->ReplyReceived = false;
    // Without a hook the step goes ahead. When the hook declines, serialWriteEnd keeps the NotRun
    // that run() set.
    if (serialHooks_.stepBegins && !serialHooks_.stepBegins()) {
        serialRequest->SerialLength = 0;
        return;
    }
    // The tail leaves the line where the last phase had it: on the Master
    // after a Master-only download, where the firmware cannot hear.
    phase_frames({{kCtlRoute, kCtlRouteCM}});
    // The tail has just released the CM: its firmware boots before it answers.
    if (!ready_wait()) {
        serialWriteEnd = SerialWriteEnd::NotReady;
        serialRequest->SerialLength = 0;
        return;
    }
    serial_write();
}

bool MasterThread::master_phase()
{
    emit ChipIDSignal(ChipMaster);
    emit StatusSignal(WaitReady, ChipMaster);
    if (jobSettings->MasterPath.isEmpty()) {
        emit StatusSignal(Failed, 0);
        emit PopupMsgSignals(PopupError, "Master file path not found!");
        return false;
    }
    if (!load_image_file(jobSettings->MasterPath, masterSize, masterImage)) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    // Hold the Master in reset with the bootloader selected, then release it.
    phase_frames({{kCtlRoute, kCtlRouteMaster},
                  {kCtlMasterPins, kCtlMasterHoldLoader},
                  {kCtlMasterPins, kCtlMasterRunLoader}});
    flush_port(kTxDiscard, kRxPurge);
    const bool failed = master_download(reinterpret_cast<const uint8_t *>(masterImage.constData()), masterSize);
    // Sent before the result is looked at, so that success and failure both leave the Master held
    // in reset until the tail releases it.
    phase_frames({{kCtlMasterPins, kCtlMasterHoldApp}});
    if (failed) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    return true;
}

// The long pause falls between frames only, the short one at both ends: three frames take 200 +
// 400 + 400 + 200 = 1200 ms of pauses.
void MasterThread::phase_frames(std::initializer_list<std::pair<uint8_t, uint8_t>> frames)
{
    pause_ms(kPhaseShortPauseMs);
    bool first = true;
    for (const auto &f : frames) {
        if (!first)
            pause_ms(kPhaseLongPauseMs);
        first = false;
        write_control(f.first, f.second);
    }
    pause_ms(kPhaseShortPauseMs);
}

bool MasterThread::load_image_file(const QString &path, int &size, QByteArray &bytes)
{
    if (!read_image_file(path, bytes, size)) {
        emit PopupMsgSignals(PopupError, "File open error!");
        return false;
    }
    return true;
}

bool MasterThread::cm_phase(QFile &loaderFile)
{
    emit ChipIDSignal(ChipCM);
    emit StatusSignal(WaitReady, ChipCM);
    // Loader and image are looked for before the first frame, so a missing path ends the phase
    // with the chips untouched by it.
    if (!loaderFile.exists()) {
        emit StatusSignal(Failed, 0);
        emit PopupMsgSignals(PopupError, "CM_UBL file path not found!");
        return false;
    }
    // Read anew in every CM phase.
    loaderImage.clear();
    loaderSize = 0;
    if (loaderFile.open(QIODevice::ReadOnly)) {
        loaderImage = loaderFile.readAll();
        loaderSize = loaderImage.size();
        loaderFile.close();
    }
    if (jobSettings->CMPath.isEmpty()) {
        emit StatusSignal(Failed, 0);
        emit PopupMsgSignals(PopupError, "CM file path not found!");
        return false;
    }
    if (!load_image_file(jobSettings->CMPath, cmSize, cmImage)) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    phase_frames({{kCtlRoute, kCtlRouteCM}, {kCtlMasterPins, kCtlMasterHoldApp}});
    prepare_transfer();
    phase_frames({{kCtlCMPins, kCtlCMHoldBootRom}, {kCtlCMPins, kCtlCMRunBootRom}});
    flush_port(kTxDiscard, kRxPurge);
    const int rc = download_cm(reinterpret_cast<const uint8_t *>(loaderImage.constData()), loaderSize,
                               reinterpret_cast<const uint8_t *>(cmImage.constData()), cmSize);
    // As in the Master phase, the hold goes out whatever the result. dsp_phase() relies on finding
    // the CM in this state.
    phase_frames({{kCtlCMPins, kCtlCMHoldFirmware}});
    if (rc != CmOk) {
        console_printf(ConsoleOut, "CM download failed: code %d: %s\n", rc, cm_result_text(rc));
        console_flush(ConsoleOut);
        emit StatusSignal(Failed, 0);
        return false;
    }
    return true;
}

bool MasterThread::dsp_phase()
{
    emit ChipIDSignal(ChipDSP);
    emit StatusSignal(WaitReady, ChipDSP);
    if (jobSettings->DSPPath.isEmpty()) {
        emit StatusSignal(Failed, 0);
        emit PopupMsgSignals(PopupError, "DSP file path not found!");
        return false;
    }
    if (!load_image_file(jobSettings->DSPPath, dspSize, dspImage)) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    phase_frames({{kCtlRoute, kCtlRouteCM}, {kCtlMasterPins, kCtlMasterHoldApp}});
    // After a CM phase the CM is still held in reset and could not answer. Only when that phase
    // was left out may firmware be running, which must then be ready before prepare_transfer().
    if (!jobSettings->CMEnable) {
        if (!ready_wait()) {
            emit StatusSignal(Failed, 0);
            return false;
        }
        prepare_transfer();
    }
    // Restarts the CM into its firmware, which then has to boot: hence a second ready wait even
    // when the one above succeeded.
    phase_frames({{kCtlCMPins, kCtlCMHoldFirmware}, {kCtlCMPins, kCtlPinsRunApp}});
    if (!ready_wait()) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    prepare_transfer();
    flush_port(kTxDiscard, kRxPurge);
    const bool failed = download_dsp(reinterpret_cast<const uint8_t *>(dspImage.constData()), dspSize);
    phase_frames({{kCtlCMPins, kCtlCMHoldFirmware}});
    if (failed) {
        emit StatusSignal(Failed, 0);
        return false;
    }
    return true;
}

} // namespace torvane
