// torvane-flash: one job of the worker, without the window, for scripts and
// production lines. Every worker message becomes one line on stdout.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "cli/flash_report.h"
#include "serial/console.h"
#include "worker/cancel.h"
#include "worker/image_check.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1, // the job ran and failed, or failed in part
    kExitUsage = 2,
};

void print_line(const QString &text)
{
    // One stdio call per line: the worker thread prints its own lines too.
    std::fputs((text.toUtf8() + '\n').constData(), stdout);
    std::fflush(stdout);
}

struct Outcome {
    bool failed = false;    // a Failed state or an error popup came
    bool chipSeen = false;  // a processor phase began
};

// Control+C and SIGTERM stop the job; the run still closes the port on its way
// out. A second signal ends the program at once (the kernel frees the port).
CancelFlag g_cancel;

extern "C" void on_stop_signal(int)
{
    if (g_cancel.cancelled())
        std::_Exit(kExitFailed);
    g_cancel.cancel();
#ifndef _WIN32
    static const char note[] = "torvane-flash: stopping\n";
    const ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
#endif
}

void catch_stop_signals()
{
#ifndef _WIN32
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#else
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("torvane-flash");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Programs the Master, CM and DSP (ISP) processors of a Torvane device over one serial "
        "port, in this order, or reads or writes its machine serial number.\n"
        "Exit code 0 only when the whole job succeeded; 1 when it failed (in whole or in part); "
        "2 on a usage error.");
    parser.addHelpOption();
    const QCommandLineOption portOpt("port", "Serial port: a name such as ttyUSB0 (under /dev) or a path, "
                                                "such as an adapter's /dev/serial/by-id name.", "PORT");
    const QCommandLineOption masterOpt("master", "Master MCU image (flat binary).", "FILE");
    const QCommandLineOption cmOpt("cm", "CM ARM MCU image.", "FILE");
    const QCommandLineOption dspOpt("dsp", "DSP image.", "FILE");
    const QCommandLineOption readOpt("read-serial", "Read the machine serial number.");
    const QCommandLineOption writeOpt("write-serial", "Write the machine serial number (1 to 12 bytes).", "TEXT");
    const QCommandLineOption traceOpt("trace", "Write every byte sent and received to stderr, with a ms timestamp "
                                               "(the CM boot password shows as **).");
    const QCommandLineOption passwordOpt("boot-password-file",
                                         "File holding the CM boot ROM password as 24 hex digits "
                                         "(default: 12 bytes of FF).", "FILE");
    parser.addOptions({portOpt, masterOpt, cmOpt, dspOpt, readOpt, writeOpt, traceOpt, passwordOpt});
    const QCommandLineOption logOpt("log", "Write a log of the run to FILE (images, every message, the core's texts, the result).", "FILE");
    const QCommandLineOption jsonOpt("json", "Print, as the last line, one JSON object with the job's results.");
    const QCommandLineOption listPortsOpt("list-ports", "List the ports the window offers: name, description, USB vendor:product, "
                                                        "stable /dev/serial/by-id name, latency timer in ms.");
    const QCommandLineOption quietOpt("quiet", "Keep the core's progress texts on standard output (the Master "
                                               "programmer's block lines, for one) out of the terminal: only the "
                                               "run log has them. Results, errors and the Result: line still print.");
    parser.addOptions({logOpt, jsonOpt, listPortsOpt, quietOpt});
    // process() would exit 1 on an unknown option; a usage error is 2.
    if (!parser.parse(app.arguments())) {
        QTextStream(stderr) << "torvane-flash: " << parser.errorText() << " (see --help)\n";
        return kExitUsage;
    }
    if (parser.isSet("help"))
        parser.showHelp(kExitOk);
    if (parser.isSet(listPortsOpt))
        return list_ports();

    QTextStream err(stderr);
    if (!parser.isSet(portOpt)) {
        err << "torvane-flash: --port is required (see --help)\n";
        return kExitUsage;
    }
    const bool readSerial = parser.isSet(readOpt);
    const bool writeSerial = parser.isSet(writeOpt);
    const bool download = parser.isSet(masterOpt) || parser.isSet(cmOpt) || parser.isSet(dspOpt);
    if (int(readSerial) + int(writeSerial) + int(download) > 1) {
        err << "torvane-flash: choose a download, --read-serial or --write-serial, not several\n";
        return kExitUsage;
    }

    JobSettings job;
    job.MasterEnable = parser.isSet(masterOpt);
    job.CMEnable = parser.isSet(cmOpt);
    job.DSPEnable = parser.isSet(dspOpt);
    job.MasterPath = parser.value(masterOpt);
    job.CMPath = parser.value(cmOpt);
    job.DSPPath = parser.value(dspOpt);

    SerialRequest request;
    if (readSerial) {
        request.ReadRequest = true;
    } else if (writeSerial) {
        const QByteArray bytes = parser.value(writeOpt).toLocal8Bit();
        if (bytes.size() > kSerialMaxLength) {
            print_line("Serial number Error");
            return kExitUsage;
        }
        request.WriteRequest = true;
        request.SerialLength = bytes.size();
        std::memcpy(request.SerialBuffer, bytes.constData(), size_t(bytes.size()));
    }

    MasterThread worker;
    if (parser.isSet(passwordOpt)) {
        QFile file(parser.value(passwordOpt));
        uint8_t password[kBootPasswordBytes];
        // The file's content is never shown, not even when it is wrong.
        if (!file.open(QIODevice::ReadOnly) || !parse_boot_password(file.read(256).trimmed(), password)) {
            err << "torvane-flash: " << parser.value(passwordOpt) << " does not hold 24 hex digits\n";
            return kExitUsage;
        }
        worker.set_boot_password(password);
        std::memset(password, 0, sizeof password);
    }
    if (parser.isSet(traceOpt)) {
        Clock &clock = worker.clock();
        const int64_t t0 = clock.now_ms();
        worker.set_trace([t0, &worker](TraceDir dir, const uint8_t *data, int len, int64_t t_ms) {
            QByteArray line = QByteArray::number(qint64(t_ms - t0)).rightJustified(8) + " ms "
                              + (dir == TRACE_TX ? "TX" : "RX");
            const bool secret = dir == TRACE_TX && worker.sending_secret();
            for (int i = 0; i < len; ++i)
                line += secret ? QByteArray(" **") : ' ' + QByteArray::number(data[i], 16).rightJustified(2, '0').toUpper();
            line += '\n';
            std::fputs(line.constData(), stderr);
        });
    }

    // Taken before the job: the worker clears WriteRequest when the port fails.
    const JobKind kind = job_kind(request);
    // Nothing half-programmed: every ticked image is checked as its phase
    // will check it before the port is opened.
    const QVector<ImageFault> imageFaults = kind == JobKind::Download ? image_faults(job) : QVector<ImageFault>();
    if (parser.isSet(quietOpt))
        set_console_echo(ConsoleOut, false);
    FlashReport report(worker, parser.value(logOpt), parser.isSet(jsonOpt));
    // After the report took the plain clock: a stopped job's leaping clock
    // must not reach the log's stamps and durations.
    CancellableClock clock(real_clock(), g_cancel);
    worker.set_clock(&clock);
    worker.set_port_opener(cancellable_opener(g_cancel));
    catch_stop_signals();
    Outcome outcome;
    QObject::connect(&worker, &GUI_Message::StatusSignal, &app, [&outcome, &report](int state, int status) {
        if (state_fails_job(state))
            outcome.failed = true;
        switch (state) {
        case Progress:
            if (!report.live()) // on a terminal the live line shows it
                print_line(QString("Processing %1%").arg(status));
            break;
        case Failed: print_line("Failed"); break;
        case Erasing: print_line("Erasing"); break;
        case WaitReady: print_line(wait_ready_text(status)); break;
        default: break;
        }
    });
    QObject::connect(&worker, &GUI_Message::ChipIDSignal, &app, [&outcome](int id) {
        if (is_processor(id)) {
            outcome.chipSeen = true;
            print_line(QString("Chip: %1").arg(processor_name(id)));
        } else if (id == ChipDone) {
            print_line(outcome.failed ? "Fail" : "Ready");
        }
    });
    QObject::connect(&worker, &GUI_Message::PopupMsgSignals, &app, [&outcome](char type, const char *text) {
        if (popup_fails_job(type))
            outcome.failed = true;
        print_line(QString("%1: %2").arg(popup_title(type), QString::fromUtf8(text)));
    });
    QObject::connect(&worker, &GUI_Message::ProcessFinishSignals, &app, [&]() {
        worker.wait();
        const bool ok = job_ok(kind, outcome.failed || g_cancel.cancelled(), request);
        if (kind == JobKind::ReadSerial) {
            print_line(ok ? "Serial number: " + serial_number_of(request) : QString("Read serial fail"));
        } else if (kind == JobKind::WriteSerial) {
            // No line when the port failed: its error box said it.
            if (request.WriteRequest)
                print_line(ok ? "Write serial success" : "Write serial fail");
        } else if (ok && outcome.chipSeen) {
            print_line("Download OK!!");
        }
        print_line(ok ? "Result: OK" : "Result: FAIL");
        report.finish(ok, request);
        app.exit(ok ? kExitOk : kExitFailed);
    });

    report.begin(parser.value(portOpt), job, request);
    if (!imageFaults.isEmpty()) {
        // Through the console, so the run log has the reasons too.
        for (const ImageFault &fault : imageFaults)
            console_printf(ConsoleErr, "torvane-flash: %s image %s: %s\n", processor_name(fault.chip),
                           fault.path.toLocal8Bit().constData(), fault.reason.toUtf8().constData());
        console_flush(ConsoleErr);
        print_line("Result: FAIL");
        report.finish(false, request);
        return kExitFailed;
    }
    worker.start_job(parser.value(portOpt), 9600, &job, &request);
    return app.exec();
}
