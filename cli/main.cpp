// torvane-flash: one job of the worker, without the window, for scripts and
// production lines. Every worker message becomes one line on stdout.
#include <atomic>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUuid>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "cli/bundle_command.h"
#include "cli/device_job.h"
#include "cli/flash_report.h"
#include "session/job_record.h"
#include "session/recorder.h"
#include "cli/records_command.h"
#include "cli/station.h"
#include "serial/console.h"
#include "serial/port_io.h"
#include "worker/cancel.h"
#include "worker/image_check.h"
#include "worker/master_thread.h"

using namespace torvane;

namespace {

enum ExitCode {
    kExitOk = 0,
    // Also the status when a bundle is refused, the records store does not open or a
    // --retry-failed file cannot be read, so 1 alone does not tell that a device was touched.
    kExitFailed = 1, // the job ran and failed, or failed in part
    kExitUsage = 2,
};

void print_line(const QString &text)
{
    // One stdio call per line: the worker thread prints its own lines too.
    std::fputs((text.toUtf8() + '\n').constData(), stdout);
    // With stdout going to a pipe or a file stdio would hold the lines back; the flush lets a
    // script that reads them follow the run as it happens.
    std::fflush(stdout);
}

// Control+C and SIGTERM stop the job; the run still closes the port on its way
// out. A second signal ends the program at once (the kernel frees the port).
CancelFlag g_cancel;
// Both are globals because a signal handler is given nothing but the signal number.
// catch_stop_signals() arms the watch, and main() tells it which jobs are running.
AbandonWatch g_abandon;

// Counted, not tested then set: two stops at once (a handler run inside or
// beside the other, as a sanitizer's deferred delivery may) are two.
std::atomic<int> g_stops{0};

extern "C" void on_stop_signal(int)
{
    // fetch_add() returns the count before the addition: the first stop gets 0 and goes on to
    // cancel, the second gets 1 and triggers the watch.
    if (g_stops.fetch_add(1) > 0) {
        g_abandon.trigger();
        return;
    }
    g_cancel.cancel();
#ifndef _WIN32
    static const char note[] = "torvane-flash: stopping\n";
    // write() may be called from a signal handler, stdio may not: the signal can land while the
    // interrupted code holds stdout's or stderr's lock. The - 1 leaves out the terminating zero.
    const ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
#endif
}

// The first port of `ports` that names a device an earlier one names too
// (ttyUSB0, /dev/ttyUSB0 and a by-id link to it are one); empty when none.
QString named_twice(const QStringList &ports)
{
    QStringList seen;
    for (const QString &port : ports) {
        const QString path = QString::fromStdString(platform_port_path(port.toStdString()));
        // Follows symbolic links and gives an empty string for a path that does not exist. A port
        // that is not plugged in is then compared by its plain path, so two different absent ports
        // do not both get an empty key and pass for one.
        const QString real = QFileInfo(path).canonicalFilePath();
        const QString key = real.isEmpty() ? path : real;
#ifdef _WIN32
        // Port names on Windows ignore case: COM3 and com3 open the same port.
        if (seen.contains(key, Qt::CaseInsensitive))
#else
        if (seen.contains(key))
#endif
            return port;
        seen << key;
    }
    return QString();
}

// DIR/PORT-yyyyMMdd-HHmmss-zzz.log, PORT the port's last name part made
// safe for a file name; -2, -3... when taken.
QString station_log_path(const QString &dir, const QString &port)
{
    // Takes what follows the last slash, so /dev/ttyUSB0 gives ttyUSB0; a slot name, which has no
    // slash, passes whole.
    QString name = QFileInfo(port).fileName();
    for (QChar &c : name)
        if (!(c.isLetterOrNumber() || c == '.' || c == '_' || c == '-'))
            c = '_';
    const QString base = name + QDateTime::currentDateTime().toString(QStringLiteral("-yyyyMMdd-HHmmss-zzz"));
    QString path = QDir(dir).filePath(base + ".log");
    // The name without a number counts as the first, so the search goes base.log, base-2.log,
    // base-3.log. The path is only chosen here; no file is created.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = QDir(dir).filePath(QStringLiteral("%1-%2.log").arg(base).arg(n));
    return path;
}

// The records are written out before the program ends; a store gone silent
// must not hold the run (after Control+C, hardly at all).
constexpr int kRecordsCloseMs = 10000;
constexpr int kRecordsCloseStoppedMs = 1000;

// Last step of a run once the recorder exists, also when no --records was given. Hands back the
// exit status for main() to return, unless the store does not finish in time; then the process
// ends right here with that same status.
int end_run(Recorder &recorder, int code)
{
    // Once a wait ran out the store is taken for stalled: no second long wait.
    const bool hurry = g_cancel.cancelled() || recorder.stalled();
    if (!recorder.close(hurry ? kRecordsCloseStoppedMs : kRecordsCloseMs)) {
        // _Exit() runs no destructors or exit handlers, so nothing can wait for the store again.
        // It need not write out stdio's buffers either, hence the two flushes first.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

// NothingFailed is kept apart from Unreadable because main() ends with 0 for the one and 1 for the
// other, though neither leaves anything to run.
enum class Retry { Run, NothingFailed, Unreadable };

// The options that run a station's failed devices again, as `result` (its
// --json line, alone in the file or last in it) says they ran: their ports and
// the same images or bundle, into `args`; otherwise the reason in `why`.
Retry retry_arguments(const QString &result, QStringList *args, QString *why)
{
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return Retry::Unreadable;
    }
    // The trim matters for the search for the last line below: with a newline left at the end, the
    // text after the last one would be empty.
    const QByteArray text = file.readAll().trimmed();
    QJsonDocument doc = QJsonDocument::fromJson(text);
    // The whole text is tried first, which covers JSON spread over several lines. If that fails,
    // only the last line is parsed, which skips the run's own messages before it. With no newline
    // in the text lastIndexOf() gives -1, and mid(0) is the whole text again.
    if (doc.isNull())
        doc = QJsonDocument::fromJson(text.mid(text.lastIndexOf('\n') + 1));
    // One port gives a single object, several give an array; wrapping the object lets one loop
    // serve both. Text that is no JSON at all becomes one empty object here, which the job check
    // in the loop then refuses.
    const QJsonArray entries = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
    QStringList ports, images;
    for (const QJsonValue &v : entries) {
        const QJsonObject e = v.toObject();
        if (e["job"].toString() != QLatin1String("download") || !e["port"].isString()) {
            *why = QStringLiteral("not the --json of a download");
            return Retry::Unreadable;
        }
        // Only the exact text OK counts as done. A device with another result, or with none, is
        // run again.
        if (e["result"].toString() == QLatin1String("OK"))
            continue;
        QStringList these;
        // A device that ran from a bundle is run again from the bundle file, not from the single
        // images: those lay in a temporary folder that belonged to the earlier run.
        const QJsonObject release = e["release"].toObject();
        if (!release.isEmpty()) {
            these << "--bundle" << release["bundle"].toString();
        } else {
            for (const QJsonValue &p : e["processors"].toArray()) {
                const QString processor = p.toObject()["processor"].toString();
                const char *option = processor == QLatin1String(processor_name(ChipMaster)) ? "--master"
                                     : processor == QLatin1String(processor_name(ChipCM))   ? "--cm"
                                     : processor == QLatin1String(processor_name(ChipDSP))  ? "--dsp"
                                                                                            : nullptr;
                // An unknown processor refuses the whole file. Skipping it would run the device
                // again with one of its images silently left out.
                if (!option) {
                    *why = QStringLiteral("it names processor \"%1\"").arg(processor);
                    return Retry::Unreadable;
                }
                these << QLatin1String(option) << p.toObject()["image"].toString();
            }
        }
        // One command line carries one set of images for all its ports, so the failed devices must
        // agree. If one ran --master a.bin and the next --master a.bin --cm b.bin, no single run
        // can repeat both. Devices that are OK were skipped above and do not take part in the
        // comparison.
        if (!images.isEmpty() && these != images) {
            *why = QStringLiteral("its devices ran different images");
            return Retry::Unreadable;
        }
        images = these;
        ports << "--port" << e["port"].toString();
    }
    // An empty array never enters the loop. Without this check it would fall to the next one and
    // be reported as every device being OK, with exit status 0.
    if (entries.isEmpty()) {
        *why = QStringLiteral("it names no device");
        return Retry::Unreadable;
    }
    if (ports.isEmpty()) {
        *why = QStringLiteral("every device in it is OK");
        return Retry::NothingFailed;
    }
    *args = ports + images;
    // args is written on this path only. One failed device gives, for example, --port ttyUSB1
    // --master a.bin.
    return Retry::Run;
}

void catch_stop_signals()
{
    // Comes before the handlers are installed, since from that moment on a signal may call
    // trigger().
    g_abandon.arm();
#ifndef _WIN32
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    // Neither handler runs inside the other: a stop and another at once
    // always count as two.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    // A blocking call such as read() that a signal interrupts is resumed rather than failing with
    // EINTR, so code elsewhere in the program does not take a stop for an input error.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#else
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#endif
}

} // namespace

// Works in stages, each of which can end the run before a job is started: options, bundle,
// password file, records store, then the record of each device. Only after that are the jobs
// started and the event loop entered, and the status the loop ends with goes through end_run().
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("torvane-flash");
    // value(1) gives an empty string when there is no argument, where at(1) would be out of range.
    // The two commands are recognised only as the first word and parse the rest by themselves, so
    // the options below do not apply to them.
    if (app.arguments().value(1) == QLatin1String("records"))
        return records_command(app.arguments().mid(2));
    if (app.arguments().value(1) == QLatin1String("bundle"))
        return bundle_command(app.arguments().mid(2));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Programs the Master, CM and DSP (ISP) processors of a Torvane device over one serial "
        "port, in this order, or reads or writes its machine serial number. Given several ports, "
        "runs the same job on every device at once, each line starting with its port's name.\n"
        "Exit code 0 only when the whole job succeeded (on every device); 1 when it failed (in whole or in part); "
        "2 on a usage error.\n"
        "torvane-flash records ... looks up the production records and fills the pool of serial "
        "numbers (see torvane-flash records --help); torvane-flash bundle ... makes, shows and "
        "verifies signed release bundles (see torvane-flash bundle --help).");
    parser.addHelpOption();
    const QCommandLineOption portOpt("port", "Serial port: a name such as ttyUSB0 (under /dev) or a path, "
                                                "such as an adapter's /dev/serial/by-id name. Give it once per "
                                                "device to program several at once (not with --write-serial); SLOT=PORT "
                                                "names its slot, shown for it in the lines.", "PORT");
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
    const QCommandLineOption logDirOpt("log-dir", "Write each device's run log into DIR, named after its port "
                                                  "and the start time (PORT-YYYYMMDD-HHMMSS-mmm.log).", "DIR");
    const QCommandLineOption jsonOpt("json", "Print, as the last line, one JSON object with the job's results "
                                             "(with several ports, an array of one object per device).");
    const QCommandLineOption listPortsOpt("list-ports", "List the ports the window offers: name, description, USB vendor:product, "
                                                        "stable /dev/serial/by-id name, latency timer in ms.");
    const QCommandLineOption quietOpt("quiet", "Keep the core's progress texts on standard output (the Master "
                                               "programmer's block lines, for one) out of the terminal: only the "
                                               "run log has them. Results, errors and the Result: line still print.");
    parser.addOptions({logOpt, logDirOpt, jsonOpt, listPortsOpt, quietOpt});
    const QCommandLineOption recordsOpt("records", "Record every device's job in DB: a SQLite file, or a "
                                                   "postgresql://[user@]host[:port]/database address (the password "
                                                   "from PGPASSWORD or a password file, never from here).", "DB");
    const QCommandLineOption stationOpt("station", "This station's name in the records (default: the host name).", "NAME");
    const QCommandLineOption poolOpt("serial-from-pool", "Write into each device the next free serial number of "
                                                         "the records' pool (see torvane-flash records import-serials); "
                                                         "a number whose write is not read back is never handed out again. "
                                                         "The device's number is read first: one the records show written "
                                                         "and proven is kept, and the job fails.");
    const QCommandLineOption replaceOpt("replace-serial", "With --serial-from-pool: give a device that already holds a "
                                                          "number proven on record the pool's next one all the same.");
    const QCommandLineOption operatorOpt("operator", "Who runs the job, in the records (default: the login name).",
                                         "NAME");
    parser.addOptions({recordsOpt, stationOpt, poolOpt, replaceOpt, operatorOpt});
    const QCommandLineOption bundleOpt("bundle", "Program the images of a signed release bundle (see torvane-flash "
                                                 "bundle --help) instead of --master, --cm and --dsp; its signature "
                                                 "and every image are checked before any port is opened.", "FILE");
    const QCommandLineOption trustedKeyOpt("trusted-key", "The release public key a --bundle must be signed with.",
                                           "PUBLIC");
    const QCommandLineOption requireBundleOpt("require-bundle", "Refuse loose image files: images only from a "
                                                                "signed --bundle.");
    parser.addOptions({bundleOpt, trustedKeyOpt, requireBundleOpt});
    const QCommandLineOption retryOpt("retry-failed", "Run the same job again on the devices that failed (or were "
                                                      "not run) in RESULT.json, the --json of a run: their ports, "
                                                      "the same images or bundle (give --trusted-key again), and "
                                                      "the other options given here.", "RESULT.json");
    parser.addOption(retryOpt);
    // process() would exit 1 on an unknown option; a usage error is 2.
    if (!parser.parse(app.arguments())) {
        // The temporary stream writes its text out when it is destroyed at the end of the
        // statement, so no flush is needed before the return.
        QTextStream(stderr) << "torvane-flash: " << parser.errorText() << " (see --help)\n";
        return kExitUsage;
    }
    // parse() only notes --help, where process() would act on it. showHelp() prints the text and
    // ends the program itself.
    if (parser.isSet("help"))
        parser.showHelp(kExitOk);
    if (parser.isSet(listPortsOpt))
        return list_ports();
    if (parser.isSet(retryOpt)) {
        // These are what the result file decides, or, for the two serial options, what does not
        // belong to repeating a download. Others, such as --trusted-key, --records or
        // --serial-from-pool, are taken from this command line.
        for (const QCommandLineOption &own : {portOpt, masterOpt, cmOpt, dspOpt, bundleOpt, readOpt, writeOpt}) {
            if (parser.isSet(own)) {
                QTextStream(stderr) << "torvane-flash: --retry-failed takes the ports and images from its file: not with --"
                                    << own.names().first() << "\n";
                return kExitUsage;
            }
        }
        QString why;
        QStringList again;
        const Retry retry = retry_arguments(parser.value(retryOpt), &again, &why);
        if (retry != Retry::Run) {
            QTextStream(stderr) << "torvane-flash: " << parser.value(retryOpt) << ": " << why << ": nothing to run again\n";
            // Having nothing left to repeat counts as success, so a script that retries until the
            // status is 0 comes to an end.
            return retry == Retry::NothingFailed ? kExitOk : kExitFailed;
        }
        QStringList args = app.arguments();
        // The option may stand as two arguments (--retry-failed r.json) or as one
        // (--retry-failed=r.json); the pattern finds both forms.
        const int at = args.indexOf(QRegularExpression(QStringLiteral("^--retry-failed(=.*)?$")));
        // Removes one argument for the form with = and two for the other. From torvane-flash
        // --retry-failed r.json --json there remains torvane-flash --json, to which the ports and
        // images are added.
        args.erase(args.begin() + at, args.begin() + at + (args[at].contains('=') ? 1 : 2));
        // A second parse() replaces the results of the first, so all that follows sees an ordinary
        // command line and checks it like one typed by hand.
        parser.parse(args + again);
    }

    QTextStream err(stderr);
    if (!parser.isSet(portOpt)) {
        err << "torvane-flash: --port is required (see --help)\n";
        return kExitUsage;
    }
    // The three serial options are counted further down. A bundle with --write-serial counts 1 and
    // passes; --write-serial with --serial-from-pool counts 2 and is refused; --read-serial is
    // refused beside any images although it counts only 1.
    const bool readSerial = parser.isSet(readOpt);
    const bool fromPool = parser.isSet(poolOpt);
    const bool writeSerial = parser.isSet(writeOpt);
    const bool looseImages = parser.isSet(masterOpt) || parser.isSet(cmOpt) || parser.isSet(dspOpt);
    const bool fromBundle = parser.isSet(bundleOpt);
    const bool download = looseImages || fromBundle;
    if (fromBundle && looseImages) {
        err << "torvane-flash: --bundle brings its own images: not with --master, --cm or --dsp\n";
        return kExitUsage;
    }
    // Unequal means that exactly one of the two is given, so this catches a bundle without a key
    // as well as a key without a bundle.
    if (fromBundle != parser.isSet(trustedKeyOpt)) {
        err << "torvane-flash: --bundle and --trusted-key go together\n";
        return kExitUsage;
    }
    // Only loose images are refused: a job that just reads or writes a serial number brings none
    // and still runs with --require-bundle.
    if (looseImages && parser.isSet(requireBundleOpt)) {
        err << "torvane-flash: this station takes signed bundles only (--require-bundle): loose image files "
               "refused\n";
        return kExitUsage;
    }
    // A download may write a number after it; a read stands alone.
    if (int(readSerial) + int(writeSerial) + int(fromPool) > 1 || (readSerial && download)) {
        err << "torvane-flash: choose a download, --read-serial, --write-serial or --serial-from-pool, not several "
               "(a download may take --write-serial or --serial-from-pool)\n";
        return kExitUsage;
    }
    if (fromPool && !parser.isSet(recordsOpt)) {
        err << "torvane-flash: --serial-from-pool needs --records (the pool is kept there)\n";
        return kExitUsage;
    }
    if (parser.isSet(replaceOpt) && !fromPool) {
        err << "torvane-flash: --replace-serial goes with --serial-from-pool\n";
        return kExitUsage;
    }
    // The address is only parsed here, so a malformed one is a usage error with status 2. Whether
    // the store answers is found out later, and a failure there gives 1.
    RecordsAddress recordsAddress;
    if (parser.isSet(recordsOpt)) {
        QString why;
        if (parse_records_address(parser.value(recordsOpt), &recordsAddress, &why) != RecordsStatus::Ok) {
            err << "torvane-flash: --records: " << why << "\n";
            return kExitUsage;
        }
    }

    // The two lists run in parallel: entry i of both belongs to the same --port. A port without a
    // slot has an empty string in slotNames, which may occur many times, while a real slot name
    // may occur once.
    QStringList ports, slotNames;
    for (const QString &value : parser.values(portOpt)) {
        const PortArg port = parse_port_arg(value);
        if (!port.slot.isEmpty() && (!slot_name_ok(port.slot) || slotNames.contains(port.slot))) {
            err << "torvane-flash: --port " << value << ": a slot name is letters, digits, '.', '_' or '-', "
                << "each slot named once\n";
            return kExitUsage;
        }
        ports << port.path;
        slotNames << port.slot;
    }
    if (ports.size() > 1) {
        if (const QString twice = named_twice(ports); !twice.isEmpty()) {
            err << "torvane-flash: port " << twice << " is named twice\n";
            return kExitUsage;
        }
        if (writeSerial) {
            err << "torvane-flash: --write-serial takes one --port (each device needs a number of its own: "
                   "--serial-from-pool)\n";
            return kExitUsage;
        }
        if (parser.isSet(logOpt)) {
            err << "torvane-flash: --log takes one --port; with several, use --log-dir\n";
            return kExitUsage;
        }
    }
    if (parser.isSet(logOpt) && parser.isSet(logDirOpt)) {
        err << "torvane-flash: choose --log or --log-dir, not both\n";
        return kExitUsage;
    }
    // A folder that cannot be made: each log then says it is not written.
    if (parser.isSet(logDirOpt))
        QDir().mkpath(parser.value(logDirOpt));

    JobSettings job;
    // Set only when there is a download to follow. A number written on its own goes through
    // request.WriteRequest instead, and the two are never both set.
    job.SerialAfterDownload = download && (writeSerial || fromPool);
    // With --bundle the three flags are false and the paths empty, since loose images were refused
    // beside it; job is then handed to take_bundle() below.
    job.MasterEnable = parser.isSet(masterOpt);
    job.CMEnable = parser.isSet(cmOpt);
    job.DSPEnable = parser.isSet(dspOpt);
    job.MasterPath = parser.value(masterOpt);
    job.CMPath = parser.value(cmOpt);
    job.DSPPath = parser.value(dspOpt);
    // The bundle's images, checked whole, go to a folder of this user only
    // and are sent from there; it goes when the run ends.
    std::unique_ptr<QTemporaryDir> bundleDir;
    ReleaseFacts release;
    if (fromBundle) {
        const QString path = parser.value(bundleOpt);
        BundleManifest manifest;
        QString why;
        // The pointer lives in main()'s scope, not in this block's, because the folder is removed
        // when it is destroyed and the images are still needed while the jobs run. Being declared
        // before the jobs, it is also destroyed after them.
        bundleDir = std::make_unique<QTemporaryDir>();
        if (!take_bundle(path, parser.value(trustedKeyOpt), *bundleDir, &job, &manifest, &why)) {
            err << "torvane-flash: bundle " << path << ": " << why << "\n";
            return kExitFailed;
        }
        release.name = manifest.name;
        release.version = manifest.version;
        // An absolute path still names the file when a later run starts in another directory.
        release.bundle = QFileInfo(path).absoluteFilePath();
    }

    // After a download the number rides on the download's job: no serial mode.
    SerialRequest request;
    if (readSerial) {
        request.ReadRequest = true;
    } else if (fromPool) {
        request.WriteRequest = !download; // each device's number once drawn
    } else if (writeSerial) {
        // The limit counts bytes in the local encoding, not characters: under UTF-8 an é takes two
        // of them. The copy below relies on the check that follows to stay within the limit.
        const QByteArray bytes = parser.value(writeOpt).toLocal8Bit();
        if (bytes.size() > kSerialMaxLength) {
            print_line("Serial number Error");
            return kExitUsage;
        }
        // Length and text are filled in either way. With a download WriteRequest stays false, and
        // job.SerialAfterDownload says that the number is to be written.
        request.WriteRequest = !download;
        request.SerialLength = bytes.size();
        std::memcpy(request.SerialBuffer, bytes.constData(), size_t(bytes.size()));
    }

    // Serves as the pattern for every device: what all share is set here, while port, name, slot
    // and log path are added for each one further down.
    DeviceOptions device;
    device.release = release;
    device.quiet = parser.isSet(quietOpt);
    device.trace = parser.isSet(traceOpt);
    if (parser.isSet(passwordOpt)) {
        // At most 256 bytes are read and white space at both ends is dropped, so a file that ends
        // in a newline is accepted. A file that cannot be opened gets the same message as one with
        // wrong content.
        QFile file(parser.value(passwordOpt));
        // The file's content is never shown, not even when it is wrong.
        if (!file.open(QIODevice::ReadOnly) || !parse_boot_password(file.read(256).trimmed(), device.password)) {
            err << "torvane-flash: " << parser.value(passwordOpt) << " does not hold 24 hex digits\n";
            return kExitUsage;
        }
        device.hasPassword = true;
    }

    // Control+C works from here on, while the store opens too.
    catch_stop_signals();
    // Nothing half-programmed: every ticked image is checked as its phase
    // will check it before the port is opened.
    const QVector<ImageFault> imageFaults =
        job_kind(request) == JobKind::Download ? image_faults(job) : QVector<ImageFault>();
    // No programmed device without its record: a store that cannot be opened
    // stops the run before any device is touched.
    Recorder recorder;
    if (parser.isSet(recordsOpt)) {
        Recorder::Answer answer;
        // g_cancel goes along so that a stop signal can end the wait. The answer is looked at only
        // when the result is Answered; after Stopped or TimedOut the message is built without it.
        const Recorder::Wait w = recorder.open(recordsAddress, g_cancel, &answer);
        if (w != Recorder::Wait::Answered || answer.status != RecordsStatus::Ok) {
            err << "torvane-flash: records: cannot open " << recordsAddress.shown << ": "
                << (w == Recorder::Wait::Stopped    ? QStringLiteral("stopped while it opened")
                    : w == Recorder::Wait::TimedOut ? QStringLiteral("no answer in %1 s").arg(kRecordsOpenWaitMs / 1000)
                                                    : answer.why)
                << "; nothing was sent\n";
            // end_run() may leave through _Exit(), which would not run this stream's destructor,
            // and the message still in its buffer would be lost.
            err.flush();
            return end_run(recorder, kExitFailed);
        }
        device.recorder = &recorder;
        device.station = parser.isSet(stationOpt) ? parser.value(stationOpt) : QSysInfo::machineHostName();
        device.serialFromPool = fromPool;
        device.replaceSerial = parser.isSet(replaceOpt);
        device.operatorName = parser.isSet(operatorOpt) ? parser.value(operatorOpt) : login_name();
        // Drawn once and copied into each device's options, so all the records of one run carry
        // the same id and can be brought together.
        device.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    if (device.quiet)
        set_console_echo(ConsoleOut, false);

    // Each device's record is begun, and waited for, before any device is
    // touched; one that cannot be stops the whole run.
    auto on_record = [&](const std::vector<DeviceJob *> &list) {
        // Goes through the whole list before main() calls start() on a single job. The first
        // refusal ends the loop, and no device has been sent anything by then.
        for (DeviceJob *j : list) {
            QString why;
            if (!j->begin_record(&why)) {
                err << "torvane-flash: records: cannot record the job in " << recordsAddress.shown << ": " << why
                    << "; nothing was sent\n";
                err.flush();
                return false;
            }
        }
        return true;
    };

    // A device's name in its lines, summary and log's name: its slot, else its port's.
    auto name_of = [&](int i) {
        // With --port A=/dev/ttyUSB0 the name is A, with --port /dev/ttyUSB0 it is ttyUSB0.
        return slotNames[i].isEmpty() ? QFileInfo(ports[i]).fileName() : slotNames[i];
    };
    if (ports.size() == 1) {
        device.port = ports.first();
        device.name = name_of(0);
        device.slotName = slotNames.first();
        device.logPath = parser.isSet(logDirOpt) ? station_log_path(parser.value(logDirOpt), device.name)
                                                 : parser.value(logOpt);
        device.json = parser.isSet(jsonOpt);
        DeviceJob one(device, job, request, g_cancel);
        // Must come after the job is built from these options: cleared any earlier, the job would
        // be handed a password of zeros.
        std::memset(device.password, 0, sizeof device.password);
        QObject::connect(&one, &DeviceJob::finished, &app, [&app](bool ok) { app.exit(ok ? kExitOk : kExitFailed); });
        if (!on_record({&one}))
            return end_run(recorder, kExitFailed);
        // From here a second stop signal has a job to act on. This stands before start() so that
        // there is no moment in which the device is at work and the watch knows nothing of it.
        g_abandon.watch({&one}, device.json, false, one.terminal());
        one.start(imageFaults);
        const int code = app.exec();
        // The watch was given a pointer to a local object. It is emptied before main() returns, so
        // that a late signal does not reach a job that no longer exists.
        g_abandon.watch({}, false, false, nullptr);
        return end_run(recorder, code);
    }

    // A station: the same job on every port at once, each device on its own
    // and, on a terminal, each with a live line of its own below the others'.
    TerminalLine screen;
    // Does nothing and returns false when stdout is not a terminal. The result can be ignored, as
    // show(), keep() and stop() then return at once and the lines are printed plainly.
    screen.start(int(ports.size()));
    // Held by pointer so that a job keeps its address while the vector grows: the raw pointers in
    // the list below and the signal connections depend on it.
    std::vector<std::unique_ptr<DeviceJob>> jobs;
    std::vector<DeviceJob *> all;
    for (int i = 0; i < ports.size(); ++i) {
        DeviceOptions o = device;
        o.port = ports[i];
        o.name = name_of(i);
        o.slotName = slotNames[i];
        o.lines = &screen;
        // The number of jobs before this one is added, which equals i: the first device gets row 0
        // of the live block, the second row 1.
        o.slot = int(jobs.size());
        o.prefix = "[" + o.name + "] ";
        if (parser.isSet(logDirOpt))
            o.logPath = station_log_path(parser.value(logDirOpt), o.name);
        jobs.push_back(std::make_unique<DeviceJob>(o, job, request, g_cancel));
        all.push_back(jobs.back().get());
        std::memset(o.password, 0, sizeof o.password);
    }
    std::memset(device.password, 0, sizeof device.password);
    if (!on_record(all)) {
        // Brings the text still in the pipes to the terminal and gives stdout back before
        // end_run(), which may leave without running the destructor that would otherwise do it.
        screen.stop();
        return end_run(recorder, kExitFailed);
    }
    // A plain int is enough: the handlers are connected with app as their context, so they run in
    // its thread, one after the other.
    int running = int(jobs.size());
    // Runs once, after the last device. It goes through the jobs in the order of the --port
    // options, not in the order they finished, so summary and JSON list the devices as they were
    // given.
    auto allDone = [&] {
        bool allOk = true;
        QJsonArray results;
        QVector<DeviceEnd> ends;
        for (const auto &j : jobs) {
            allOk = allOk && j->ok();
            results.append(j->json());
            ends.push_back({j->name(), j->ok(), j->brief_reason()});
        }
        // The live rows must be settled first; the summary and the JSON then go straight to the
        // terminal, below everything the devices printed.
        screen.stop();
        print_line(station_summary(ends));
        // Has to remain the last line printed: retry_arguments() looks for the JSON there when the
        // file also holds the run's other lines.
        if (parser.isSet(jsonOpt))
            print_line(QString::fromUtf8(QJsonDocument(results).toJson(QJsonDocument::Compact)));
        return allOk ? kExitOk : kExitFailed;
    };
    for (const auto &j : jobs)
        QObject::connect(j.get(), &DeviceJob::finished, &app, [&](bool) {
            // The signal's own flag is ignored, because allDone() asks each job for its result.
            // Only the last device ends the event loop, so one that fails early does not cut the
            // others short.
            if (--running == 0)
                app.exit(allDone());
        });
    g_abandon.watch(all, parser.isSet(jsonOpt), true, &screen);
    for (const auto &j : jobs)
        j->start(imageFaults);
    const int code = app.exec();
    g_abandon.watch({}, false, false, nullptr);
    return end_run(recorder, code);
}
